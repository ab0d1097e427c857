// File-system calls here are direct: it touches only the data folder (the copy is written into ocr-copy/;
// the file on another drive is read inside the gate).
#include "qv-core/engine/drive_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "qv-core/core/private_files.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// The original as the looks share it: a look left stuck keeps it alive
// (and its descriptor open) until the look ends.
struct Original {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(kDriveCopyBlock);
  ~Original() {
    if (fd >= 0) ::close(fd);
  }
};

// What one look found: a count of bytes (or the file's size), or an errno.
struct Got {
  int64_t n = 0;
  int error = 0;
  bool regular = true;
};

bool write_all(int fd, const char* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    const ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

DriveCopy copy_from_drive(const fs::path& from, const fs::path& to, std::optional<uint64_t> bytes,
                          const std::function<void(uint64_t)>& progress) {
  const std::string mount = mount_point_of(from);
  auto src = std::make_shared<Original>();
  const auto opened = look_at_mount<Got>(mount, [src, path = from.string()] {
    Got g;
    src->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src->fd < 0) return Got{0, errno, true};
    struct stat st {};
    if (::fstat(src->fd, &st) != 0) return Got{0, errno, true};
    g.regular = S_ISREG(st.st_mode);
    g.n = static_cast<int64_t>(st.st_size);
    return g;
  });
  if (!opened) return {DriveCopy::Status::NotAnswering, 0};
  if (opened->error != 0) return {DriveCopy::Status::ReadFailed, opened->error};
  if (!opened->regular) return {DriveCopy::Status::ReadFailed, EISDIR};
  if (bytes && static_cast<uint64_t>(opened->n) != *bytes) return {DriveCopy::Status::WrongSize, 0};

  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (out < 0) return {DriveCopy::Status::WriteFailed, errno};
  DriveCopy result{DriveCopy::Status::Copied, 0};
  uint64_t copied = 0;
  for (;;) {
    const auto read = look_at_mount<Got>(mount, [src] {
      for (;;) {
        const ssize_t n = ::read(src->fd, src->buf.data(), src->buf.size());
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? Got{0, errno, true} : Got{n, 0, true};
      }
    });
    if (!read) {
      result = {DriveCopy::Status::NotAnswering, 0};
      break;
    }
    if (read->error != 0) {
      result = {DriveCopy::Status::ReadFailed, read->error};
      break;
    }
    if (read->n == 0) break;
    // The look that read this block has ended: the buffer is the caller's until the next one.
    if (!write_all(out, src->buf.data(), static_cast<size_t>(read->n))) {
      result = {DriveCopy::Status::WriteFailed, errno ? errno : EIO};
      break;
    }
    copied += static_cast<uint64_t>(read->n);
    if (bytes && copied > *bytes) {
      result = {DriveCopy::Status::WrongSize, 0};
      break;
    }
    if (progress) progress(static_cast<uint64_t>(read->n));
  }
  if (result.status == DriveCopy::Status::Copied && bytes && copied != *bytes) result = {DriveCopy::Status::WrongSize, 0};
  if (result.status == DriveCopy::Status::Copied && ::fsync(out) != 0) result = {DriveCopy::Status::WriteFailed, errno};
  if (::close(out) != 0 && result.status == DriveCopy::Status::Copied) result = {DriveCopy::Status::WriteFailed, errno};
  if (result.status != DriveCopy::Status::Copied) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return result;
}

}  // namespace qv
