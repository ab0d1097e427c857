// The guard reads only the mount table and /proc/self, through the system
// calls themselves, and never the path it judges.
#include "qv-base/drive_guard.h"

#ifdef QV_DRIVE_GUARD

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace qv::drive_guard {
namespace {

struct ThreadMarks {
  std::array<unsigned, 6> roles{};
  unsigned gate = 0;
  bool judging = false;
};
thread_local ThreadMarks tl;

size_t role_index(Role r) {
  switch (r) {
    case Role::LibraryLock: return 0;
    case Role::PoolThread: return 1;
    case Role::Broadcaster: return 2;
    case Role::StartMain: return 3;
    case Role::LiveWatcher: return 4;
    case Role::Worker: return 5;
  }
  return 0;
}
constexpr std::array<const char*, 6> kRoleNames{"the library lock", "a command or pool thread", "the broadcaster",
                                                 "the start's main thread", "the live watcher", "a worker"};

std::mutex g_mu;
std::string g_data_folder;
std::string g_mount_table_for_test;
bool g_mount_table_set = false;

// A file read whole through the system call itself: the guard's own reads are
// never judged, and never reach the sanitizer's interceptors.
std::string read_whole(const char* path) {
  std::string out;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_read, fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::syscall(SYS_close, fd);
  return out;
}

std::string link_target(const char* path) {
  char buf[4096];
  const long n = ::syscall(SYS_readlinkat, AT_FDCWD, path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// `path` made absolute and cut of "." and ".." by its text alone.
std::string absolute_text(const char* path, int dirfd) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char buf[4096];
      if (::syscall(SYS_getcwd, buf, sizeof buf) > 0) base = buf;
    } else {
      base = link_target(("/proc/self/fd/" + std::to_string(dirfd)).c_str());
    }
    p = base + "/" + p;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) (out += '/') += part;
  return out.empty() ? "/" : out;
}

struct Mount {
  std::string point, type;
};

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Mount> parse_mounts(std::string_view table) {
  std::vector<Mount> mounts;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    std::vector<std::string_view> f;
    size_t at = 0;
    while (at < line.size()) {
      const size_t sp = line.find(' ', at);
      f.push_back(line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) continue;
    mounts.push_back({unescape(f[4]), std::string(f[dash + 1])});
  }
  return mounts;
}

// The mount holding `abs` by the path's text: the longest mount point it is
// under, the last mounted where two share a point.
const Mount* mount_of(const std::vector<Mount>& mounts, const std::string& abs) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    const bool under = m.point == "/" || abs == m.point || (abs.size() > m.point.size() &&
                                                            abs.compare(0, m.point.size(), m.point) == 0 &&
                                                            abs[m.point.size()] == '/');
    if (under && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  return best;
}

bool kernel_own(std::string_view type);

// The mount that really holds `abs`: links are followed component by
// component while the components are on a drive that cannot hang (the data
// folder's or the kernel's own), so a link in the home folder to a share is
// judged by the share. A component on any other drive is never read.
// With `follow_last` false the last component is taken as it stands (a call
// that does not follow it, lstat or readlink, reads the link itself, which
// lies in its folder's drive), though a mount there is still that mount's.
const Mount* drive_of(const std::vector<Mount>& mounts, std::string abs, const std::string& data, bool read_links,
                      bool follow_last = true) {
  const Mount* data_m = data.empty() ? nullptr : mount_of(mounts, absolute_text(data.c_str(), AT_FDCWD));
  for (int hops = 0; read_links && hops < 40; ++hops) {
    bool followed = false;
    size_t at = 1;
    while (at <= abs.size()) {
      const size_t end = std::min(abs.find('/', at), abs.size());
      if (end == abs.size() && !follow_last) break;
      const std::string prefix = abs.substr(0, end);
      const Mount* m = mount_of(mounts, prefix);
      if (!m || !(kernel_own(m->type) || (data_m && data_m->point == m->point))) break;
      const std::string target = link_target(prefix.c_str());
      if (!target.empty()) {
        const std::string base = target[0] == '/' ? target : prefix.substr(0, prefix.rfind('/')) + "/" + target;
        abs = absolute_text((base + abs.substr(end)).c_str(), AT_FDCWD);
        followed = true;
        break;
      }
      at = end + 1;
    }
    if (!followed) break;
  }
  return mount_of(mounts, abs);
}

// File systems the kernel keeps in memory: they cannot hang.
bool kernel_own(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"proc",     "sysfs",    "devtmpfs", "devpts",    "tmpfs",
                                                "cgroup",   "cgroup2",  "mqueue",   "securityfs", "pstore",
                                                "bpf",      "debugfs",  "tracefs",  "configfs",  "hugetlbfs",
                                                "fusectl",  "binfmt_misc", "nsfs",  "efivarfs",  "ramfs"};
  for (auto t : kTypes)
    if (type == t) return true;
  return false;
}

