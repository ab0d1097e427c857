// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/core/utf16_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "qv-base/utf8.h"

namespace qv {
namespace fs = std::filesystem;

// The whole text is converted in memory before the file is opened, so an existing file is
// truncated only once its new content is ready.
std::expected<void, std::error_code> write_utf16_text_file(const std::string& text, const fs::path& path) {
  // The byte order mark for little-endian UTF-16; an empty text still writes these two bytes.
  std::string out = "\xFF\xFE";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_next(text, pos);
    auto put = [&out](uint16_t u) {
      out += static_cast<char>(u & 0xff);
      out += static_cast<char>(u >> 8);
    };
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    // One write may take only part of the bytes.
    done += static_cast<size_t>(n);
  }
  close(fd);
  return {};
}

}  // namespace qv
