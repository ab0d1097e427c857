// File-system calls here are direct: it is a file-system helper (every caller hands it a path the check
// sees at the call).
// No-replace renames and folder flushes on Linux.
#include "qv-base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when leaving scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// True when the file system refuses the no-replace rename itself, not the move.
bool no_replace_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Flushes the target's folder (its failure is the caller's) and the source's
// when it is another one (best effort: the name is already safe where it went).
int fsync_folders(const fs::path& from, const fs::path& to) {
  if (const int err = fsync_folder(to.parent_path()); err != 0) return err;
  if (from.parent_path() != to.parent_path()) (void)fsync_folder(from.parent_path());
  return 0;
}

bool is_folder_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int fsync_folder(const fs::path& dir) {
  Fd fd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return errno;
  if (::fsync(fd.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (!no_replace_refused(err)) return err;
    if (auto r = rename_no_replace_fallback(from, to); !r) return r.error().value();
    return 0;
  }
  return fsync_folders(from, to);
}

std::expected<void, std::error_code> rename_no_replace_fallback(const fs::path& from, const fs::path& to) {
  const auto sys = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  if (is_folder_no_follow(from)) {
    // A folder replaces only an empty folder, so the name is taken by a new
    // empty one first: mkdir fails on any existing name, and the rename then
    // replaces only what this call made.
    if (::mkdir(to.c_str(), 0700) != 0) return sys(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      ::rmdir(to.c_str());
      return sys(err);
    }
  } else if (::link(from.c_str(), to.c_str()) == 0) {
    // A hard link fails when the name exists, so it never replaces; the source
    // name goes only once the new one is there.
    if (::unlink(from.c_str()) != 0) {
      const int err = errno;
      ::unlink(to.c_str());
      return sys(err);
    }
  } else {
    const int err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS) return sys(err);
    // Without hard links (FAT, say): the name is taken by an exclusive create
    // first, so the rename over it replaces only what this call made.
    Fd hold{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (hold.fd < 0) return sys(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int rename_err = errno;
      ::unlink(to.c_str());
      return sys(rename_err);
    }
  }
  if (const int err = fsync_folders(from, to); err != 0) return sys(err);
  return {};
}

}  // namespace qv
