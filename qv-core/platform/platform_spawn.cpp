// File-system calls here are direct: it reads only the system's own files (/dev/null and programs found on
// PATH).
// Process starts by fork and exec with an argument vector. Between fork and exec
// only async-signal-safe calls run, since other threads may hold locks at the
// moment of the fork.
#include "qv-core/platform/platform_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace qv {
namespace {

// Child side: wire the standard handles to /dev/null and exec. On failure the
// errno goes down the close-on-exec pipe and the child ends.
[[noreturn]] void exec_child(char* const* argv, int err_fd) {
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (devnull > 2) close(devnull);
  }
  setsid();
  // The program keeps its stop signals blocked for its one waiter; what it
  // opens gets them as any program does.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv);
  int e = errno;
  ssize_t w = write(err_fd, &e, sizeof e);
  (void)w;
  _exit(127);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads the exec errno the child may have sent; 0 when exec succeeded (the
// pipe closed without data).
int read_exec_error(int fd) {
  int e = 0;
  ssize_t n;
  do {
    n = read(fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

}  // namespace

std::expected<void, int> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  auto args = c_argv(argv);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t mid = fork();
  if (mid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(e);
  }
  if (mid == 0) {
    // The middle process forks the real child and ends at once, so the child
    // is adopted by init and never becomes a zombie of ours.
    close(fds[0]);
    pid_t child = fork();
    if (child < 0) {
      int e = errno;
      ssize_t w = write(fds[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    if (child == 0) exec_child(args.data(), fds[1]);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = read_exec_error(fds[0]);
  close(fds[0]);
  if (e != 0) return std::unexpected(e);
  return {};
}

std::expected<int, int> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  auto args = c_argv(argv);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(e);
  }
  if (child == 0) {
    close(fds[0]);
    exec_child(args.data(), fds[1]);
  }
  close(fds[1]);
  int e = read_exec_error(fds[0]);
  close(fds[0]);
  if (e != 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      // Left running; a thread reaps it so it does not stay a zombie.
      std::thread([child] {
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> spawn_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         size_t max_bytes) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  auto args = c_argv(argv);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 2);
    }
    dup2(out[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < max_bytes) text.append(buf, std::min(static_cast<size_t>(n), max_bytes - text.size()));
  }
  close(out[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> find_in_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace qv
