// The loopback web shell of the real program: one instance per data folder,
// the token and origin checks, the embedded page under its policy, and the
// orderly end on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "app/tests/program_runner.h"
#include "app/tests/silent_server.h"
#include "qv-base/json_read.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "app/page_files.h"
#include "app/web_shell.h"
#include "app/web_shell_server.h"
#include "qv-core/platform/platform_instance.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

struct WebShellAddress {
  int port = 0;
  std::string token;
};

std::optional<WebShellAddress> wait_for_address(Process& p) {
  if (!p.wait_for_output("\n", 60s)) return std::nullopt;
  std::smatch m;
  static const std::regex line(R"(web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)\n)");
  std::string out = p.out();
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return WebShellAddress{std::stoi(m[1]), m[2]};
}

std::map<std::string, std::string> web_env(const Scratch& s, const fs::path& data) {
  auto env = isolated_env(s);
  env["QV_WEB_SHELL"] = "0";
  env["QV_DATA_DIR"] = data.string();
  return env;
}

// The page files the program embeds: ui/dist when it was built, else the placeholder.
fs::path embedded_source_dir() {
  fs::path dist = fs::path(QV_SOURCE_DIR) / "ui" / "dist";
  if (fs::exists(dist / "index.html")) return dist;
  return fs::path(QV_SOURCE_DIR) / "app" / "placeholder";
}

class WebShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = s_ / "library";
    proc_ = std::make_unique<Process>(std::vector<std::string>{}, web_env(s_, data_));
    auto addr = wait_for_address(*proc_);
    ASSERT_TRUE(addr) << proc_->out() << proc_->err();
    addr_ = *addr;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", addr_.port);
    client_->set_read_timeout(30, 0);
  }

  httplib::Result call(const std::string& body, const httplib::Headers& headers) {
    return client_->Post("/qv_call", headers, body, "application/json");
  }
  httplib::Headers good() const { return {{"X-QV-Token", addr_.token}}; }

  Scratch s_;
  fs::path data_;
  std::unique_ptr<Process> proc_;
  WebShellAddress addr_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebShellTest, RefusedRequestsChangeNothing) {
  // autostart.set writes the marker file into the data folder: a refused call must not.
  const std::string turn_on = R"({"cmd":"autostart.set","args":{"on":true}})";
  const std::string origin = "http://127.0.0.1:" + std::to_string(addr_.port);
  std::string wrong = addr_.token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case refused[] = {
      {"no token", {}},
      {"wrong token", {{"X-QV-Token", wrong}}},
      {"token prefix", {{"X-QV-Token", addr_.token.substr(0, addr_.token.size() - 1)}}},
      {"other origin", {{"X-QV-Token", addr_.token}, {"Origin", "http://evil.example"}}},
      {"other port", {{"X-QV-Token", addr_.token}, {"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : refused) {
    auto res = call(turn_on, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_FALSE(fs::exists(data_ / "autostart.on")) << c.what;
  }
  auto events = client_->Get(("/events?token=" + wrong).c_str());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);

  // The same call with the token and the page's own origin goes through.
  auto ok = call(turn_on, {{"X-QV-Token", addr_.token}, {"Origin", origin}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_TRUE(fs::exists(data_ / "autostart.on")) << ok->body;
}

TEST_F(WebShellTest, AnswersWithTheEnvelope) {
  auto unknown = call(R"({"cmd":"no.such_command","args":{}})", good());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  auto v = json_value_from_str(unknown->body);
  ASSERT_TRUE(v) << unknown->body;
  EXPECT_EQ(*v->find("ok"), Json(false));
  EXPECT_EQ(*v->find("error")->find("code"), Json("E_BAD_REQUEST"));
  EXPECT_EQ(*v->find("error")->find("key"), Json("err.core.unknownCommand"));

  auto state = call(R"({"cmd":"autostart.get","args":{}})", good());
  ASSERT_TRUE(state);
  auto sv = json_value_from_str(state->body);
  ASSERT_TRUE(sv) << state->body;
  EXPECT_EQ(*sv->find("ok"), Json(true)) << state->body;
  EXPECT_EQ(*sv->find("value")->find("supported"), Json(true));

  // Bodies that are no {cmd, args} never reach the commands.
  for (const char* bad : {"", "not json", R"({"cmd":1,"args":{}})", R"({"cmd":"autostart.get"})", "[]"}) {
    auto r = call(bad, good());
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(WebShellTest, ServesOnlyTheEmbeddedFilesUnderThePolicy) {
  fs::path src = embedded_source_dir();
  auto index = client_->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, read_text(src / "index.html"));
  std::string csp = index->get_header_value("Content-Security-Policy");
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'", 0), 0u) << csp;
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos) << csp;
  EXPECT_NE(csp.find("; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'"), std::string::npos);

  // Every file of the page is served byte for byte.
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), src).generic_string();
    auto r = client_->Get(key.c_str());
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->status, 200) << key;
    EXPECT_EQ(r->body, read_text(e.path())) << key;
  }
  // A path the table does not hold is the page's own route: it gets the entry
  // document, never a file from outside the table.
  for (const char* outside : {"/../../../etc/passwd", "/etc/passwd", "/assets/not-there.js", "/index.htmlx",
                              "/%2e%2e/%2e%2e/etc/passwd", "/files/deep/route?x=1"}) {
    auto r = client_->Get(outside);
    ASSERT_TRUE(r) << outside;
    EXPECT_EQ(r->status, 200) << outside;
    EXPECT_EQ(r->body, read_text(src / "index.html")) << outside;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << outside;
  }
}

std::string brotli_decoded(const std::string& in, size_t size) {
  std::string out(size, '\0');
  size_t n = size;
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not a Brotli stream)";
  out.resize(n);
  return out;
}

