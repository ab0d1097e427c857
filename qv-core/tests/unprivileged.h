// Test support: runs a check in a child process that file modes bind. The
// tests may run as root, whom modes do not stop; the child then hands the
// scratch tree to an ordinary user and becomes that user, so a check of what an
// unreadable file does runs for real instead of being skipped.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace qv::testing {

// The ordinary user a root test run drops to.
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `check` (returning true when it held) in a child; answers the child's
// exit status: 0 held, 1 failed, 3 the privileges could not be dropped, 128+n
// a signal.
template <class F>
int run_unprivileged(const std::filesystem::path& tree, F&& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    if (::geteuid() == 0) {
      std::error_code ec;
      (void)::lchown(tree.c_str(), kUnprivilegedId, kUnprivilegedId);
      for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
      }
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(3);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qv::testing
