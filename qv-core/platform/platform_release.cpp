#include "qv-core/platform/platform_release.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qv-base/json.h"

extern char** environ;

namespace qv {
namespace fs = std::filesystem;
namespace {

void write_all_ignoring_errors(int fd, const std::string& text) {
  // A closed pipe must not end the program with SIGPIPE.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  size_t off = 0;
  while (fd >= 0 && off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Drop a SIGPIPE this thread raised before unblocking it.
  timespec zero{};
  siginfo_t info;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  while (sigtimedwait(&pipe_only, &info, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string shutdown_line() {
  JsonText t;
  t.begin_object().field("id", Json("bye")).field("method", Json("shutdown")).field("params", Json::object());
  t.end_object();
  return t.take() + "\n";
}

}  // namespace

bool child_exited_locked(ChildProcess& child) {
  if (child.wait_status) return true;
  if (child.pid <= 0) return true;
  int status = 0;
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.wait_status = status;
    return true;
  }
  return false;
}

void kill_and_reap_locked(ChildProcess& child) {
  if (child.wait_status || child.pid <= 0) return;
  kill(child.pid, SIGKILL);
  int status = 0;
  pid_t r;
  do r = waitpid(child.pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r == child.pid) child.wait_status = status;
}

std::expected<PipedChild, int> spawn_piped(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(EINVAL);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]);
    close(in[1]);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(rc);
  }
  PipedChild c;
  c.process = std::make_shared<ChildProcess>();
  c.process->pid = pid;
  c.stdin_fd = in[1];
  c.stdout_fd = out[0];
  return c;
}

void shutdown_engine_process(int stdin_fd, ChildProcess& child) {
  write_all_ignoring_errors(stdin_fd, shutdown_line());
  std::lock_guard lk(child.mu);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= kEngineShutdownGrace) {
      kill_and_reap_locked(child);
      return;
    }
    if (child_exited_locked(child)) return;
    std::this_thread::sleep_for(kEngineShutdownPoll);
  }
}

std::expected<void, std::error_code> remove_managed_temp_folder(const fs::path& folder, const fs::path& managed_root) {
  fs::path parent = folder.parent_path();
  if (parent.empty() || !folder.has_relative_path()) return {};
  // "root/." or "root/.." would name the managed area itself or what holds it.
  fs::path name = folder.filename();
  if (name.empty() || name == "." || name == "..") return {};
  std::error_code ec;
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(ec);
  // Compare whole components; a trailing separator on the root is no component.
  fs::path root = managed_root.lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (canonical_parent != root) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

uint8_t detect_offline_kit(const std::function<std::vector<std::string>()>& find_offline_kits,
                           const std::function<std::vector<std::string>(const fs::path&)>& missing_engine_entries) {
  if (!find_offline_kits || !missing_engine_entries) return 1;
  for (const std::string& folder : find_offline_kits()) {
    if (missing_engine_entries(folder).empty()) return 2;
  }
  return 1;
}

}  // namespace qv