TEST(PageFiles, WhichAcceptEncodingTakesBrotli) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"br", true},
      {" BR ;q=0.5", true},
      {"gzip, br;q=0", false},
      {"br;q=0.000, *", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip, deflate", false},
      {"identity", false},
      {"", false},
      {"brotli", false},
  };
  for (const auto& [value, takes] : cases) EXPECT_EQ(accepts_brotli(value), takes) << value;
}

// A browser that accepts Brotli gets the stored bytes as they are, marked so; a
// client that accepts none gets them decoded. Either way the bytes are the file.
TEST_F(WebShellTest, PageFilesGoOutInTheirStoredEncoding) {
  fs::path src = embedded_source_dir();
  client_->set_decompress(false);
  struct Case {
    const char* accept;
    bool brotli;
  };
  const Case cases[] = {{"gzip, deflate, br, zstd", true}, {"gzip, deflate", false}, {"identity", false},
                        {"br;q=0, gzip", false}};
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || fs::file_size(e.path()) == 0) continue;
    ++files;
    std::string key = "/" + fs::relative(e.path(), src).generic_string();
    std::string want = read_text(e.path());
    for (const auto& c : cases) {
      auto r = client_->Get(key.c_str(), httplib::Headers{{"Accept-Encoding", c.accept}});
      ASSERT_TRUE(r) << key << " " << c.accept;
      EXPECT_EQ(r->status, 200) << key;
      EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << key;
      EXPECT_EQ(r->get_header_value_count("Content-Encoding"), c.brotli ? 1u : 0u) << key << " " << c.accept;
      if (c.brotli) {
        EXPECT_EQ(r->get_header_value("Content-Encoding"), "br") << key;
        EXPECT_EQ(brotli_decoded(r->body, want.size() + 1), want) << key;
        EXPECT_LT(r->body.size(), want.size() + 64) << key;  // stored once, never compressed again
      } else {
        EXPECT_EQ(r->body, want) << key << " " << c.accept;
      }
    }
  }
  EXPECT_GT(files, 0u);
  // Command answers go out as written too.
  auto r = client_->Post("/qv_call", httplib::Headers{{"X-QV-Token", addr_.token}, {"Accept-Encoding", "br"}},
                         R"({"cmd":"autostart.get","args":{}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value_count("Content-Encoding"), 0u);
  EXPECT_TRUE(json_value_from_str(r->body)) << r->body;
}

// A plain socket to the shell, for clients no library would be: slow, silent,
// or sending more than they should.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes the connection or `limit` passes; answers
  // what arrived, and whether the server closed.
  std::pair<std::string, bool> read_to_end(std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {got, false};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // What one receive brings, once a byte has arrived (within `limit`).
  std::string read_once(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Reads until what arrived holds `what`, the server closes, or `limit` passes.
  std::string read_until(std::string_view what, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The reception in front of the shell's routes, in this process with small
// limits and one route that answers the body it was sent.
class WebShellReception : public ::testing::Test {
 protected:
  void start(ReceptionLimits limits) {
    server_ = std::make_unique<WebShellServer>(limits);
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->halt();
    if (serving_.joinable()) serving_.join();
  }
  static std::string head(size_t length, std::string_view more = "") {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + std::string(more) + "\r\n";
  }

  std::unique_ptr<WebShellServer> server_;
  int port_ = 0;
  std::thread serving_;
};

TEST_F(WebShellReception, WaitingConnectionsTogetherHoldNoMoreThanTheCap) {
  ReceptionLimits limits;
  limits.body_bytes = 1000;
  limits.held_bytes = 2500;
  limits.request_time = 120s;
  limits.idle_time = 120s;
  start(limits);
  // Three requests, each with most of its body sent: the third puts the bytes
  // held over the cap, and the one that has waited longest is closed for it.
  auto body = [](int i, size_t n) { return std::string(n, static_cast<char>('a' + i)); };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_all(head(1000) + body(i, 900)));
  }
  auto [first, closed] = clients[0]->read_to_end(60s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(first, "");
  // The two younger ones finish their requests and are answered.
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send_all(body(i, 100)));
    auto [answer, ended] = clients[i]->read_to_end(60s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << i << answer;
    EXPECT_NE(answer.find(body(i, 1000)), std::string::npos) << i;
  }
}

// The server's end, in this process, of the connection a client socket holds:
// the socket whose own address is the client's peer and whose peer is the
// client; -1 when there is none.
int server_end_of(int client_fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == client_fd) continue;
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET)
      continue;
    if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port &&
        local.sin_addr.s_addr == theirs.sin_addr.s_addr && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

