// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/core/exports_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "qv-core/core/helpers.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Every refusal carries the code E_LOG_EXPORT; the key tells the cases apart.
ApiError dir_error(std::string_view key, std::string text, Json args) {
  return api_error("E_LOG_EXPORT", key, std::move(text), std::move(args));
}

}  // namespace

std::expected<fs::path, ApiError> prepare_exports_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / "exports";
  const std::string shown = dir.string();
  // Takes the error number as an argument, so errno is read before building the strings can change
  // it.
  auto check_failed = [&](int err) {
    std::string e = std::strerror(err);
    return dir_error("err.logs.exportDirCheckFailed", "不能检查日志导出目录 " + shown + "：" + e,
                     Json::object({{"path", shown}, {"e", e}}));
  };
  struct stat st{};
  // lstat looks at the entry itself: stat would follow a link and report its target's type, or
  // ENOENT for a dangling one.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(check_failed(errno));
    // One level only: a missing data folder is not made here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::string e = std::strerror(errno);
      return std::unexpected(dir_error("err.logs.exportDirCreateFailed", "不能创建日志导出目录 " + shown + "：" + e,
                                       Json::object({{"path", shown}, {"e", e}})));
    }
    // Fills `st`, which the failed first look left unset. After EEXIST the entry is another
    // maker's, perhaps a link or a file, so it goes through the same type checks.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(check_failed(errno));
  }
  // A link to a folder fails S_ISDIR too; testing for links first gives it its own message.
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(dir_error("err.logs.exportDirIsLink", "日志导出目录不能是符号链接：" + shown,
                                     Json::object({{"path", shown}})));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        dir_error("err.logs.exportDirNotFolder", "日志导出目录不是文件夹：" + shown, Json::object({{"path", shown}})));
  }
  return dir;
}

}  // namespace qv
