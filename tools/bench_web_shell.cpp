// bench_web_shell: the web shell of the real program as a page meets it. Starts
// the program without a window on a fresh data folder and measures:
//
//   - command round trips on one kept-alive connection against a fresh
//     connection each (median of 30 each, for a quick command and for
//     "snapshot.get"); goal: kept-alive within 1.5 times or 15 ms of fresh;
//   - how many threads the program starts while it answers 110 "snapshot.get"
//     (clone calls, counted by strace where it is); goal: none per snapshot;
//   - how long "snapshot.get" and "mail.check_now" take while 16 "mail.test"
//     calls wait on a server on 127.0.0.1 that accepts and never speaks (each
//     of them should reach that server at once); goal: each within 2 s;
//   - how often open event streams are closed under pages of twelve browsers,
//     more than the program keeps streams for, each with its stream open (and
//     reopened 3 s after a close, as a browser does, or after the time the
//     program names when it refuses one) for the given seconds; goal: none.
//
//   bench_web_shell [--program PATH] [--seconds N]   (N default 30)
//
// Requests go out in one write each, as a browser sends them, so the figures
// show the program's side alone. Exit code 0, 1 on a failure, 2 on a usage
// error. Nothing leaves 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/silent_server.h"
#include "qv-base/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kRoundTrips = 30;
constexpr size_t kSlowCommands = 16;
// More browsers than the program keeps event streams for (eight).
constexpr size_t kBrowsers = 12;
// A browser's event source waits about this long before it opens a closed stream again.
constexpr auto kReconnectDelay = 3s;
// The page waits at least this long after the program refused its stream.
constexpr auto kRefusedDelay = 30s;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Receives into `got` until `done` holds, the peer closes or `limit` passes.
template <typename F>
bool receive_until(int fd, std::string& got, F done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250))) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done();
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// One whole answer of stated length off the connection; its body, or nullopt.
std::optional<std::string> read_answer(int fd, std::chrono::milliseconds limit) {
  std::string got;
  size_t head_end = std::string::npos, length = 0;
  auto whole = [&] {
    if (head_end == std::string::npos) {
      size_t at = got.find("\r\n\r\n");
      if (at == std::string::npos) return false;
      head_end = at + 4;
      std::smatch m;
      std::string head = got.substr(0, head_end);
      static const std::regex content_length("\r\nContent-Length: *([0-9]+)", std::regex::icase);
      if (std::regex_search(head, m, content_length)) length = std::stoull(m[1]);
    }
    return got.size() >= head_end + length;
  };
  if (!receive_until(fd, got, whole, limit)) return std::nullopt;
  return got.substr(head_end, length);
}