TEST_F(WebShellReception, EachAnswerOnAKeptAliveConnectionLeavesWholeAndAtOnce) {
  ReceptionLimits limits;
  limits.request_time = 120s;
  limits.idle_time = 120s;
  start(limits);
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    const std::string body = "answer " + std::to_string(i);
    ASSERT_TRUE(c.send_all("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
    // Head and body leave in one write, so the first read brings the whole
    // answer. Written apart, the body waits for the client to acknowledge the
    // head, which a client delays on a connection it keeps using.
    std::string got = c.read_once(60s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << i << ": " << got;
    if (!got.ends_with(body)) got += c.read_until(body, 60s);  // the rest, so the next answer reads alone
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    if (i > 0) continue;
    // Nor is a short write held back on the server's side.
    int server_fd = server_end_of(c.fd());
    ASSERT_GE(server_fd, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

// Only a Host naming the shell's own address is answered: a page served under
// another name (a DNS-rebinding attack) is refused before any route.
TEST_F(WebShellReception, OnlyRequestsForTheShellsOwnHostAreAnswered) {
  start(ReceptionLimits{});
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host_fields;
    bool answered;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"host:   LocalHost:" + port + "\r\n", true},
      {"Host: localhost\r\n", true},
      {"", false},
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.\r\n", false},
      {"Host: 127.0.0.1:1\r\n", false},
      {"Host: 127.0.0.1:\r\n", false},
      {"Host: [::1]:" + port + "\r\n", false},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
  };
  for (const Case& c : cases) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all("POST /echo HTTP/1.1\r\n" + c.host_fields + "Connection: close\r\nContent-Length: 2\r\n\r\nok"));
    const std::string got = raw.read_to_end(60s).first;
    if (c.answered) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << c.host_fields << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << c.host_fields << got;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 421 ", 0), 0u) << c.host_fields << got;
    }
  }
}

TEST_F(WebShellReception, AClientThatExpectsToContinueIsToldOnce) {
  start(ReceptionLimits{});
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_all(head(5, "Expect: 100-continue\r\n")));
  std::string got = c.read_until("100 Continue\r\n\r\n", 60s);
  ASSERT_NE(got.find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos) << got;
  ASSERT_TRUE(c.send_all("hello"));
  got += c.read_to_end(60s).first;
  EXPECT_EQ(count_of(got, "100 Continue"), 1u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("hello")) << got;
}

TEST_F(WebShellTest, SlowAndSilentClientsNeitherHoldTheShellNorStayForever) {
  // More slow senders than the shell has threads, each sending a byte of a head
  // that never ends at a steady pace, and many connections that send nothing.
  std::vector<std::thread> slow;
  std::vector<int> slow_closed(12, 0);
  for (size_t i = 0; i < slow_closed.size(); ++i)
    slow.emplace_back([&, i] {
      RawClient c(addr_.port);
      if (!c.connected() || !c.send_all("POST /qv_call HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
      // Until the shell closes it, or for a minute at most.
      for (int n = 0; n < 200; ++n) {
        if (!c.send_all("X")) break;
        auto [got, closed] = c.read_to_end(300ms);
        if (closed) {
          slow_closed[i] = 1;
          return;
        }
      }
    });
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawClient>(addr_.port));

  client_->set_read_timeout(25, 0);
  auto r = call(R"({"cmd":"autostart.get","args":{}})", good());
  EXPECT_TRUE(r && r->status == 200) << "a command waited behind slow clients";

  // The silent connections are closed by the shell, none kept open for good.
  for (size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->read_to_end(60s).second) << i;
  // Each slow client waits for the shell to close it: stopping them sooner
  // would leave the closing unseen.
  for (auto& t : slow) t.join();
  for (size_t i = 0; i < slow_closed.size(); ++i) EXPECT_EQ(slow_closed[i], 1) << "slow client " << i;
}

TEST_F(WebShellTest, RequestBodiesAreCappedAtWhatCommandsNeed) {
  const std::string command = R"({"cmd":"autostart.get","args":{}})";
  struct Case {
    const char* what;
    size_t padding;  // blanks after the command, still one JSON text
    int status;
  };
  const Case cases[] = {
      {"within the cap", 1024 * 1024, 200},
      {"at the cap", kCommandBodyLimit - command.size(), 200},
      {"one byte over", kCommandBodyLimit - command.size() + 1, 413},
      {"far over", 16u * 1024 * 1024, 413},
  };
  client_->set_read_timeout(60, 0);
  for (const auto& c : cases) {
    std::string body = command + std::string(c.padding, ' ');
    auto r = call(body, good());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }

  // A body without a stated length is refused before it is read.
  RawClient raw(addr_.port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send_all("POST /qv_call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + addr_.token +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  auto [answer, closed] = raw.read_to_end(30s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 411 ", 0), 0u) << answer;
  EXPECT_TRUE(closed);
}

// Reads one page's event stream on its own thread into a text, until stopped.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    reader_ = std::thread([this, token] {
      client_.Get(("/events?token=" + token).c_str(), [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stopped_;
      });
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    client_.stop();
    reader_.join();
  }

  // Waits up to `limit` for the text to hold a whole "event: <name>" frame after
  // byte `from`; answers the frame's data and where it ended.
  std::optional<std::pair<std::string, size_t>> next_event(std::string_view name, size_t from,
                                                           std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    std::optional<std::pair<std::string, size_t>> found;
    cv_.wait_for(lk, limit, [&] {
      std::string head = "event: " + std::string(name) + "\n";
      size_t at = text_.find(head, from);
      size_t end = at == std::string::npos ? at : text_.find("\n\n", at);
      if (end != std::string::npos) {
        std::string data;
        size_t pos = at + head.size();
        while (pos < end) {  // one or more "data: " lines, joined by line feeds
          size_t nl = text_.find('\n', pos);
          if (nl == std::string::npos || nl > end) nl = end;
          std::string_view line(text_.data() + pos, nl - pos);
          if (line.rfind("data: ", 0) == 0) data += (data.empty() ? "" : "\n") + std::string(line.substr(6));
          pos = nl + 1;
        }
        found.emplace(std::move(data), end + 2);
      }
      return found.has_value() || ended_;
    });
    return found;
  }
  bool wait_for_text(std::string_view what, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return text_.find(what) != std::string::npos || ended_; }) &&
           text_.find(what) != std::string::npos;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Waits up to `limit` for the server to end the stream.
  bool wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stopped_ = false, ended_ = false;
  std::thread reader_;
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  if (const JsonObject* o = j.as_object())
    for (const auto& [k, v] : *o) out.push_back(k);
  return out;
}

