// A check cut off by killing the program resumes where it stopped: the program
// runs as a real process (web shell, temporary data folder), Dovecot answers
// through a loopback relay that slows every answer down, and the program is
// killed once the library shows the run half done.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "qv-core/tests/mail/mail_fixture.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mt = qv::mail::test;

constexpr const char* kAppPassword = "crashresumepassw";
// The run must last long enough for the 20 ms poll in the test to see it between its first and its
// last finished message, so a much smaller number could let the check end unseen.
constexpr int kMessages = 300;

// Forwards TCP connections to the server, holding back each server answer a little.
class SlowRelay {
 public:
  // Binds to port 0 of a zeroed address, so the kernel picks a free port and getsockname reads it
  // back. The socket already listens when the constructor returns, so early connections wait in
  // the backlog until the accept thread takes them.
  explicit SlowRelay(uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop reads fd_ as soon as it runs.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first: it is the one that appends to pumps_, so once it has ended
  // the vector can be walked without a lock. The listening socket is closed after that, when
  // nobody polls it any more.
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
    for (auto& t : pumps_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit bounds how long the destructor waits for stop_ to be noticed on an idle
      // socket.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      // When the server refuses, the client's connection is closed too, so the program sees a
      // dropped connection instead of waiting for an answer.
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int client, int server) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      // Tests for any event, not just POLLIN: on a hang-up or error the read returns 0 or -1,
      // which ends the loop and closes both sides.
      if (p[0].revents) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents) {
        // The pause comes before the read, so an answer costs at least 3 ms per 16384-byte buffer:
        // 48 KB need three reads or more, at least 9 ms. Requests from the client pass without
        // delay.
        std::this_thread::sleep_for(3ms);
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the destroying thread and read by the accept and pump threads, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// The program in its web-shell mode, on one data folder.
class Program {
 public:
  // Starts the program and blocks for up to 60 s until it prints its address. If that never comes,
  // port_ stays 0 and ready() is false.
  Program(const fs::path& scratch) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string k = kv.substr(0, kv.find('='));
      // These are dropped so that the tester's own settings don't reach the program. Most are
      // added again below with scratch values, and keeping the old entry as well would leave two
      // for one name.
      if (k.starts_with("QV_") || k == "DISPLAY" || k == "WAYLAND_DISPLAY" || k == "DBUS_SESSION_BUS_ADDRESS" ||
          k == "HOME" || k.starts_with("XDG_") || k == "ASAN_OPTIONS" || k == "SSL_CERT_FILE") {
        continue;
      }
      env.push_back(kv);
    }
    for (const char* sub : {"home", "config", "data-home"}) fs::create_directories(scratch / sub);
    env.push_back("HOME=" + (scratch / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
    env.push_back("XDG_DATA_HOME=" + (scratch / "data-home").string());
    env.push_back("QV_DATA_DIR=" + (scratch / "data").string());
    env.push_back("QV_WEB_SHELL=0");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    // OpenSSL reads its trusted authorities from here. The relay passes bytes on unchanged, so the
    // program still sees the server's own certificate.
    env.push_back("SSL_CERT_FILE=" + (mt::test_pki().dir / "ca.crt").string());
    const std::string program = std::string(QV_BINARY_DIR) + "/app/quarvel";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<char*> a{const_cast<char*>(program.c_str()), nullptr}, e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process; the pipe then closes, and the parent's read loop ends with port_ at 0.
      _exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // The shell names its address on one line.
    static const std::regex line(R"(web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)\n)");
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::smatch m;
    // The pieces are collected and searched as a whole, because the line may arrive split over two
    // reads. The newline in the pattern keeps a token that is cut off so far from matching too
    // early.
    while (std::chrono::steady_clock::now() < deadline && !std::regex_search(text, m, line)) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (std::regex_search(text, m, line)) {
      port_ = static_cast<uint16_t>(std::stoi(m[1]));
      token_ = m[2];
    }
  }
  ~Program() { kill9(); }
  bool ready() const { return port_ != 0; }
  // SIGKILL can't be caught, so the program gets no chance to finish or tidy up. waitpid makes
  // sure it is gone before the caller reads the library or starts a second one. Setting pid_ to -1
  // makes the destructor's later call do nothing.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
    pid_ = -1;
  }
  // The reply body of one command, empty when the connection failed.
  std::string call(const std::string& cmd, const std::string& args) {
    const std::string body = json_write(Json::object({{"cmd", cmd}, {"args", J(args)}}));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    // "Connection: close" lets the read loop below take the end of the stream as the end of the
    // reply.
    const std::string req = "POST /qv_call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + token_ +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      return {};
    }
    std::string resp;
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The limit applies to each wait, not to the whole reply, and is long because a command may
      // run a check before it answers.
      if (::poll(&p, 1, 180'000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The status line is not looked at; callers search the body for "ok":true instead. A reply
    // without a blank line gives an empty string.
    const size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : resp.substr(at + 4);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

// Gives -1 when the library can't be opened, the query fails or there is no row. The polling loop
// relies on this, since it starts asking before the library need exist.
int64_t library_count(const fs::path& data, std::string_view sql) {
  auto db = open_library_db_readonly(data);
  if (!db) return -1;
  auto n = db_query_row(*db, sql, {}, [](DbRow& r) { return r.i64(0); });
  return n && *n ? **n : -1;
}

TEST(MailCrashResume, AKilledCheckResumesAndStoresEveryMessageOnce) {
  if (!fs::exists(std::string(QV_BINARY_DIR) + "/app/quarvel")) GTEST_SKIP() << "the program is not built";
  mt::Dovecot server;
  server.set_password(kAppPassword);
  const int64_t now = std::time(nullptr);
  for (int i = 1; i <= kMessages; ++i) {
    server.seed("From: s" + std::to_string(i) + "@example.org\r\nTo: " + mt::Dovecot::kUser + "\r\nSubject: 第 " +
                    std::to_string(i) + " 封\r\nMessage-ID: <crash" + std::to_string(i) +
                    "@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n正文\r\n",
                "", now - 3600);
  }
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const std::string before = server.state();
  // Locals are destroyed in reverse order, so the second program is killed before the relay stops,
  // and the relay stops before the server. The account stores the relay's port, so both programs
  // need it alive.
  SlowRelay relay(server.port());
  mt::TempDir scratch;
  const fs::path data = scratch.path() / "data";

  {
    Program first(scratch.path());
    ASSERT_TRUE(first.ready());
    const std::string added = first.call(
        "mail.add_account", json_write(Json::object({{"kind", "imap"},
                                                     {"address", mt::Dovecot::kUser},
                                                     {"password", kAppPassword},
                                                     {"host", "127.0.0.1"},
                                                     {"port", uint64_t{relay.port()}}})));
    ASSERT_NE(added.find("\"ok\":true"), std::string::npos) << added;
    // Kill once the first check has finished some messages and not all.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool half = false;
    while (!half && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const int64_t done = library_count(data, "SELECT COUNT(*) FROM mail_run_item WHERE state='done'");
      const int64_t open = library_count(data, "SELECT COUNT(*) FROM mail_run_item WHERE state<>'done'");
      // With 40 done and 260 open this is true; before the listing (0 and 0) and after the end
      // (300 and 0) it is false.
      half = done > 0 && open > 0;
    }
    ASSERT_TRUE(half) << "the check never was half done";
    first.kill9();
  }
  // Asked again because the program kept working between the last poll and the kill, and could
  // have finished in that time.
  ASSERT_GT(library_count(data, "SELECT COUNT(*) FROM mail_run_item WHERE state<>'done'"), 0);

  Program second(scratch.path());
  ASSERT_TRUE(second.ready());
  bool complete = false;
  // One check may leave part of a run pending, so up to five are allowed. The loop stops once no
  // run is pending and at least one is completed; a failed query gives -1 and never counts as
  // complete.
  for (int i = 0; i < 5 && !complete; ++i) {
    const std::string reply = second.call("mail.check_now", "{}");
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    complete = library_count(data, "SELECT COUNT(*) FROM mail_run WHERE status='pending'") == 0 &&
               library_count(data, "SELECT COUNT(*) FROM mail_run WHERE status='completed'") > 0;
  }
  ASSERT_TRUE(complete);
  // The three counts work together: 300 rows means nothing was lost, 300 distinct keys means
  // nothing was stored twice, and a sum of 300 means the resumed run did not count a message as
  // new again.
  EXPECT_EQ(library_count(data, "SELECT COUNT(*) FROM mail_message"), kMessages);
  EXPECT_EQ(library_count(data, "SELECT COUNT(DISTINCT msg_key) FROM mail_message"), kMessages);
  EXPECT_EQ(library_count(data, "SELECT SUM(fresh) FROM mail_run"), kMessages);
  EXPECT_EQ(server.state(), before);
}

}  // namespace
}  // namespace qv::testing