std::string command_request(const std::string& token, const std::string& cmd, const qv::Json& args) {
  std::string body = qv::json_write(qv::Json::object({{"cmd", qv::Json(cmd)}, {"args", args}}));
  return "POST /qv_call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QV-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program, started on a fresh data folder, and the address it serves on.
class Program {
 public:
  Program(const std::string& path, const fs::path& data) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("QV_WEB_SHELL", "0", 1);
      ::setenv("QV_DATA_DIR", data.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    if (!receive_until_line(out[0], text)) return;
    out_fd_ = out[0];
    static const std::regex line(R"(web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+))");
    std::smatch m;
    if (!std::regex_search(text, m, line)) return;
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

 private:
  static bool receive_until_line(int fd, std::string& text) {
    const auto until = Clock::now() + 60s;
    char c;
    while (Clock::now() < until) {
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return true;
      text += c;
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string token_;
};

using qv::app::testing::SilentServer;

// Round trips of one command: on one kept-alive connection, or a fresh one each.
std::optional<std::vector<double>> round_trips(const Program& p, const std::string& cmd, bool kept_alive) {
  const std::string request = command_request(p.token(), cmd, qv::Json::object());
  std::vector<double> ms;
  int fd = -1;
  for (size_t i = 0; i < kRoundTrips; ++i) {
    if (fd < 0) fd = connect_to(p.port());
    if (fd < 0) return std::nullopt;
    auto t0 = Clock::now();
    if (!send_all(fd, request) || !read_answer(fd, 60s)) {
      ::close(fd);
      return std::nullopt;
    }
    ms.push_back(ms_since(t0));
    if (!kept_alive) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return ms;
}

bool measure_round_trips(const Program& p) {
  bool met = true;
  for (const char* cmd : {"autostart.get", "snapshot.get"}) {
    (void)round_trips(p, cmd, true);  // warm
    auto kept = round_trips(p, cmd, true);
    auto fresh = round_trips(p, cmd, false);
    if (!kept || !fresh) {
      std::fprintf(stderr, "%s: a round trip failed\n", cmd);
      return false;
    }
    const double k = median(*kept), f = median(*fresh);
    const bool ok = k <= 1.5 * f || k - f <= 15;
    met = met && ok;
    std::printf("%-14s median of %zu: kept-alive %.2f ms, fresh %.2f ms (%s)\n", cmd, kRoundTrips, k, f,
                ok ? "goal met" : "goal missed");
  }
  return met;
}

// Threads the program starts while it answers kSnapshotCalls "snapshot.get" on
// one kept-alive connection, counted by strace's record of clone calls (none
// when strace is not there); goal: none per snapshot. The threads the
// program's own rhythm starts meanwhile (a look at the drives every 5 s, an
// idle thread's end) are few beside the calls.
constexpr size_t kSnapshotCalls = 110;

bool measure_thread_starts(const Program& p) {
  const fs::path record = fs::temp_directory_path() / ("bench-web-shell-clones-" + std::to_string(::getpid()));
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string pid = std::to_string(p.pid());
    ::execlp("strace", "strace", "-f", "-qq", "-e", "trace=clone,clone3", "-e", "signal=none", "-o",
             record.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (tracer < 0) return false;
  std::this_thread::sleep_for(1s);  // strace attaches to every thread
  int status = 0;
  if (::waitpid(tracer, &status, WNOHANG) == tracer) {
    std::printf("thread starts per snapshot.get: not counted (no strace)\n");
    return true;
  }
  const std::string request = command_request(p.token(), "snapshot.get", qv::Json::object());
  int fd = connect_to(p.port());
  bool answered = fd >= 0;
  for (size_t i = 0; answered && i < kSnapshotCalls; ++i) answered = send_all(fd, request) && read_answer(fd, 60s);
  if (fd >= 0) ::close(fd);
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, &status, 0);
  size_t starts = 0;
  if (FILE* f = std::fopen(record.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f))
      if (std::strstr(line, "clone") && !std::strstr(line, "resumed>")) ++starts;
    std::fclose(f);
  }
  std::error_code ec;
  fs::remove(record, ec);
  if (!answered) {
    std::fprintf(stderr, "snapshot.get: a round trip failed\n");
    return false;
  }
  const bool ok = starts < kSnapshotCalls / 10;
  std::printf("thread starts during %zu snapshot.get: %zu (%s)\n", kSnapshotCalls, starts,
              ok ? "goal met" : "goal missed");
  return ok;
}

bool measure_beside_waiting_commands(const Program& p) {
  auto silent = std::make_unique<SilentServer>();
  if (silent->port() == 0) return false;
  std::vector<std::thread> callers;
  std::atomic<size_t> answered{0};
  for (size_t i = 0; i < kSlowCommands; ++i)
    callers.emplace_back([&, i, port = silent->port()] {
      qv::Json args = qv::Json::object({{"kind", qv::Json("imap")},
                                        {"address", qv::Json("user" + std::to_string(i) + "@example.org")},
                                        {"password", qv::Json("secret")},
                                        {"host", qv::Json("127.0.0.1")},
                                        {"port", qv::Json(uint64_t{port})}});
      int fd = connect_to(p.port());
      if (fd < 0) return;
      if (send_all(fd, command_request(p.token(), "mail.test", args)) && read_answer(fd, 300s)) ++answered;
      ::close(fd);
    });
  // Each test reaches the server as soon as it has a thread.
  const auto until = Clock::now() + 30s;
  while (silent->accepted() < kSlowCommands && Clock::now() < until) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  const size_t waiting = silent->accepted();

  // The page's state, and "Check now", which waits on the mail servers itself.
  bool met = true;
  for (const char* cmd : {"snapshot.get", "mail.check_now"}) {
    int fd = connect_to(p.port());
    auto t0 = Clock::now();
    bool got = fd >= 0 && send_all(fd, command_request(p.token(), cmd, qv::Json::object())) &&
               read_answer(fd, 300s).has_value();
    const double took = ms_since(t0);
    if (fd >= 0) ::close(fd);
    if (!got) {
      std::fprintf(stderr, "%s got no answer beside the waiting mail tests\n", cmd);
      met = false;
      continue;
    }
    const bool ok = took <= 2000;
    met = met && ok;
    std::printf("%-14s beside %zu mail.test calls (%zu waiting on a silent server): %.1f ms (%s)\n", cmd,
                kSlowCommands, waiting, took, ok ? "goal met" : "goal missed");
  }

  silent.reset();  // every waiting test fails at once
  for (auto& t : callers) t.join();
  std::printf("%zu of the mail.test calls answered once the server went\n", answered.load());
  return met && waiting >= kSlowCommands;
}

bool measure_event_streams(const Program& p, std::chrono::seconds span) {
  std::vector<size_t> closes(kBrowsers, 0), refusals(kBrowsers, 0);
  const auto end = Clock::now() + span;
  const std::string request = "GET /events?token=" + p.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto sleep_until_or_end = [&](Clock::time_point t) {
    while (Clock::now() < std::min(t, end)) std::this_thread::sleep_for(100ms);
  };
  std::vector<std::thread> pages;
  for (size_t i = 0; i < kBrowsers; ++i)
    pages.emplace_back([&, i] {
      while (Clock::now() < end) {
        int fd = connect_to(p.port());
        if (fd < 0 || !send_all(fd, request)) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::string got;
        // Read until the program closes the stream or the time is up.
        bool closed = false;
        while (Clock::now() < end && !closed) {
          pollfd q{fd, POLLIN, 0};
          if (::poll(&q, 1, 250) <= 0) continue;
          char buf[65536];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          closed = n <= 0;
          if (n > 0 && got.size() < 64) got.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (!closed) return;
        if (got.rfind("HTTP/1.1 503", 0) == 0) {
          ++refusals[i];
          sleep_until_or_end(Clock::now() + kRefusedDelay);
          continue;
        }
        ++closes[i];
        sleep_until_or_end(Clock::now() + kReconnectDelay);
      }
    });
  // The pages ask for the state now and then meanwhile.
  while (Clock::now() < end) {
    (void)round_trips(p, "snapshot.get", false);
    std::this_thread::sleep_for(1s);
  }
  for (auto& t : pages) t.join();
  size_t all = 0, refused = 0;
  std::printf("event streams of %zu browsers over %lld s, open ones closed by the program:", kBrowsers,
              static_cast<long long>(span.count()));
  for (size_t n : closes) {
    std::printf(" %zu", n);
    all += n;
  }
  for (size_t n : refusals) refused += n;
  std::printf(" (%s); refused: %zu\n", all == 0 ? "goal met" : "goal missed", refused);
  return all == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = QV_BENCH_PROGRAM;
  long seconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bench_web_shell [--program PATH] [--seconds N]\n");
      return 2;
    }
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_web_shell [--program PATH] [--seconds N]\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-web-shell-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int code = 0;
  {
    Program p(program, dir / "data");
    if (p.port() == 0) {
      std::fprintf(stderr, "%s did not start its web shell\n", program.c_str());
      code = 1;
    } else {
      std::printf("%s on 127.0.0.1:%d\n", program.c_str(), p.port());
      std::fflush(stdout);
      const bool a = measure_round_trips(p) & measure_thread_starts(p);
      std::fflush(stdout);
      const bool b = measure_beside_waiting_commands(p);
      std::fflush(stdout);
      const bool c = measure_event_streams(p, std::chrono::seconds(seconds));
      std::printf("all goals %s\n", a && b && c ? "met" : "not met");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