TEST_F(WebShellTest, AnOpenedEventStreamGetsAFreshStateAndEveryChange) {
  auto snap = call(R"({"cmd":"snapshot.get","args":{}})", good());
  ASSERT_TRUE(snap);
  auto snap_v = json_value_from_str(snap->body);
  ASSERT_TRUE(snap_v && snap_v->find("value")) << snap->body;
  std::vector<std::string> snapshot_keys = keys_of(*snap_v->find("value"));
  for (const char* k : {"firstRun", "lang", "sources", "tasks", "engine", "logs", "real", "fileSummary"})
    EXPECT_NE(std::find(snapshot_keys.begin(), snapshot_keys.end(), k), snapshot_keys.end()) << k;

  // A page that connects gets a state even when nothing changes any more: the
  // first page waits until the start-up's own changes have been pushed and
  // the stream is quiet, then a second page connects.
  EventStream settle(addr_.port, addr_.token);
  auto seen = settle.next_event("qv://state", 0, 30s);
  ASSERT_TRUE(seen) << settle.text();
  for (int i = 0; i < 30 && seen; ++i) seen = settle.next_event("qv://state", seen->second, 2s);
  ASSERT_FALSE(seen) << "the state never settled";

  EventStream events(addr_.port, addr_.token);
  auto first = events.next_event("qv://state", 0, 30s);
  ASSERT_TRUE(first) << events.text();
  auto state = json_value_from_str(first->first);
  ASSERT_TRUE(state) << first->first;
  ASSERT_TRUE(state->is_object());
  EXPECT_EQ(keys_of(*state), snapshot_keys);
  EXPECT_EQ(*state->find("real"), Json(true));

  // A change the page shows is pushed as a fresh state.
  std::string before = *state->find("lang")->as_string();
  std::string other = before == "en" ? "zh-CN" : "en";
  auto set = call(R"({"cmd":"settings.set_lang","args":{"lang":")" + other + R"("}})", good());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  std::optional<Json> changed;
  size_t from = first->second;
  while (!changed) {
    auto next = events.next_event("qv://state", from, 30s);
    ASSERT_TRUE(next) << events.text().substr(from);
    from = next->second;
    auto v = json_value_from_str(next->first);
    ASSERT_TRUE(v && v->is_object()) << next->first;
    if (*v->find("lang") == Json(other)) changed = std::move(*v);
  }
  EXPECT_EQ(*changed->find("langPref"), Json(other));
}