void write_err(const std::string& s) { (void)!::write(2, s.data(), s.size()); }

}  // namespace

void set_data_folder(const std::filesystem::path& data_folder) {
  std::lock_guard lk(g_mu);
  g_data_folder = data_folder.string();
}

void set_mount_table_for_test(std::string table) {
  std::lock_guard lk(g_mu);
  g_mount_table_for_test = std::move(table);
  g_mount_table_set = true;
}

void enter(Role role) noexcept { ++tl.roles[role_index(role)]; }
void leave(Role role) noexcept {
  unsigned& n = tl.roles[role_index(role)];
  if (n > 0) --n;
}
void enter_gate() noexcept { ++tl.gate; }
void leave_gate() noexcept {
  if (tl.gate > 0) --tl.gate;
}

// A child forked from a marked thread runs only until it starts its program:
// it judges nothing. Between fork and exec it may take no lock another thread
// of the parent held (the allocator's among them), and a child stuck there
// would keep the parent's open files, and their locks, held.
std::atomic<bool> g_in_forked_child{false};

void note_forked_child() { g_in_forked_child.store(true, std::memory_order_relaxed); }

[[maybe_unused]] const bool g_fork_noted = [] {
  ::pthread_atfork(nullptr, nullptr, note_forked_child);
  return true;
}();

bool forbidden(const char* path, int dirfd, bool follow_last) noexcept {
  if (!path || tl.judging || tl.gate > 0 || g_in_forked_child.load(std::memory_order_relaxed)) return false;
  bool marked = false;
  for (unsigned n : tl.roles) marked = marked || n > 0;
  if (!marked) return false;
  tl.judging = true;
  bool out = false;
  try {
    std::string data, table;
    {
      std::lock_guard lk(g_mu);
      data = g_data_folder;
      if (g_mount_table_set) table = g_mount_table_for_test;
    }
    if (table.empty()) table = read_whole("/proc/self/mountinfo");
    const auto mounts = parse_mounts(table);
    const Mount* m = drive_of(mounts, absolute_text(path, dirfd), data, true, follow_last);
    if (m && !kernel_own(m->type)) {
      const Mount* own = mount_of(mounts, absolute_text(link_target("/proc/self/exe").c_str(), AT_FDCWD));
      const Mount* data_m = data.empty() ? nullptr : mount_of(mounts, absolute_text(data.c_str(), AT_FDCWD));
      out = !(own && own->point == m->point) && !(data_m && data_m->point == m->point);
    }
  } catch (...) {
  }
  tl.judging = false;
  return out;
}

void check(const char* call, const char* path, int dirfd) noexcept { check_call(call, path, dirfd, true); }

void check_link(const char* call, const char* path, int dirfd) noexcept { check_call(call, path, dirfd, false); }

void check_call(const char* call, const char* path, int dirfd, bool follow_last) noexcept {
  if (!forbidden(path, dirfd, follow_last)) return;
  tl.judging = true;
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  std::string held;
  for (size_t i = 0; i < tl.roles.size(); ++i)
    if (tl.roles[i] > 0) held += std::string(held.empty() ? "" : ", ") + kRoleNames[i];
  write_err(std::string("drive guard: ") + call + "(\"" + path + "\") on a drive other than the data folder's, " +
            "outside the drive gate, on thread \"" + name + "\" (" + held + ")\n");
  if (__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  }
  std::abort();
}

}  // namespace qv::drive_guard

#endif
