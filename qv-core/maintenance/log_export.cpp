// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/maintenance/log_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qv-core/core/exports_dir.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/core/helpers.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

ApiError bad_request(std::string_view key, std::string text) {
  return api_error("E_BAD_REQUEST", key, std::move(text));
}

ApiError export_error(std::string_view key, std::string text, Json args) {
  return api_error("E_LOG_EXPORT", key, std::move(text), std::move(args));
}

// No arguments, or an object without "level", means "all". {"level":"warn"} gives "warn"; a level
// of another type or spelling is refused, so what comes back is one of exactly three words.
std::expected<std::string, ApiError> read_level(const Json& args) {
  if (args.is_null()) return "all";
  const JsonObject* obj = args.as_object();
  if (!obj) return std::unexpected(bad_request("err.logs.logExportMustBeObject", "logs.export 参数必须是对象"));
  for (const auto& [key, value] : *obj) {
    (void)value;
    // Unknown keys are refused rather than ignored: {"level":"warn","path":"x"} fails although its
    // level is valid.
    if (key != "level") {
      return std::unexpected(bad_request("err.logs.invalidLogExportParameters",
                                         "logs.export 只接受 level 参数，不能指定导出路径或其他参数"));
    }
  }
  const Json* level = args.find("level");
  if (!level) return "all";
  const std::string* s = level->as_string();
  if (!s || (*s != "all" && *s != "warn" && *s != "error"))
    return std::unexpected(bad_request("err.logs.invalidLogLevel", "日志等级必须是 all、warn 或 error"));
  return *s;
}

// The filter is a minimum severity: "warn" keeps warn and error, "error" keeps error alone. Any
// other filter keeps everything, which relies on read_level having refused unknown words.
bool accepts(const std::string& filter, const std::string& level) {
  if (filter == "warn") return level == "warn" || level == "error";
  if (filter == "error") return level == "error";
  return true;
}

std::string level_label(const std::string& level, bool english) {
  if (level == "warn") return english ? "warn (warnings and errors)" : "warn（警告和错误）";
  if (level == "error") return english ? "error (errors only)" : "error（只含错误）";
  return english ? "all (everything)" : "all（全部）";
}

}  // namespace

// Arguments are checked and entries filtered before the folder is prepared, so a bad request
// creates nothing on disk. Then the file is created, the header written, each kept entry written
// on its own line, and the file closed; the result is returned only if all of that succeeded.
std::expected<LogExportResult, ApiError> export_logs(const fs::path& data_dir, const Json& args,
                                                     const std::vector<LogEntry>& entries, bool english,
                                                     int64_t stamp) {
  auto level = read_level(args);
  if (!level) return std::unexpected(level.error());
  // Pointers into `entries`, which must stay unchanged until the export returns.
  std::vector<const LogEntry*> kept;
  for (const auto& e : entries)
    if (accepts(*level, e.level)) kept.push_back(&e);

  auto dir = prepare_exports_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());

  // Keeps a minus sign out of the file name.
  if (stamp < 0) stamp = 0;
  const std::string base = english ? brand_name_en() + " core log_" : std::string("览匣核心日志_");
  int fd = -1;
  fs::path file;
  // Ends at the first name that could be created. With stamp 5000 the names tried end in
  // "5000_000.txt", then "5000_001.txt", up to "5000_999.txt".
  for (int attempt = 0; attempt < kLogExportAttempts && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%03d.txt", attempt);
    file = *dir / (base + std::to_string(stamp) + suffix);
    // Create-new: an existing file (another export in the same millisecond,
    // or anything put there) is never touched.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; a missing permission or a full disk would fail the
    // same way for every suffix.
    if (fd < 0 && errno != EEXIST) {
      std::string e = std::strerror(errno);
      return std::unexpected(export_error("err.logs.exportFileCreateFailed",
                                          "不能创建日志导出文件 " + file.string() + "：" + e,
                                          Json::object({{"path", file.string()}, {"e", e}})));
    }
  }
  // Reached only when every attempt met an existing file. The number is written out in the message
  // and in its argument, so both must change together with kLogExportAttempts.
  if (fd < 0) {
    return std::unexpected(export_error("err.logs.exportFileNameExhausted",
                                        "不能创建日志导出文件：已连续遇到 1000 个同名文件",
                                        Json::object({{"count", Json("1000")}})));
  }
  const std::string shown = file.string();

  const std::string limit = std::to_string(kLogListLimit);
  const std::string scope =
      english ? "core logs kept in memory for this run; at most " + limit + " entries; old log files are not read"
              : "本次运行内存中当前保留的核心日志；最多保留 " + limit + " 条；不读取旧日志文件";
  LogExportResult r;
  r.path = shown;
  r.count = kept.size();
  r.level = *level;
  r.scope = scope;
  // The times are those of the first and last kept entries, not a computed minimum and maximum, so
  // they form a range only when `entries` is in time order. With nothing kept both stay unset and
  // the header shows the "none" text.
  if (!kept.empty()) {
    r.first_at = kept.front()->at;
    r.last_at = kept.back()->at;
  }
  const std::string none = english ? "none" : "无记录";
  const std::string first = r.first_at ? std::to_string(*r.first_at) : none;
  const std::string last = r.last_at ? std::to_string(*r.last_at) : none;
  const std::string count = std::to_string(r.count);
  std::string header;
  if (english) {
    header = "# " + brand_name_en() + " core log export\n# Scope: " + scope + "\n# Filter: " +
             level_label(*level, true) + "\n# Entries: " + count + "\n# Time range (Unix ms): " + first + " to " +
             last +
             "\n# Each line below is the JSON of one real log entry. Logs may contain file paths, error messages and "
             "similar details.\n";
  } else {
    header = "# 览匣核心日志导出\n# 实际范围：" + scope + "\n# 筛选：" + level_label(*level, false) + "\n# 实际记录：" +
             count + " 条\n# 时间范围（Unix 毫秒）：" + first + " 至 " + last +
             "\n# 以下每行是一条真实日志记录的 JSON。日志可能含文件路径、错误信息等内容。\n";
  }
  // A file that fails part way stays, closed, as written; the next export takes a new name.
  auto file_write_failed = [&](int err) {
    // `err` was read from errno by the caller, so closing the file here cannot change the reported
    // reason.
    std::string e = std::strerror(err);
    ::close(fd);
    return export_error("err.logs.logExportFileWriteFailed", "不能写入日志导出文件 " + shown + "：" + e,
                        Json::object({{"path", shown}, {"error", e}}));
  };
  if (!write_all_fd(fd, header)) return std::unexpected(file_write_failed(errno));
  for (const LogEntry* e : kept) {
    if (!write_all_fd(fd, log_export_entry_text(*e))) {
      // Copied before the close, which may overwrite errno. This branch closes the file itself
      // because its message key and argument name differ from those of file_write_failed.
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(export_error("err.logs.logExportWriteFailed", "不能写入日志导出文件 " + shown + "：" + err,
                                          Json::object({{"path", shown}, {"e", err}})));
    }
    if (!write_all_fd(fd, "\n")) return std::unexpected(file_write_failed(errno));
  }
  // A delayed write error may surface only at close, so success is not reported before this. The
  // descriptor must not be closed again here, which is why file_write_failed is not used.
  if (::close(fd) != 0) {
    std::string e = std::strerror(errno);
    return std::unexpected(export_error("err.logs.logExportFileWriteFailed", "不能写入日志导出文件 " + shown + "：" + e,
                                        Json::object({{"path", shown}, {"error", e}})));
  }
  return r;
}

}  // namespace qv