// With no page, no snapshot is built; a change made then is in the first
// state of the page that comes, and so is one made after it left.
TEST_F(WebShellTest, AChangeMadeWhileNoPageListensIsInThePagesFirstState) {
  auto lang_of = [](const std::string& text) {
    auto v = json_value_from_str(text);
    return v && v->is_object() && v->find("lang") ? *v->find("lang")->as_string() : std::string();
  };
  for (const char* lang : {"en", "zh-CN", "en"}) {
    SCOPED_TRACE(lang);
    auto set = call(std::string(R"({"cmd":"settings.set_lang","args":{"lang":")") + lang + R"("}})", good());
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    // Seen with no other change to bring it (a snapshot a closing page's
    // stream had in flight may come first).
    EventStream events(addr_.port, addr_.token);
    std::optional<std::pair<std::string, size_t>> seen;
    size_t from = 0;
    do {
      seen = events.next_event("qv://state", from, 30s);
      ASSERT_TRUE(seen) << events.text();
      from = seen->second;
    } while (lang_of(seen->first) != lang);
  }
}

TEST_F(WebShellTest, EventStreamsAndCommandsDoNotTakeEachOthersThreads) {
  // Four pages, each with its stream: none pushes another out, and each sees
  // the next change.
  std::vector<std::unique_ptr<EventStream>> streams;
  constexpr size_t kTabs = 4;
  for (size_t i = 0; i < kTabs; ++i) {
    streams.push_back(std::make_unique<EventStream>(addr_.port, addr_.token));
    ASSERT_TRUE(streams.back()->wait_for_text(": open", 30s)) << i;
  }
  std::vector<size_t> seen_before;
  for (auto& st : streams) seen_before.push_back(st->text().size());
  auto lang = call(R"({"cmd":"settings.set_lang","args":{"lang":"en"}})", good());
  ASSERT_TRUE(lang);
  ASSERT_EQ(lang->status, 200) << lang->body;
  for (size_t i = 0; i < kTabs; ++i) {
    bool changed = false;
    size_t from = seen_before[i];
    while (!changed) {
      auto next = streams[i]->next_event("qv://state", from, 30s);
      ASSERT_TRUE(next) << "tab " << i << " lost its stream: " << streams[i]->text().substr(seen_before[i]);
      from = next->second;
      auto v = json_value_from_str(next->first);
      changed = v && v->find("lang") && *v->find("lang") == Json("en");
    }
  }

  // Streams of more pages than the server keeps, as several browsers open
  // them: the streams open stay open, and each one past the limit is refused
  // with a time to try again after, so none pushes another out and the pages
  // settle instead of closing each other in turn.
  for (size_t i = kTabs; i < kEventStreamLimit; ++i) {
    streams.push_back(std::make_unique<EventStream>(addr_.port, addr_.token));
    ASSERT_TRUE(streams.back()->wait_for_text(": open", 30s)) << i;
  }
  for (int extra = 0; extra < 3; ++extra) {
    httplib::Client late("127.0.0.1", addr_.port);
    late.set_read_timeout(20, 0);
    int status = 0;
    std::string retry_after;
    // Only the head is read: a stream that was let in would never end.
    (void)late.Get(
        "/events?token=" + addr_.token,
        [&](const httplib::Response& head) {
          status = head.status;
          retry_after = head.get_header_value("Retry-After");
          return false;
        },
        [](const char*, size_t) { return false; });
    EXPECT_EQ(status, 503) << extra;
    EXPECT_EQ(retry_after, std::to_string(kEventStreamRetrySeconds)) << extra;
  }
  client_->set_read_timeout(20, 0);
  auto r = call(R"({"cmd":"autostart.get","args":{}})", good());
  ASSERT_TRUE(r) << "a command got no thread while event streams were open";
  EXPECT_EQ(r->status, 200);
  seen_before.clear();
  for (auto& st : streams) seen_before.push_back(st->text().size());
  auto back = call(R"({"cmd":"settings.set_lang","args":{"lang":"zh-CN"}})", good());
  ASSERT_TRUE(back);
  for (size_t i = 0; i < streams.size(); ++i) {
    bool changed = false;
    size_t from = seen_before[i];
    while (!changed) {
      auto next = streams[i]->next_event("qv://state", from, 30s);
      ASSERT_TRUE(next) << "stream " << i << " lost: " << streams[i]->text().substr(seen_before[i]);
      from = next->second;
      auto v = json_value_from_str(next->first);
      changed = v && v->find("lang") && *v->find("lang") == Json("zh-CN");
    }
  }

  // A page that leaves (a tab closed, or a reload) frees its place for the
  // next at once.
  streams.pop_back();
  streams.push_back(std::make_unique<EventStream>(addr_.port, addr_.token));
  EXPECT_TRUE(streams.back()->wait_for_text(": open", 30s)) << streams.back()->text();
  for (size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_FALSE(streams[i]->wait_for_end(0ms)) << i;
}

// Mail connection tests sent to a shell, each on its own connection, against a
// server that accepts and never speaks: each waits for the mail server's time
// limit. However a test ends, the server goes first, so that every caller is
// answered and joined.
class WaitingMailTests {
 public:
  WaitingMailTests(int shell_port, const httplib::Headers& headers, size_t count)
      : silent_(std::make_unique<SilentServer>()), answers_(count) {
    const uint16_t port = silent_->port();
    for (size_t i = 0; i < count; ++i)
      callers_.emplace_back([this, shell_port, headers, port, i] {
        httplib::Client c("127.0.0.1", shell_port);
        c.set_read_timeout(300, 0);
        Json args = Json::object({{"kind", Json("imap")},
                                  {"address", Json("user" + std::to_string(i) + "@example.org")},
                                  {"password", Json("secret")},
                                  {"host", Json("127.0.0.1")},
                                  {"port", Json(uint64_t{port})}});
        auto r = c.Post("/qv_call", headers, json_write(Json::object({{"cmd", Json("mail.test")}, {"args", args}})),
                        "application/json");
        std::lock_guard lk(mu_);
        if (r) answers_[i] = r->body;
        ++ended_;
      });
  }
  ~WaitingMailTests() { end(); }

  // Connections the silent server holds.
  size_t waiting() { return silent_ ? silent_->accepted() : 0; }
  // Tests whose call has ended, answered or not.
  size_t ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // The server goes; once every caller has its answer, the bodies (empty where
  // none came whole).
  const std::vector<std::string>& end() {
    silent_.reset();
    for (auto& t : callers_) t.join();
    callers_.clear();
    return answers_;
  }

 private:
  std::unique_ptr<SilentServer> silent_;
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t ended_ = 0;
  std::vector<std::thread> callers_;
};

TEST_F(WebShellTest, QuickCommandsAndEventStreamsAreServedWhileManyCommandsWaitOnASilentServer) {
  constexpr size_t kWaiting = 16;
  WaitingMailTests mail(addr_.port, good(), kWaiting);
  // Each of them reaches the server at once: none waits for a thread behind
  // the others (twice as many as either command pool keeps).
  ASSERT_TRUE(wait_until([&] { return mail.waiting() >= kWaiting; }, 60s)) << mail.waiting();

  // The page's state, and a command that waits on a far server itself, are
  // each answered while every one of those still waits for its time limit.
  client_->set_read_timeout(20, 0);
  for (const char* cmd : {"snapshot.get", "mail.check_now"}) {
    SCOPED_TRACE(cmd);
    auto r = call(json_write(Json::object({{"cmd", Json(cmd)}, {"args", Json::object()}})), good());
    ASSERT_TRUE(r) << "the command waited behind commands waiting on a silent server";
    EXPECT_EQ(r->status, 200);
    auto v = json_value_from_str(r->body);
    ASSERT_TRUE(v && v->find("ok")) << r->body;
    EXPECT_EQ(*v->find("ok"), Json(true)) << r->body;
    EXPECT_EQ(mail.ended(), 0u) << "answered only once the mail tests gave up";
  }
  // A page that opens its event stream now gets it.
  {
    EventStream events(addr_.port, addr_.token);
    EXPECT_TRUE(events.wait_for_text(": open", 20s)) << "an event stream waited behind the mail tests";
  }

  // The server goes: every mail test is answered with its failure.
  const auto& answers = mail.end();
  for (const auto& answer : answers) {
    auto a = json_value_from_str(answer);
    ASSERT_TRUE(a && a->find("value")) << answer;
    EXPECT_EQ(*a->find("value")->find("ok"), Json(false)) << answer;
  }
}

TEST_F(WebShellTest, AStopAnswersTheCommandsInHandWhole) {
  WaitingMailTests mail(addr_.port, good(), 16);
  ASSERT_TRUE(wait_until([&] { return mail.waiting() >= 8; }, 60s)) << mail.waiting();
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(60s), 0) << proc_->err();
  // The tests the shell had in hand end at the stop and are answered with their
  // own failure, or that the program is closing; those still waiting for a
  // thread see their connection closed. None gets a head without its body.
  size_t answered = 0;
  for (const auto& answer : mail.end()) {
    if (answer.empty()) continue;
    auto a = json_value_from_str(answer);
    ASSERT_TRUE(a && (a->find("error") || a->find("value"))) << answer;
    if (a->find("error")) {
      EXPECT_EQ(*a->find("error")->find("code"), Json("E_INTERNAL")) << answer;
    } else {
      EXPECT_EQ(*a->find("value")->find("ok"), Json(false)) << answer;
    }
    ++answered;
  }
  EXPECT_GE(answered, 8u);
}

TEST_F(WebShellTest, SecondStartRaisesTheFirstAndEnds) {
  auto env = web_env(s_, data_);
  auto second = run_program({}, env);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");  // it never served
  EXPECT_TRUE(proc_->wait_for_output("web shell: another start asked to show the window\n", 10s));
  EXPECT_NE(log_text(data_).find("这个资料库已经有一个览匣开着，已把它的窗口拿到前面，这次不再打开第二个"),
            std::string::npos);

  // Started with the session, the second start raises nothing.
  write_text(data_ / "autostart.on", "1");
  auto quiet = run_program({"--autostart"}, env);
  EXPECT_EQ(quiet.code, 0);
  EXPECT_NE(log_text(data_).find("开机自动启动：已经有一个览匣开着，这次不再打开第二个"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  proc_->pump();
  std::string out = proc_->out();
  size_t first = out.find("another start");
  EXPECT_EQ(out.find("another start", first + 1), std::string::npos) << out;

  // The running instance holds instance.lock with its process id and the
  // socket a start of any session asks: a name in the abstract namespace,
  // which fits whatever the runtime folder.
  EXPECT_TRUE(std::regex_match(read_text(data_ / "instance.lock"),
                               std::regex("pid=" + std::to_string(proc_->pid()) + "\nsock=@com\\.quarvel\\.odsk\\." +
                                          std::to_string(proc_->pid()) + "\\.[0-9a-f]{16}\n")))
      << read_text(data_ / "instance.lock");

  // Another data folder is another instance.
  Process other({}, web_env(s_, s_ / "other-library"));
  EXPECT_TRUE(wait_for_address(other));
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait(30s), 0);
}

// Whether process `pid` has a socket open: a later start holds one only while
// it asks the first for its window, before it opens anything else.
bool holds_a_socket(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A first instance played by the test: it holds the claim and listens on the
// socket beside it, reads each start's request and gives the next of
// `answers` (the last one again once they run out; an empty one closes the
// connection without a word, as the release before this one does).
class PlayedFirst {
 public:
  PlayedFirst(const fs::path& run_dir, const fs::path& data, std::vector<std::string> answers)
      : answers_(std::move(answers)) {
    (void)run_dir;
    // The data folder's lock decides; the socket is the one it names.
    fs::create_directories(data);
    lock_fd_ = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return;
    static std::atomic<int> made{0};
    const std::string name = "played." + std::to_string(::getpid()) + "." + std::to_string(made++);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.c_str(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0) return;
    const std::string text = "pid=" + std::to_string(::getpid()) + "\nsock=@" + name + "\n";
    if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return;
    listening_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string got;
        char buf[64];
        pollfd q{fd, POLLIN, 0};
        while (got.find('\n') == std::string::npos && ::poll(&q, 1, 1000) > 0) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        const std::string& answer = answers_[std::min<size_t>(asked_, answers_.size() - 1)];
        if (!answer.empty()) (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
        if (got.rfind("raise", 0) == 0) ++raised_;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(got.substr(0, got.find('\n')));
        }
        ++asked_;
      }
    });
  }
  ~PlayedFirst() { let_go(); }
  bool listening() const { return listening_; }
  int raised() const { return raised_; }
  int asked() const { return asked_; }
  // The requests it answered, in order ("raise", "ping").
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The first ends: its listener and its claim go.
  void let_go() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    listen_fd_ = lock_fd_ = -1;
  }

 private:
  const std::vector<std::string> answers_;
  int lock_fd_ = -1, listen_fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> raised_{0}, asked_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A first whose stop came as it answered a start: it said "ok", then began
