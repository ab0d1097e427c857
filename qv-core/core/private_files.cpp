// File-system calls here are direct: it touches only the data folder (the library's own files).
// Tightening the data folder's permissions (see private_files.h).
#include "qv-core/core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kOpenBits = S_IRWXG | S_IRWXO;

// Drops the group's and others' bits of the entry itself (never a link's
// target); true when it changed anything. The entry is reached through an
// O_PATH handle: closing an ordinary descriptor of a file drops every POSIX
// lock this process holds on it, and the library's own connection keeps its
// locks on library.db and its -shm file, which another process would then
// take as unused and reset under the running program.
bool tighten_one(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = false;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & kOpenBits) != 0) {
    const mode_t want = st.st_mode & 07777 & ~kOpenBits;
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    // Without /proc the path itself serves; it was just found to be no link.
    changed = ::chmod(handle.c_str(), want) == 0 || (errno == ENOENT && ::chmod(p.c_str(), want) == 0);
  }
  ::close(fd);
  return changed;
}

}  // namespace

bool create_private_folders(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return false;
  if (fs::is_directory(dir, ec)) return true;
  ec.clear();
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_private_folders(parent, ec)) return false;
  if (::mkdir(dir.c_str(), kPrivateFolderMode) == 0) return true;
  const int err = errno;
  // Made meanwhile by another thread or process: a folder is all that is asked.
  if (err == EEXIST && fs::is_directory(dir, ec)) return true;
  ec = std::error_code(err, std::generic_category());
  return false;
}

bool prepare_data_subfolder(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // One level only: the data folder itself is made by the start.
    if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    ec = std::error_code(ELOOP, std::generic_category());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ec = std::error_code(ENOTDIR, std::generic_category());
    return false;
  }
  return true;
}

bool tighten_data_folder_itself(const fs::path& data_dir) { return tighten_one(data_dir); }

size_t tighten_data_folder(const fs::path& data_dir) {
  size_t changed = tighten_one(data_dir) ? 1 : 0;
  std::error_code ec;
  // The iterator does not descend into linked folders; a linked entry is skipped.
  for (fs::recursive_directory_iterator it(data_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_symlink(e2)) continue;
    if (tighten_one(it->path())) ++changed;
  }
  return changed;
}

}  // namespace qv
