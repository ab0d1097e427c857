/*
 * Starts child processes on pipes and ends them again, and looks for a complete offline kit. Both
 * spawn_piped forms hand back the parent's pipe ends with a shared ChildProcess; the simpler one
 * uses posix_spawn, the other forks so that it can set up folder, signals, niceness and
 * confinement before exec. shutdown_engine_process later writes to the child's input and polls
 * under the child's mutex. The recorded wait_status marks a child as reaped, and the helpers check
 * it before touching the pid again.
 */
#include "qv-core/platform/platform_release.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qv-base/json.h"
#include "qv-core/core/helpers.h"
#include "qv-core/platform/platform_confine.h"

extern char** environ;

namespace qv {
namespace fs = std::filesystem;
namespace {

std::string shutdown_line() {
  JsonText t;
  t.begin_object().field("id", Json("bye")).field("method", Json("shutdown")).field("params", Json::object());
  t.end_object();
  return t.take() + "\n";
}

}  // namespace

// A child already reaped or never started counts as ended, so callers do not wait for it.
bool child_exited_locked(ChildProcess& child) {
  if (child.wait_status) return true;
  if (child.pid <= 0) return true;
  int status = 0;
  // WNOHANG makes this a poll: 0 means still running, and the child's own pid means it has just
  // been reaped.
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.wait_status = status;
    return true;
  }
  return false;
}

void kill_and_reap_locked(ChildProcess& child) {
  // Once a child is reaped the system may give its pid to another process, so no signal is sent
  // after that.
  if (child.wait_status || child.pid <= 0) return;
  kill(child.pid, SIGKILL);
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait; without the retry the child would stay unreaped.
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
  // The pointers refer to the caller's strings, which must stay alive until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here; a copy of out[1] kept open would stop the reader from seeing
  // end of file when the child exits.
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

std::expected<PipedChild, int> spawn_piped(const PipedSpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(EINVAL);
  // Everything the child touches is prepared before the fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = o.cwd.string();
  int in[2], out[2], err[2], status[2];
  int* pipes[] = {in, out, err, status};
  int made = 0;
  // When a pipe fails, made holds the number already open, so just those are closed: a failure on
  // the third leaves made at 2.
  for (; made < 4; ++made) {
    if (pipe2(pipes[made], O_CLOEXEC) != 0) break;
  }
  if (made < 4) {
    int e = errno;
    for (int i = 0; i < made; ++i) {
      close(pipes[i][0]);
      close(pipes[i][1]);
    }
    return std::unexpected(e);
  }
  const int ruleset_fd = o.confine ? confinement_ruleset_fd(*o.confine) : -1;
  pid_t pid = fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      ssize_t w = write(status[1], &e, sizeof e);
      (void)w;
      _exit(127);
    };
    // Kept above the numbers the pipes are moved to below.
    const int ruleset = ruleset_fd >= 0 ? fcntl(ruleset_fd, F_DUPFD_CLOEXEC, 10) : -1;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets handlers by itself but keeps ignored signals ignored, so each is set to default.
    // The refusals for SIGKILL and SIGSTOP do not matter.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) fail(errno);
    // The status pipe's write end must survive until exec; everything else above 2 goes.
    if (status[1] != 3) {
      // Descriptor 3 may hold one of the other pipes, but the ends the child needs are already
      // copied to 0, 1 and 2.
      if (dup2(status[1], 3) < 0) fail(errno);
      status[1] = 3;
    }
    // dup2 clears close-on-exec on the copy. Without the flag the pipe would outlive exec and the
    // parent's read would not see its end.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    if (ruleset >= 0 && dup3(ruleset, 4, O_CLOEXEC) < 0) fail(errno);
    // Closes from 5 when the ruleset occupies 4, otherwise from 4. Descriptors 3 and 4 close on
    // exec.
    syscall(SYS_close_range, ruleset >= 0 ? 5u : 4u, ~0u, 0u);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) fail(errno);
    if (o.nice_increment != 0) {
      // nice returns the new niceness, and -1 is a valid one (-5 raised by 4), so only errno tells
      // a failure.
      errno = 0;
      if (nice(o.nice_increment) == -1 && errno != 0) fail(errno);
    }
    if (o.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    if (o.confine) {
      // The report goes first on the status pipe, below zero so that it is
      // never taken for an errno; an errno after it is a failed start.
      const int report = -1 - apply_confinement(*o.confine, ruleset >= 0 ? 4 : -1);
      ssize_t w = write(3, &report, sizeof report);
      (void)w;
    }
    execve(args[0], args.data(), envp.data());
    fail(errno);
  }
  const int fork_errno = errno;
  // The parent must drop its copy of status[1] before reading, or the read below would wait
  // forever after a successful exec.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(status[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    close(status[0]);
    return std::unexpected(fork_errno);
  }
  int report = 0;
  int child_errno = 0;
  ssize_t n;
  do n = read(status[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  // A negative number is the confinement report: 3 travels as -4 and comes back as -1 - (-4) = 3.
  // A second read then looks for an errno or the end of the pipe.
  if (n == static_cast<ssize_t>(sizeof child_errno) && child_errno < 0) {
    report = -1 - child_errno;
    child_errno = 0;
    do n = read(status[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
  }
  close(status[0]);
  // A full number here is the errno of a failed step, while end of file means exec succeeded. The
  // failed child is reaped so that no zombie remains.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return std::unexpected(child_errno);
  }
  PipedChild c;
  c.process = std::make_shared<ChildProcess>();
  c.process->pid = pid;
  c.stdin_fd = in[1];
  c.stdout_fd = out[0];
  c.stderr_fd = err[0];
  c.confinement = report;
  return c;
}

void shutdown_engine_process(int stdin_fd, ChildProcess& child) {
  (void)write_all_fd(stdin_fd, shutdown_line());  // an engine already gone is stopped below
  // Held through the whole grace period, so other users of this child may wait about 800 ms.
  std::lock_guard lk(child.mu);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A child that ends during the last sleep still goes this way and is reaped there.
    if (std::chrono::steady_clock::now() - start >= kEngineShutdownGrace) {
      kill_and_reap_locked(child);
      return;
    }
    if (child_exited_locked(child)) return;
    std::this_thread::sleep_for(kEngineShutdownPoll);
  }
}

uint8_t detect_offline_kit(const std::function<std::vector<std::string>()>& find_offline_kits,
                           const std::function<std::vector<std::string>(const fs::path&)>& missing_engine_entries) {
  if (!find_offline_kits || !missing_engine_entries) return 1;
  // Stops at the first complete folder; later ones are not checked.
  for (const std::string& folder : find_offline_kits()) {
    if (missing_engine_entries(folder).empty()) return 2;
  }
  return 1;
}

}  // namespace qv
