// File-system calls here are direct: it reads only the system's own files (/dev/null in the child); PATH's
// folders, which may lie on a share (~/bin in a network home, a tools folder on NFS), are looked at only as
// work handed to the drive gate, and programs are started by the full paths found there.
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
#include <map>
#include <mutex>
#include <thread>

#include "qv-core/platform/platform_drive_look.h"

extern char** environ;

namespace qv {
namespace {

// How long a start waits for its exec: a program on a healthy disk is running
// within milliseconds; one on a drive that does not answer never is.
constexpr std::chrono::milliseconds kExecWait{2000};

// Child side: wire the standard handles to /dev/null and exec. On failure the
// errno goes down the close-on-exec pipe and the child ends.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int err_fd) {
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
  execve(program, argv, envp);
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
// pipe closed without data); ETIMEDOUT when the exec did not happen within
// kExecWait (the program lies on a drive that does not answer).
int read_exec_error(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kExecWait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    break;
  }
  int e = 0;
  ssize_t n;
  do {
    n = read(fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// Reaps a child left behind on a thread of its own, so it does not stay a zombie.
void reap_beside(pid_t child) {
  try {
    std::thread([child] {
      pthread_setname_np(pthread_self(), "qv-reap");
      int st = 0;
      while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// What a start hands the child: the program's full path, its arguments and an
// environment whose PATH names only the folders that answered, so neither the
// exec nor a helper the program starts in turn searches a folder that hangs.
struct Start {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
};

std::expected<std::unique_ptr<Start>, int> prepare(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  auto found = find_in_path(argv[0]);
  if (!found) return std::unexpected(ENOENT);
  auto s = std::make_unique<Start>();
  s->program = *found;
  s->argv = c_argv(argv);
  const std::string path = "PATH=" + answering_path();
  bool put = false;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) {
      if (!put) s->env_text.push_back(path);
      put = true;
      continue;
    }
    s->env_text.emplace_back(*e);
  }
  if (!put) s->env_text.push_back(path);
  for (auto& t : s->env_text) s->envp.push_back(t.data());
  s->envp.push_back(nullptr);
  return s;
}

}  // namespace

std::expected<void, int> spawn_detached(const std::vector<std::string>& argv) {
  auto start = prepare(argv);
  if (!start) return std::unexpected(start.error());
  Start& st = **start;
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
    if (child == 0) exec_child(st.program.c_str(), st.argv.data(), st.envp.data(), fds[1]);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child whose exec does not happen in time is init's: it ends when its
  // drive answers, holding no thread of ours.
  int e = read_exec_error(fds[0]);
  close(fds[0]);
  if (e != 0) return std::unexpected(e);
  return {};
}

std::expected<int, int> spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto start = prepare(argv);
  if (!start) return std::unexpected(start.error());
  Start& st = **start;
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
    exec_child(st.program.c_str(), st.argv.data(), st.envp.data(), fds[1]);
  }
  close(fds[1]);
  int e = read_exec_error(fds[0]);
  close(fds[0]);
  if (e == ETIMEDOUT) {
    // Held in its exec by a drive that does not answer: ended, and reaped
    // beside once the kill is taken.
    kill(child, SIGKILL);
    reap_beside(child);
    return std::unexpected(e);
  }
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
      // Left running; reaped beside.
      reap_beside(child);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> spawn_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         size_t max_bytes) {
  auto start = prepare(argv);
  if (!start) return std::nullopt;
  Start& st = **start;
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
    execve(st.program.c_str(), st.argv.data(), st.envp.data());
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
  if (timed_out) {
    // A child held by a drive that does not answer takes the kill when it can:
    // reaped beside rather than waited for.
    kill(child, SIGKILL);
    reap_beside(child);
    return std::nullopt;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

namespace {

// PATH's folders as last looked at, and the programs found in them. A folder
// on a drive that does not answer is left out until the next look.
struct KeptPrograms {
  std::mutex mu;
  std::string path_env;                          // PATH the answer was made for
  std::chrono::steady_clock::time_point looked{};
  std::vector<std::string> answering;            // folders that answered, in order
  std::map<std::string, std::optional<std::string>> found;
};

KeptPrograms& kept_programs() {
  static KeptPrograms* const k = new KeptPrograms;
  return *k;
}

std::vector<std::string> path_dirs(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    out.push_back(dir.empty() ? "." : dir);
    start = end + 1;
  }
  return out;
}

std::string path_env_now() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The folders of PATH that answer a look, looked at again once the kept
// answer is older than kPathLookAgain or PATH changed. Bounded: one look per
// folder, and a folder on a drive whose look is still stuck answers at once.
std::vector<std::string> answering_dirs() {
  const std::string env = path_env_now();
  KeptPrograms& k = kept_programs();
  {
    std::lock_guard lk(k.mu);
    if (k.path_env == env && std::chrono::steady_clock::now() - k.looked < kPathLookAgain) return k.answering;
  }
  std::vector<std::string> answering;
  for (const std::string& dir : path_dirs(env)) {
    const bool there = look_at_drive<bool>(dir, [dir] {
                         struct stat st {};
                         return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                       }).value_or(false);
    if (there) answering.push_back(dir);
  }
  std::lock_guard lk(k.mu);
  if (k.path_env != env || k.answering != answering) k.found.clear();
  k.path_env = env;
  k.looked = std::chrono::steady_clock::now();
  k.answering = answering;
  return answering;
}

}  // namespace

std::string answering_path() {
  std::string out;
  for (const std::string& d : answering_dirs()) {
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

std::optional<std::string> find_in_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& full) {
    return look_at_drive<bool>(full, [full] {
             struct stat st {};
             return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0;
           }).value_or(false);
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    return std::nullopt;
  }
  const std::vector<std::string> dirs = answering_dirs();
  KeptPrograms& k = kept_programs();
  {
    std::lock_guard lk(k.mu);
    if (auto it = k.found.find(program); it != k.found.end()) return it->second;
  }
  std::optional<std::string> found;
  for (const std::string& dir : dirs) {
    std::string full = dir + "/" + program;
    if (executable(full)) {
      found = full;
      break;
    }
  }
  // Only what was found is kept: a program installed later is found at the next ask.
  if (found) {
    std::lock_guard lk(k.mu);
    k.found[program] = found;
  }
  return found;
}

}  // namespace qv
