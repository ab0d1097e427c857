// File-system calls here are direct: it reads only the system's own files: it opens the folders and programs of a
// confinement plan as bare handles (O_PATH), reading nothing in them.
// The confinement of a helper program (see platform_confine.h).
#include "qv-core/platform/platform_confine.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qv-base/landlock_abi.h"
#include "qv-base/seccomp_prologue.h"

namespace qv {

struct PreparedConfinement {
  int ruleset_fd = -1;
  int landlock_abi = 0;
  std::vector<sock_filter> filter;
  std::string uid_map, gid_map;
};

void PreparedConfinementDeleter::operator()(PreparedConfinement* p) const {
  if (p && p->ruleset_fd >= 0) ::close(p->ruleset_fd);
  delete p;
}

namespace {

// The rights a rule on a file (not a folder) may grant.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | landlock::kFsTruncate | landlock::kFsIoctlDev;

bool add_rule(int rs, const std::string& path, uint64_t rights, uint64_t handled) {
  landlock_path_beneath_attr rule{};
  rule.parent_fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (rule.parent_fd < 0) return true;  // a path that is not there needs no rule
  struct stat st{};
  const bool folder = ::fstat(rule.parent_fd, &st) == 0 && S_ISDIR(st.st_mode);
  rule.allowed_access = rights & handled & (folder ? ~0ULL : kFileRights);
  const bool ok = rule.allowed_access == 0 ||
                  ::syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  ::close(rule.parent_fd);
  return ok;
}

int make_ruleset(const ConfinePlan& plan, int& abi_out) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return -1;
  // No rule names a port: no TCP connection and no listening at all.
  size_t size = 0;
  const landlock::RulesetAttr attr = landlock::ruleset_for(abi, size);
  const int rs = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (rs < 0) return -1;
  const uint64_t h = attr.handled_access_fs;
  bool ok = true;
  for (const std::string& p : plan.read)
    ok = ok && add_rule(rs, p, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, h);
  for (const std::string& p : plan.write)
    ok = ok && add_rule(rs, p, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | landlock::kFsTruncate, h);
  for (const std::string& p : plan.execute)
    ok = ok && add_rule(rs, p, LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE, h);
  if (!ok) {
    ::close(rs);
    return -1;
  }
  abi_out = static_cast<int>(abi);
  return rs;
}

#if defined(__x86_64__)

void add(std::vector<sock_filter>& f, sock_filter s) { f.push_back(s); }

// Calls refused with "operation not permitted": tracing and reading other
// processes, mounts and namespaces, kernel keys, programs and modules.
constexpr int kRefused[] = {
    __NR_ptrace,      __NR_process_vm_readv, __NR_process_vm_writev, __NR_mount,       __NR_umount2,
    __NR_pivot_root,  __NR_chroot,           __NR_unshare,           __NR_setns,       __NR_keyctl,
    __NR_add_key,     __NR_request_key,      __NR_bpf,               __NR_perf_event_open, __NR_userfaultfd,
    __NR_kexec_load,  __NR_kexec_file_load,  __NR_init_module,       __NR_finit_module, __NR_delete_module,
    __NR_open_by_handle_at, __NR_name_to_handle_at, __NR_swapon,     __NR_swapoff,     __NR_reboot,
    __NR_acct,        __NR_quotactl,         __NR_fanotify_init,     __NR_kcmp,        __NR_pidfd_getfd,
};

std::vector<sock_filter> build_filter() {
  constexpr uint32_t kPerm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<sock_filter> f;
  seccomp::begin_native_filter(f);
  auto refuse = [&](int nr, int e) {
    add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(e) & SECCOMP_RET_DATA)));
  };
  // No socket of any kind: a pair of connected ones (the pipes to what it
  // starts) is all it needs, and a socket on a path (the desktop's message bus,
  // the program's own) would pass by the network's absence.
  refuse(__NR_socket, EACCES);
  for (int nr : kRefused) refuse(nr, EPERM);
  // io_uring's requests open files and sockets without passing through the
  // calls above; the runtime falls back to plain calls when it is missing.
  refuse(__NR_io_uring_setup, ENOSYS);
  refuse(__NR_io_uring_enter, ENOSYS);
  refuse(__NR_io_uring_register, ENOSYS);
  // clone3 hides its flags in memory the filter cannot read: told it is
  // missing, the C library falls back to clone, whose flags are checked.
  refuse(__NR_clone3, ENOSYS);
  constexpr uint32_t kNewNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC |
                                      CLONE_NEWUTS | CLONE_NEWCGROUP;
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3));
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  add(f, BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNewNamespaces, 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, kPerm));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

#else

std::vector<sock_filter> build_filter() { return {}; }

#endif

bool write_small(const char* path, const std::string& text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

PreparedConfinementPtr prepare_confinement(const ConfinePlan& plan) {
  PreparedConfinementPtr c(new PreparedConfinement);
  c->ruleset_fd = make_ruleset(plan, c->landlock_abi);
  if (c->ruleset_fd < 0) c->landlock_abi = 0;
  c->filter = build_filter();
  c->uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  c->gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  return c;
}

int confinement_ruleset_fd(const PreparedConfinement& c) { return c.ruleset_fd; }

int apply_confinement(const PreparedConfinement& c, int ruleset_fd) noexcept {
  int report = 0;
  // Unprivileged user namespaces may be switched off; the other layers remain.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWIPC) == 0 && write_small("/proc/self/setgroups", "deny") &&
      write_small("/proc/self/uid_map", c.uid_map) && write_small("/proc/self/gid_map", c.gid_map))
    report |= kConfineNamespaces;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) report |= kConfineNoNewPrivs;
  if (ruleset_fd >= 0 && (report & kConfineNoNewPrivs) &&
      ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0)
    report |= c.landlock_abi << kConfineLandlockShift;
  if (ruleset_fd >= 0) ::close(ruleset_fd);
  if (!c.filter.empty() && (report & kConfineNoNewPrivs)) {
    sock_fprog prog{static_cast<unsigned short>(c.filter.size()), const_cast<sock_filter*>(c.filter.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) report |= kConfineSyscallFilter;
  }
  return report;
}

std::string confinement_tokens(int report) {
  std::string out;
  auto put = [&](const std::string& word) { out += (out.empty() ? "" : ",") + word; };
  if (report & kConfineNamespaces) put("namespaces");
  if (report & kConfineNoNewPrivs) put("no_new_privs");
  if (report & kConfineSyscallFilter) put("seccomp");
  if (const int abi = report >> kConfineLandlockShift; abi > 0) put("landlock" + std::to_string(abi));
  return out.empty() ? "none" : out;
}

int probe_confinement(const ConfinePlan& plan) {
  PreparedConfinementPtr c = prepare_confinement(plan);
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = apply_confinement(*c, c->ruleset_fd);
    (void)!::write(report_pipe[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(report_pipe[1]);
  int report = 0;
  if (pid > 0) {
    ssize_t n;
    do n = ::read(report_pipe[0], &report, sizeof report);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof report)) report = 0;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report_pipe[0]);
  return report;
}

}  // namespace qv
