#include "qv-core/jobs/copy_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/jobs/file_digest.h"
#include "qv-parser/parser.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Serialises the choice of a copy's name and its final rename across the process.
std::mutex copy_name_lock;

constexpr size_t kCopyBlock = 1 << 20;

std::string os_error(int e) { return parser::os_error_text(e); }

bool parent_is_folder(const std::string& folder) {
  fs::path p = fs::path(folder).parent_path();
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// The first free name (or one already holding the same bytes) among the name
// itself, "stem (1).ext" ... "stem (999).ext", else "stem-<ms>.ext".
std::pair<fs::path, bool> choose_copy_target_path(const fs::path& folder, const std::string& name,
                                                  const std::string& digest) {
  size_t dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (int i = 0; i <= 999; ++i) {
    fs::path candidate = folder / (i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext);
    struct stat sb;
    if (::lstat(candidate.c_str(), &sb) != 0) return {candidate, false};
    if (auto d = file_digest_hex(candidate.string()); d && *d == digest) return {candidate, true};
  }
  return {folder / (stem + "-" + std::to_string(std::max<int64_t>(0, now_ms())) + ext), false};
}

std::expected<void, std::string> copy_bytes(const std::string& from, const fs::path& to, uint64_t size,
                                            const CopyProgress& progress) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(os_error(e));
  }
  std::vector<char> buf(kCopyBlock);
  uint64_t copied = 0;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err) break;
    copied += static_cast<uint64_t>(n);
    progress(static_cast<uint32_t>(copied * 99 / size));
  }
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) return std::unexpected(os_error(err));
  return {};
}

}  // namespace

Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id) {
  auto row = db_query_row(db, "SELECT kind, target FROM storage_location WHERE id=?1", {location_id},
                          [](DbRow& r) { return CopyTarget{r.text(1), r.text(0)}; });
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(db_error_to_api_error(db_no_row_error()));
  if ((*row)->kind != "local" && (*row)->kind != "removable")
    return std::unexpected(api_error("E_UNSUPPORTED", "err.worker.cloudLater", "云盘放在 2.0 版"));
  return **row;
}

bool copy_target_available(const CopyTarget& target) {
  return target.kind == "local" || parent_is_folder(target.folder);
}

std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress) {
  if (target.kind != "local" && !parent_is_folder(target.folder))
    return std::unexpected("E_NOT_FOUND:存储位置不可用（U 盘没插？）");
  const fs::path folder(target.folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("E_IO:" + os_error(ec.value()));
  struct stat sb;
  if (::lstat(folder.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
    return std::unexpected("E_LINK:存储位置的文件夹变成了快捷连接（符号链接或目录联接），为安全起见不写入");
  auto digest = file_digest_hex(source);
  if (!digest) return std::unexpected("E_IO:" + os_error(errno ? errno : EIO));
  std::string name = utf8_sanitize(fs::path(source).filename().string());
  if (name.empty()) name = "file";
  {
    std::lock_guard lk(copy_name_lock);
    auto [path, same] = choose_copy_target_path(folder, name, *digest);
    if (same) {
      progress(100);
      return path.string();
    }
  }
  const fs::path partial = folder / (name + "." + new_id() + ".qvpart");
  uint64_t size = 1;
  if (::stat(source.c_str(), &sb) == 0 && sb.st_size > 0) size = static_cast<uint64_t>(sb.st_size);
  if (auto r = copy_bytes(source, partial, size, progress); !r) {
    ::unlink(partial.c_str());
    return std::unexpected("E_IO:" + r.error());
  }
  auto written = file_digest_hex(partial.string());
  if (!written) {
    ::unlink(partial.c_str());
    return std::unexpected("E_IO:" + os_error(EIO));
  }
  if (*written != *digest) {
    ::unlink(partial.c_str());
    return std::unexpected("E_CORRUPT:复制后校验不一致");
  }
  std::string final_path;
  {
    std::lock_guard lk(copy_name_lock);
    auto [path, same] = choose_copy_target_path(folder, name, *digest);
    if (same) {
      ::unlink(partial.c_str());
    } else if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      ::unlink(partial.c_str());
      return std::unexpected("E_IO:" + os_error(e));
    }
    final_path = path.string();
  }
  progress(100);
  return final_path;
}

}  // namespace qv