// to close. The start does not end on that "ok" alone, or no window would be
// left: it hears the first closing, waits for its claim and serves.
TEST_F(WebShellTest, AStartAnsweredByAFirstThatThenClosesServesOnceTheFirstHasGone) {
  const fs::path data = s_ / "closing-library";
  PlayedFirst first(s_ / "run", data, {"ok\n", "closing\n"});
  ASSERT_TRUE(first.listening());
  Process second({}, web_env(s_, data));
  ASSERT_TRUE(wait_until([&] { return first.asked() >= 2 || second.wait(1ms).has_value(); }, 30s));
  ASSERT_FALSE(second.wait(1ms).has_value()) << "the start ended on the first's answer: " << second.out()
                                              << second.err();
  first.let_go();
  EXPECT_TRUE(wait_for_address(second)) << second.out() << second.err();
  // The start asked it to raise its window, then only whether it still serves; what it asks a first it has
  // heard closing, every half second until that one has gone, depends on how long the first takes to go.
  const std::vector<std::string> requests = first.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "raise");
  EXPECT_EQ(requests[1], "ping");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(30s), 0) << second.err();
}

// A first played in a process of its own, so that the claim has a holder
// other than this test: it answers every start with `answer` until it is
// killed, and tells each request it answered on `asked`.
struct PlayedFirstProcess {
  pid_t pid = -1;
  int asked = -1;
  PlayedFirstProcess(const fs::path& run_dir, const fs::path& data, const std::string& answer) {
    int ready[2], told[2];
    if (::pipe(ready) != 0 || ::pipe(told) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(told[0]);
      PlayedFirst first(run_dir, data, {answer});
      const char c = first.listening() ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      for (int seen = 0;; ::usleep(5000))
        while (first.asked() > seen) {
          ++seen;
          (void)!::write(told[1], "a", 1);
        }
    }
    ::close(ready[1]);
    ::close(told[1]);
    asked = told[0];
    char c = '0';
    if (pid < 0 || ::read(ready[0], &c, 1) != 1) c = '0';
    ::close(ready[0]);
    if (c != '1') end();
  }
  ~PlayedFirstProcess() { end(); }
  bool running() const { return pid > 0; }
  // Whether a start's request was answered within `limit`.
  bool answered_one(std::chrono::milliseconds limit) {
    pollfd p{asked, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(asked, &c, 1) == 1;
  }
  // The first ends: killed, its claim goes with it.
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (asked >= 0) ::close(asked);
    asked = -1;
  }
};

