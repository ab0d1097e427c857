// The test build's guard against touching another drive from a thread that
// must not wait on one. Threads that hold what other work needs (the library
// lock, a command or pool thread, the status broadcaster, the start's main
// thread, the live watcher, the workers) mark themselves for as long as they do; in the test build
// (QV_DRIVE_GUARD), every file-system call such a thread makes on a path
// outside the data folder's drive, the program's own drive and the kernel's
// own file systems stops the process at once with the call, the path and the
// thread's stack. Work handed to the drive gate runs on threads of its own,
// which are never marked. The release build has no guard: every mark is an
// empty inline call.
#pragma once

#include <filesystem>
#include <string>

namespace qv::drive_guard {

enum class Role : unsigned {
  LibraryLock = 1u << 0,
  PoolThread = 1u << 1,
  Broadcaster = 1u << 2,
  StartMain = 1u << 3,
  LiveWatcher = 1u << 4,
  Worker = 1u << 5,
};

#ifdef QV_DRIVE_GUARD
// The drive every marked thread may touch: the data folder's.
void set_data_folder(const std::filesystem::path& data_folder);
void enter(Role role) noexcept;
void leave(Role role) noexcept;
// Work written inline on a marked thread that a caller has bounded by other
// means (a gate running its work in place) marks itself with this.
void enter_gate() noexcept;
void leave_gate() noexcept;
// Whether the check is on for `path` on this thread now: for the interposed
// calls and the guard's own test.
bool forbidden(const char* path, int dirfd, bool follow_last = true) noexcept;
// Stops the process with the call, the path and the stack when forbidden.
void check(const char* call, const char* path, int dirfd = -100) noexcept;
// The same for a call that does not follow a link in the last component
// (lstat, readlink, unlink): the link itself is judged, not where it leads.
void check_link(const char* call, const char* path, int dirfd = -100) noexcept;
void check_call(const char* call, const char* path, int dirfd, bool follow_last) noexcept;
// The guard's own test: judges by this mount table instead of the process's.
void set_mount_table_for_test(std::string table);
#else
inline void set_data_folder(const std::filesystem::path&) {}
inline void enter(Role) noexcept {}
inline void leave(Role) noexcept {}
inline void enter_gate() noexcept {}
inline void leave_gate() noexcept {}
#endif

// Marks this thread with `role` for the scope.
class Marked {
 public:
  explicit Marked(Role role) noexcept : role_(role) { enter(role_); }
  ~Marked() { leave(role_); }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;

 private:
  Role role_;
};

// A held mark that follows a lock which may be let go, taken again or moved
// (the library lock). Counts per thread, so nested holders are kept apart.
class HeldMark {
 public:
  HeldMark(Role role, bool held) noexcept : role_(role), held_(held) {
    if (held_) enter(role_);
  }
  HeldMark(HeldMark&& o) noexcept : role_(o.role_), held_(o.held_) { o.held_ = false; }
  HeldMark& operator=(HeldMark&&) = delete;
  ~HeldMark() { release(); }
  void release() noexcept {
    if (held_) leave(role_);
    held_ = false;
  }
  void take() noexcept {
    if (!held_) enter(role_);
    held_ = true;
  }

 private:
  Role role_;
  bool held_;
};

}  // namespace qv::drive_guard
