// File-system calls here are direct: it runs in a process of its own (the reader).
// The reader's confinement (see confine.h). Every layer is optional: a kernel
// without one leaves the others in force, and the report says which.
#include "qv-parser/reader/confine.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-base/landlock_abi.h"
#include "qv-base/seccomp_prologue.h"

namespace qv::parser {
namespace {

bool write_small(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Makes every missing folder of `path` (inside a fresh empty tmpfs).
void make_folders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') (void)::mkdir(path.substr(0, at).c_str(), 0500);
  }
}

bool inside(const std::string& child, const std::string& parent) {
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
}

// How a folder to cover answers: a folder, not one, or not at all.
enum class FolderAnswer { folder, other, none };

// How long a folder to cover may take to say what it is. The credential key's
// folder lies in the home folder, which may be a share that stopped answering.
constexpr int kFolderAnswerMs = 1000;

// Asked in a child, so that a drive that does not answer holds the child and
// not the reader (which must stay single-threaded to take its namespaces). A
// child held by its drive is killed and left; it ends when the drive answers.
FolderAnswer ask_folder(const std::string& path) {
  const pid_t child = ::fork();
  if (child < 0) return FolderAnswer::none;
  if (child == 0) {
    struct stat st{};
    ::_exit(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  int status = 0;
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, kFolderAnswerMs);
    ::close(pidfd);
    ended = ::waitpid(child, &status, WNOHANG) == child;
  } else {
    // A kernel without process descriptors: looked at in short steps.
    for (int waited = 0; waited <= kFolderAnswerMs && !ended; waited += 10) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) ::usleep(10000);
    }
  }
  if (ended) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? FolderAnswer::folder : FolderAnswer::other;
  ::kill(child, SIGKILL);
  return FolderAnswer::none;
}

}  // namespace

