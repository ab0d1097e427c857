// The C library's path calls, defined in the test build's programs so that
// every caller (our code, the standard library's filesystem and streams) goes
// through the guard first. Each forwards to the next definition (the
// sanitizer's interceptor, then the C library) found through dlsym. No system
// header that declares these functions is included: the definitions stand on
// their own, with the types they take left opaque.
#include <dlfcn.h>

#include <cstdarg>

namespace qv::drive_guard {
// Repeated by hand because drive_guard.h brings in <filesystem>. The parameter types must stay the
// same as there, or the program does not link. The header's default for dirfd does not carry over,
// so each call below passes one.
void check(const char* call, const char* path, int dirfd) noexcept;
void check_link(const char* call, const char* path, int dirfd) noexcept;
}

namespace {

constexpr int kFdCwd = -100;  // AT_FDCWD
constexpr int kNoFollow = 0x100;  // AT_SYMLINK_NOFOLLOW
constexpr int kRemoveDir = 0x200;  // AT_REMOVEDIR
// O_CREAT and O_TMPFILE's own bit (the same on x86-64 and AArch64): the calls
// that take a mode.
constexpr int kCreate = 0100;
constexpr int kTmpFile = 020000000;

// F has to be the exact C signature of the named function: the cast from dlsym's void* checks
// nothing, and a wrong type would pass arguments wrongly without an error from the compiler.
template <class F>
F next(const char* name) {
  // RTLD_NEXT starts the search after the object this code is linked into. Calling the function by
  // its plain name instead would land in the definition below again and never end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// O_TMPFILE in the system headers also carries O_DIRECTORY. Only its own bit is tested, so a plain
// folder open, such as fsync_folder's O_RDONLY | O_DIRECTORY | O_CLOEXEC, is not taken for one
// that passes a mode.
bool takes_mode(int flags) { return (flags & kCreate) != 0 || (flags & kTmpFile) == kTmpFile; }

}  // namespace

// These macros read a parameter that must be called path in the function around them. check comes
// back only when the call is allowed, so whatever follows runs for permitted paths alone.
#define QV_GUARD(name) ::qv::drive_guard::check(#name, path, kFdCwd)
#define QV_GUARD_LINK(name) ::qv::drive_guard::check_link(#name, path, kFdCwd)
#define QV_GUARD_AT(name, fd) ::qv::drive_guard::check(#name, path, fd)
// Stops at `real` so that the argument list written after the macro completes the call. The lookup
// runs once per function, on its first call, even when threads race for it. Nothing runs after the
// real call, which leaves its errno intact for the caller.
#define QV_NEXT(name, type)                      \
  static const auto real = next<type>(#name); \
  return real

extern "C" {

// One path, then other arguments of any kind.
#define QV_PATH_CALL(ret, name, params, args, type) \
  ret name params {                                \
    QV_GUARD(name);                                \
    QV_NEXT(name, type) args;                      \
  }

// Expands to a stat that calls check("stat", path, -100), looks the real one up once and returns
// real(path, buf). The buffer can stay a void* because it is only handed on; its layout is never
// needed here.
QV_PATH_CALL(int, stat, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
// Calls that do not follow a link in the last component.
#define QV_LINK_CALL(ret, name, params, args, type) \
  ret name params {                                \
    QV_GUARD_LINK(name);                           \
    QV_NEXT(name, type) args;                      \
  }

QV_LINK_CALL(int, lstat, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(int, stat64, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_LINK_CALL(int, lstat64, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(int, statvfs, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(int, statvfs64, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(int, statfs, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(int, statfs64, (const char* path, void* buf), (path, buf), int (*)(const char*, void*))
QV_PATH_CALL(void*, fopen, (const char* path, const char* mode), (path, mode), void* (*)(const char*, const char*))
QV_PATH_CALL(void*, fopen64, (const char* path, const char* mode), (path, mode), void* (*)(const char*, const char*))
QV_PATH_CALL(void*, opendir, (const char* path), (path), void* (*)(const char*))
QV_LINK_CALL(int, unlink, (const char* path), (path), int (*)(const char*))
QV_PATH_CALL(int, rmdir, (const char* path), (path), int (*)(const char*))
QV_PATH_CALL(int, mkdir, (const char* path, unsigned mode), (path, mode), int (*)(const char*, unsigned))
QV_PATH_CALL(int, chmod, (const char* path, unsigned mode), (path, mode), int (*)(const char*, unsigned))
QV_PATH_CALL(int, access, (const char* path, int mode), (path, mode), int (*)(const char*, int))
QV_PATH_CALL(int, truncate, (const char* path, long size), (path, size), int (*)(const char*, long))
QV_PATH_CALL(char*, realpath, (const char* path, char* out), (path, out), char* (*)(const char*, char*))
QV_PATH_CALL(char*, canonicalize_file_name, (const char* path), (path), char* (*)(const char*))
QV_LINK_CALL(long, readlink, (const char* path, char* buf, unsigned long n), (path, buf, n),
             long (*)(const char*, char*, unsigned long))
QV_PATH_CALL(int, creat, (const char* path, unsigned mode), (path, mode), int (*)(const char*, unsigned))

int inotify_add_watch(int fd, const char* path, unsigned mask) {
  QV_GUARD(inotify_add_watch);
  QV_NEXT(inotify_add_watch, int (*)(int, const char*, unsigned))(fd, path, mask);
}

// One directory and a path below it.
#define QV_AT_CALL(ret, name, params, args, type) \
  ret name params {                              \
    QV_GUARD_AT(name, dirfd);                    \
    QV_NEXT(name, type) args;                    \
  }

// One directory, a path below it and flags that may ask not to follow a link.
#define QV_AT_FLAGS_CALL(ret, name, params, args, type, nofollow) \
  ret name params {                                              \
    if (nofollow)                                                \
      ::qv::drive_guard::check_link(#name, path, dirfd);         \
    else                                                         \
      QV_GUARD_AT(name, dirfd);                                  \
    QV_NEXT(name, type) args;                                    \
  }

// The last argument is the no-follow test, written over the wrapper's own parameters: flags of
// 0x100 go to check_link, flags of 0 to check. For unlinkat the test is true when 0x200 is absent,
// since removing a name acts on the link itself. readlinkat has no flags and passes a plain true.
QV_AT_FLAGS_CALL(int, fstatat, (int dirfd, const char* path, void* buf, int flags), (dirfd, path, buf, flags),
                 int (*)(int, const char*, void*, int), (flags & kNoFollow) != 0)
QV_AT_FLAGS_CALL(int, fstatat64, (int dirfd, const char* path, void* buf, int flags), (dirfd, path, buf, flags),
                 int (*)(int, const char*, void*, int), (flags & kNoFollow) != 0)
QV_AT_FLAGS_CALL(int, statx, (int dirfd, const char* path, int flags, unsigned mask, void* buf),
                 (dirfd, path, flags, mask, buf), int (*)(int, const char*, int, unsigned, void*),
                 (flags & kNoFollow) != 0)
QV_AT_FLAGS_CALL(int, unlinkat, (int dirfd, const char* path, int flags), (dirfd, path, flags),
                 int (*)(int, const char*, int), (flags & kRemoveDir) == 0)
QV_AT_CALL(int, mkdirat, (int dirfd, const char* path, unsigned mode), (dirfd, path, mode),
           int (*)(int, const char*, unsigned))
QV_AT_CALL(int, faccessat, (int dirfd, const char* path, int mode, int flags), (dirfd, path, mode, flags),
           int (*)(int, const char*, int, int))
QV_AT_FLAGS_CALL(long, readlinkat, (int dirfd, const char* path, char* buf, unsigned long n), (dirfd, path, buf, n),
                 long (*)(int, const char*, char*, unsigned long), true)
QV_AT_CALL(int, utimensat, (int dirfd, const char* path, const void* times, int flags), (dirfd, path, times, flags),
           int (*)(int, const char*, const void*, int))

// Two paths: both judged.
int rename(const char* from, const char* to) {
  ::qv::drive_guard::check("rename", from, kFdCwd);
  ::qv::drive_guard::check("rename", to, kFdCwd);
  // Reached only once both names have passed, so a move from an allowed drive to a forbidden one
  // is stopped by the second check.
  QV_NEXT(rename, int (*)(const char*, const char*))(from, to);
}
// Each name is judged from its own folder descriptor, from with fromfd and to with tofd; a
// relative name would otherwise be judged against the wrong folder.
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  ::qv::drive_guard::check("renameat", from, fromfd);
  ::qv::drive_guard::check("renameat", to, tofd);
  QV_NEXT(renameat, int (*)(int, const char*, int, const char*))(fromfd, from, tofd, to);
}
// rename_no_replace comes through here with -100 for both folders. The flags play no part in the
// judgement and are handed on as given, so RENAME_NOREPLACE still reaches the kernel.
int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  ::qv::drive_guard::check("renameat2", from, fromfd);
  ::qv::drive_guard::check("renameat2", to, tofd);
  QV_NEXT(renameat2, int (*)(int, const char*, int, const char*, unsigned))(fromfd, from, tofd, to, flags);
}
int link(const char* from, const char* to) {
  ::qv::drive_guard::check("link", from, kFdCwd);
  ::qv::drive_guard::check("link", to, kFdCwd);
  // The errno of a failed link steers rename_no_replace_fallback: EPERM sends it on to the
  // exclusive create, EEXIST ends it. Nothing that could change errno may follow this call.
  QV_NEXT(link, int (*)(const char*, const char*))(from, to);
}

// The opens, whose mode is there only when a file may be made.
#define QV_OPEN(name)                                                       \
  int name(const char* path, int flags, ...) {                              \
    unsigned mode = 0;                                                      \
    if (takes_mode(flags)) {                                                \
      va_list ap;                                                           \
      va_start(ap, flags);                                                  \
      mode = va_arg(ap, unsigned);                                          \
      va_end(ap);                                                           \
    }                                                                       \
    QV_GUARD(name);                                                         \
    QV_NEXT(name, int (*)(const char*, int, ...))(path, flags, mode);       \
  }
// va_arg runs only when takes_mode says so, because reading an argument the caller never passed is
// undefined. An open for reading forwards mode 0, which the real call ignores; one with O_CREAT
// and 0600 forwards 0600. The type given to next stays variadic to match the real function's
// calling convention.
#define QV_OPENAT(name)                                                         \
  int name(int dirfd, const char* path, int flags, ...) {                       \
    unsigned mode = 0;                                                          \
    if (takes_mode(flags)) {                                                    \
      va_list ap;                                                               \
      va_start(ap, flags);                                                      \
      mode = va_arg(ap, unsigned);                                              \
      va_end(ap);                                                               \
    }                                                                           \
    QV_GUARD_AT(name, dirfd);                                                   \
    QV_NEXT(name, int (*)(int, const char*, int, ...))(dirfd, path, flags, mode); \
  }
// open and open64 are separate symbols, so a guard on one would miss callers linked against the
// other. The check is given the name that was really called.
QV_OPEN(open)
QV_OPEN(open64)
QV_OPENAT(openat)
QV_OPENAT(openat64)

}  // extern "C"
