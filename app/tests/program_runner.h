// Test support: runs the built program as a real process with its own
// environment, capturing standard output and error; a scratch folder per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::app::testing {

namespace fs = std::filesystem;

inline std::string program_path() { return QV_PROGRAM; }

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-app-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& s) const { return root_ / s; }

 private:
  fs::path root_;
};

// The environment a test run gets: the parent's, with HOME and the XDG folders
// moved into the scratch folder so nothing of the real user is touched.
inline std::map<std::string, std::string> isolated_env(const Scratch& s) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : {"QV_DATA_DIR", "QV_WEB_SHELL", "DISPLAY", "WAYLAND_DISPLAY"}) env.erase(k);
  env["HOME"] = (s / "home").string();
  env["XDG_CONFIG_HOME"] = (s / "config").string();
  env["XDG_DATA_HOME"] = (s / "data-home").string();
  env["XDG_RUNTIME_DIR"] = (s / "run").string();
  fs::create_directories(s / "home");
  fs::create_directories(s / "run");
  fs::permissions(s / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Leaks are checked by the library tests; the program's exit paths end threads abruptly.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

// One started program with pipes on its standard output and error.
class Process {
 public:
  // Starts `program` (the built quarvel unless told otherwise) with the arguments.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& program = program_path()) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads what is there without blocking longer than `ms`.
  void pump(int ms = 50) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  }

  // Waits until standard output holds the text; false at the limit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      if (out_.find(text) != std::string::npos) return true;
      if (exited_ || poll_exit()) {
        pump();
        return out_.find(text) != std::string::npos;
      }
    }
    return false;
  }

  // The exit code, waiting at most `limit`; none when still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < deadline) {
      pump(20);
      poll_exit();
    }
    pump(0);
    if (!exited_) return std::nullopt;
    return code_;
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool poll_exit() {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool exited_ = false;
  int code_ = -1;
};

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs the program (quarvel unless told otherwise) to its end (at most 60 s).
inline RunResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::string& program = program_path()) {
  Process p(args, env, program);
  auto code = p.wait(std::chrono::seconds(60));
  return RunResult{code.value_or(-1), p.out(), p.err()};
}

inline std::string log_text(const fs::path& data_folder) { return read_text(data_folder / "logs" / "quarvel.log"); }

}  // namespace qv::app::testing