// Starts made together while a first closes: one takes the claim once the
// first has gone, and the others, which heard the first closing, are answered
// by that one. They end as beside any running first (its window raised)
// rather than waiting out the closing and saying the earlier window is still
// closing while a window is open.
TEST_F(WebShellTest, AStartWaitingForAClosingFirstIsAnsweredByTheStartThatTookTheClaim) {
  const fs::path data = s_ / "handed-library", run = s_ / "run";
  PlayedFirstProcess closing(run, data, "closing\n");
  ASSERT_TRUE(closing.running());
  const auto t0 = std::chrono::steady_clock::now();
  Process start({}, web_env(s_, data));
  ASSERT_TRUE(closing.answered_one(30s)) << "the start did not ask the first";
  // The closing first ends and another start takes the claim at once: under
  // the claim's guard, as a start takes it, so the waiting start cannot come
  // between.
  std::optional<PlayedFirstProcess> taken;
  {
    const int guard = ::open((run / (instance_name(data) + ".guard")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(::flock(guard, LOCK_EX), 0);
    closing.end();
    taken.emplace(run, data, "ok\n");
    ::close(guard);
  }
  ASSERT_TRUE(taken->running());
  EXPECT_EQ(start.wait(30s), 0) << start.out() << start.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // it did not wait out the closing (60 s)
  EXPECT_TRUE(taken->answered_one(0ms));                // it asked the one that took the claim
  EXPECT_EQ(start.out(), "");                           // it never served
  EXPECT_EQ(start.err().find("还没关完"), std::string::npos) << start.err();
  EXPECT_NE(log_text(data).find("已把它的窗口拿到前面"), std::string::npos) << log_text(data);
}

TEST_F(WebShellTest, ASecondStartWaitsForAClosingFirstAndSaysSoWhenItStaysClosing) {
  // A first instance that holds the data folder but answers nothing (here:
  // stopped with SIGSTOP) may be closing. A second start waits for it; when it
  // ends within the wait the second start serves, otherwise it says in words
  // that the earlier window does not answer and ends with a failure code, and
  // so does each of many starts made at once. A first of the release before,
  // which reads the request and closes without a word, has answered.
  enum class First { ends_meanwhile, stays_frozen, older_release };
  const struct {
    const char* what;
    First first;
    int starts;
  } rows[] = {
      {"the first ends meanwhile", First::ends_meanwhile, 1},
      {"the first stays frozen", First::stays_frozen, 1},
      {"eight starts at once beside a frozen first", First::stays_frozen, 8},
      {"a first of the release before", First::older_release, 1},
  };
  const std::string told = "这个资料库已经有一个览匣窗口开着，但它没有响应";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.first == First::older_release) {
      const fs::path data = s_ / "older-library";
      PlayedFirst older(s_ / "run", data, {""});
      ASSERT_TRUE(older.listening());
      const auto t0 = std::chrono::steady_clock::now();
      Process second({}, web_env(s_, data));
      EXPECT_EQ(second.wait(60s), 0) << second.out() << second.err();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // it did not wait for a closing first
      EXPECT_EQ(second.out(), "");  // it never served
      EXPECT_EQ(older.raised(), 1);
      EXPECT_NE(log_text(data).find("已把它的窗口拿到前面"), std::string::npos) << log_text(data);
      continue;
    }
    if (row.first == First::stays_frozen) {
      proc_ = std::make_unique<Process>(std::vector<std::string>{}, web_env(s_, data_));
      ASSERT_TRUE(wait_for_address(*proc_)) << proc_->err();
    }
    proc_->signal(SIGSTOP);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Process>> starts;
    for (int i = 0; i < row.starts; ++i)
      starts.push_back(std::make_unique<Process>(std::vector<std::string>{}, web_env(s_, data_)));
    if (row.first == First::ends_meanwhile) {
      Process& second = *starts[0];
      // The first goes on only once the second has given up asking it: a
      // first let go earlier would find the question waiting and answer it.
      EXPECT_TRUE(wait_until([&] { return holds_a_socket(second.pid()); }, 30s));
      EXPECT_TRUE(wait_until([&] { return !holds_a_socket(second.pid()); }, 30s));
      proc_->signal(SIGTERM);
      proc_->signal(SIGCONT);
      EXPECT_EQ(proc_->wait(30s), 0) << proc_->err();
      EXPECT_TRUE(wait_for_address(second)) << second.out() << second.err();
      EXPECT_EQ(second.err().find(told), std::string::npos) << second.err();
      second.signal(SIGTERM);
      EXPECT_EQ(second.wait(30s), 0) << second.err();
    } else {
      // Each ends within the wait for a closing first and a few seconds more,
      // however many ask at once.
      const auto deadline = t0 + 30s;
      for (auto& second : starts) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(second->wait(std::max(left, 0ms)), 1) << second->out() << second->err();
        EXPECT_EQ(second->out(), "");  // it never served
        EXPECT_NE(second->err().find(told), std::string::npos) << second->err();
        EXPECT_EQ(second->err().find("磁盘"), std::string::npos) << second->err();  // no drive is known to hold it
      }
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);  // they waited for the first to close
      EXPECT_NE(log_text(data_).find(told), std::string::npos);
      proc_->signal(SIGCONT);
      proc_->signal(SIGTERM);
      EXPECT_EQ(proc_->wait(30s), 0) << proc_->err();
    }
  }
}