void enter_reader_namespaces(ReaderConfinement& c, const std::vector<std::string>& hide,
                             const std::vector<std::string>& show) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Unprivileged user namespaces may be switched off; the other layers remain.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0) return;
  if (!write_small("/proc/self/setgroups", "deny") ||
      !write_small("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_small("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return;
  }
  c.namespaces = true;
  // Slave, not private: drives mounted or let go later still reach the
  // reader, while what it covers below reaches no one else.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
  // The folders shown again are held open before what holds them is covered.
  std::vector<std::pair<std::string, int>> held;
  for (const std::string& s : show) {
    const int fd = ::open(s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) held.emplace_back(s, fd);
  }
  bool all = true;
  for (const std::string& h : hide) {
    if (h.empty() || h[0] != '/') continue;
    const FolderAnswer answer = ask_folder(h);
    if (answer == FolderAnswer::other) continue;
    if (answer == FolderAnswer::none) {
      all = false;
      continue;
    }
    // A folder to show again that is not there yet would stay covered, and
    // its documents unread: what holds it is left uncovered, and said so.
    bool missing = false;
    for (const std::string& s : show) {
      if (!inside(s, h)) continue;
      bool found = false;
      for (const auto& held_one : held) found = found || held_one.first == s;
      missing = missing || !found;
    }
    if (missing) {
      all = false;
      continue;
    }
    if (::mount("none", h.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0500") != 0) {
      all = false;
      continue;
    }
    for (const auto& [path, fd] : held) {
      if (!inside(path, h)) continue;
      make_folders(path);
      const std::string from = "/proc/self/fd/" + std::to_string(fd);
      if (::mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) all = false;
    }
    if (::mount(nullptr, h.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      all = false;
    }
  }
  for (const auto& held_one : held) ::close(held_one.second);
  c.hidden = all && !hide.empty();
}

namespace {

#if defined(__x86_64__)

constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Calls a reader makes once confined: memory, threads, time, reading files,
// the connection to the program, signals to itself.
constexpr int kAllowed[] = {
    __NR_read, __NR_write, __NR_readv, __NR_writev, __NR_pread64, __NR_preadv, __NR_close, __NR_fstat, __NR_stat,
    __NR_lstat, __NR_newfstatat, __NR_statx, __NR_lseek, __NR_mmap, __NR_mprotect, __NR_munmap, __NR_mremap,
    __NR_madvise, __NR_brk, __NR_futex, __NR_set_robust_list, __NR_get_robust_list, __NR_rseq, __NR_rt_sigaction,
    __NR_rt_sigprocmask, __NR_rt_sigreturn, __NR_sigaltstack, __NR_exit, __NR_exit_group, __NR_gettid, __NR_getpid,
    __NR_getppid, __NR_sched_yield, __NR_sched_getaffinity, __NR_getrandom, __NR_clock_gettime,
    __NR_clock_getres, __NR_clock_nanosleep, __NR_nanosleep, __NR_gettimeofday, __NR_time, __NR_poll, __NR_ppoll,
    __NR_getdents64, __NR_readlink, __NR_readlinkat, __NR_access, __NR_faccessat, __NR_faccessat2, __NR_fcntl,
    __NR_getrlimit, __NR_getrusage, __NR_uname, __NR_sysinfo, __NR_getuid, __NR_geteuid, __NR_getgid, __NR_getegid,
    __NR_set_tid_address, __NR_membarrier, __NR_dup, __NR_dup3, __NR_getcwd, __NR_fstatfs, __NR_statfs,
    __NR_times, __NR_restart_syscall, __NR_sched_getparam, __NR_sched_getscheduler, __NR_get_mempolicy,
    __NR_mincore, __NR_shutdown, __NR_pipe, __NR_pipe2, __NR_recvfrom, __NR_sendto, __NR_recvmsg, __NR_sendmsg, __NR_prctl,
};

void add(std::vector<sock_filter>& f, sock_filter s) { f.push_back(s); }

std::vector<sock_filter> build_filter() {
  std::vector<sock_filter> f;
  seccomp::begin_native_filter(f);
  for (int nr : kAllowed) {
    add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  // Files are opened for reading only: no write access, no creation, no truncation.
  constexpr uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  auto open_check = [&](int nr, int flags_arg) {
    add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
    add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * flags_arg)));
    add(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kWriting, 0, 1));
    add(f, BPF_STMT(BPF_RET | BPF_K, kRefuse));
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  };
  open_check(__NR_openat, 2);
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  open_check(__NR_open, 1);
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // A thread, never a process: clone only with CLONE_THREAD; clone3 is told it
  // is missing, so the C library falls back to clone.
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4));
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  add(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(f, BPF_STMT(BPF_RET | BPF_K, kRefuse));
  // Signals to its own threads only (abort, the sanitizers).
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 0, 4));
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(::getpid()), 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  add(f, BPF_STMT(BPF_RET | BPF_K, kRefuse));
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  add(f, BPF_STMT(BPF_RET | BPF_K, kRefuse));
  return f;
}

bool install_filter() {
  std::vector<sock_filter> f = build_filter();
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  // Every thread of the process at once; a later thread inherits it.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

#else

bool install_filter() { return false; }

#endif

int landlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;
  size_t size = 0;
  const landlock::RulesetAttr attr = landlock::ruleset_for(abi, size);
  const int rs = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (rs < 0) return 0;
  // Reading is allowed everywhere the namespaces leave visible: the documents
  // lie in any folder the person chose, and libraries and fonts are read.
  landlock_path_beneath_attr root{};
  root.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  root.parent_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool ok = root.parent_fd >= 0 &&
            ::syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &root, 0) == 0 &&
            ::syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  if (root.parent_fd >= 0) ::close(root.parent_fd);
  ::close(rs);
  return ok ? static_cast<int>(abi) : 0;
}

}  // namespace

void confine_reader(ReaderConfinement& c) {
  c.no_new_privs = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  // Landlock before the filter: its own calls are not on the filter's list.
  c.landlock_abi = landlock();
  c.syscall_filter = c.no_new_privs && install_filter();
}

std::string describe_confinement(const ReaderConfinement& c) {
  std::string out;
  auto put = [&](const char* word) {
    if (!out.empty()) out += ",";
    out += word;
  };
  if (c.namespaces) put("namespaces");
  if (c.hidden) put("hidden");
  if (c.no_new_privs) put("no_new_privs");
  if (c.syscall_filter) put("seccomp");
  if (c.landlock_abi > 0) put(("landlock" + std::to_string(c.landlock_abi)).c_str());
  return out.empty() ? "none" : out;
}

}  // namespace qv::parser
