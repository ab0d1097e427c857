// Test support: runs the built program as a real process with its own
// environment, capturing standard output and error; a scratch folder per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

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
  // Starts `program` (the built quarvel unless told otherwise) with the
  // arguments, in the folder `cwd` when one is given.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& program = program_path(), const fs::path& cwd = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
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
                             const std::string& program = program_path(), const fs::path& cwd = {}) {
  Process p(args, env, program, cwd);
  auto code = p.wait(std::chrono::seconds(60));
  return RunResult{code.value_or(-1), p.out(), p.err()};
}

inline std::string log_text(const fs::path& data_folder) { return read_text(data_folder / "logs" / "quarvel.log"); }

// The library file, read (and, where told, written) beside the running program.
class LibraryFile {
 public:
  enum class Access { read_only, read_write };
  explicit LibraryFile(const fs::path& data, Access access = Access::read_only)
      : path_(data / "library.db"), access_(access) {}
  ~LibraryFile() { close(); }
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  // Rows of the query's columns as text ("" for NULL); empty when the file is not there yet.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (!open()) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of the first row; "" when there is none.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  // The first column of the first row as a number; -1 when there is none.
  int64_t count(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? -1 : std::stoll(r[0][0]);
  }
  void close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  bool open() {
    if (db_) return true;
    const int flags = access_ == Access::read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!fs::exists(path_) || sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, 10000);
    return true;
  }
  fs::path path_;
  Access access_;
  sqlite3* db_ = nullptr;
};

// One run of the program in web-shell mode on a data folder, called through
// its loopback address and token.
class WebShellProgram {
 public:
  WebShellProgram(const Scratch& s, const fs::path& data, const std::string& program = program_path(),
                  const fs::path& cwd = {}) {
    auto env = isolated_env(s);
    env["QV_WEB_SHELL"] = "0";
    env["QV_DATA_DIR"] = data.string();
    proc_ = std::make_unique<Process>(std::vector<std::string>{}, env, program, cwd);
    static const std::regex line(R"(web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)\n)");
    std::smatch m;
    if (proc_->wait_for_output("\n", std::chrono::seconds(60))) {
      const std::string out = proc_->out();
      if (std::regex_search(out, m, line)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
      }
    }
  }

  bool started() const { return port_ > 0; }
  Process& process() { return *proc_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // The command's value, or the error envelope as text.
  // `wait`: how long the answer may take (an engine's first start checks
  // every file it runs, which a sanitized build on a busy machine takes long for).
  std::expected<Json, std::string> call(const std::string& cmd, Json args,
                                        std::chrono::seconds wait = std::chrono::seconds(60)) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(static_cast<time_t>(wait.count()), 0);
    const httplib::Headers h = {{"X-QV-Token", token_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    auto r = c.Post("/qv_call", h, json_write(Json::object({{"cmd", Json(cmd)}, {"args", std::move(args)}})),
                    "application/json");
    if (!r) return std::unexpected("no answer to " + cmd);
    auto v = json_value_from_str(r->body);
    if (!v || !v->find("ok") || *v->find("ok") != Json(true) || !v->find("value")) return std::unexpected(r->body);
    return *v->find("value");
  }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string token_;
};

// Each thread of `pid` and of its child processes: its name, its state, where
// in the kernel it waits and, where the kernel lets this process read it, its
// kernel stack. Said when a program does not answer or does not stop.
inline std::string threads_of(pid_t pid) {
  std::string out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const std::string stat = read_text(task.path() / "stat");
    const auto close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string name = read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += "  " + std::to_string(pid) + "/" + task.path().filename().string() + " " + name + " " + state + " " +
           read_text(task.path() / "wchan") + "\n";
    std::istringstream stack(read_text(task.path() / "stack"));
    for (std::string frame; std::getline(stack, frame);) out += "      " + frame + "\n";
    std::istringstream children(read_text(task.path() / "children"));
    for (pid_t child = 0; children >> child;) out += threads_of(child);
  }
  return out;
}

// The user-space stacks of every thread of `pid`, as gdb reads them; "" where
// gdb is not there. Bounded: a thread held by a drive can hold the attach.
inline std::string user_stacks_of(pid_t pid) {
  if (!fs::exists("/usr/bin/gdb")) return "";
  const std::string cmd = "timeout -s KILL 60 /usr/bin/gdb -nx -q -batch -p " + std::to_string(pid) +
                          " -ex 'thread apply all bt' 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Polls `done` every 20 ms until it holds; false at the limit.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace qv::app::testing