TEST_F(WebShellTest, SigtermEndsInOrder) {
  ASSERT_TRUE(fs::exists(data_ / ".running"));
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(30s), 0) << proc_->err();
  EXPECT_FALSE(fs::exists(data_ / ".running"));
  std::string log = log_text(data_);
  EXPECT_TRUE(log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos)
      << log;
  // The data folder is free again for the next start.
  Process again({}, web_env(s_, data_));
  EXPECT_TRUE(wait_for_address(again)) << again.err();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(30s), 0);
}

TEST(WebShellStart, LibraryOfANewerVersionEndsWithTwoAndStaysSilentOtherwise) {
  Scratch s;
  fs::path data = s / "library";
  auto env = web_env(s, data);
  {
    Process first({}, env);
    ASSERT_TRUE(wait_for_address(first)) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(30s), 0);
  }
  // Written by a newer program: the library's own versions say so.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data / "library.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE meta SET value='99' WHERE key IN ('schema_version','min_reader_version');"
                         "PRAGMA user_version=99;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto r = run_program({}, env);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");  // never served
  EXPECT_NE(log_text(data).find("\terror\tcore\t\t资料库打不开（E_DB_TOO_NEW）："), std::string::npos) << log_text(data);
  // Without a window the warning box is a line on standard error.
  EXPECT_NE(r.err.find("这个资料库是更新版本的览匣建的"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv::app
