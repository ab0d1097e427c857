// File-system calls here are direct: it touches only the data folder (a file on another drive is looked at
// through look_at_mount and read as a copy).
#include "qv-core/engine/ocr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "qv-core/core/core.h"
#include "qv-core/core/health.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/drive_copy.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPixelsOverText = "OCR 累计渲染像素超过限制";

ApiError unreadable(const std::string& e) {
  return api_error("E_NOT_FOUND", "err.ai.ocrFileUnreadable", "无法读取 OCR 文件：" + e, Json::object({{"e", Json(e)}}));
}

// The metadata of the file, following links, or the errno of the look.
struct Looked {
  struct stat st {};
  int error = 0;
};

// A copy on the data folder's drive of a file that lies on another one, gone
// with the OCR run that made it.
struct PageCopy {
  fs::path path;
  ~PageCopy() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The folder of those copies. What a run cut short by a crash left there is
// removed when the library opens, and again at the next copy.
fs::path page_copy_folder(const fs::path& data_dir) { return data_dir / kOcrCopyFolder; }

void remove_left_copies(const fs::path& folder) {
  const std::string mine = std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(mine)) continue;
    std::error_code e2;
    fs::remove(it->path(), e2);
  }
}

}  // namespace

fs::path ocr_copy_folder(const fs::path& data_dir) {
  const fs::path folder = page_copy_folder(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  return folder;
}

Answer<std::vector<OcrPage>> ocr_file(CoreState& core, const std::string& path, uint32_t pages) {
  // A file on another drive than the data folder's is looked at and read only
  // through the bounded drive look, and the engine reads a copy of it: an engine
  // reading a drive that stops answering mid-page would hold the worker, and
  // the engine with every search, for the whole page time-out.
  const std::string mount = mount_point_of(path);
  const bool other_drive = mount != mount_point_of(core.data_dir);
  std::optional<Looked> looked;
  if (!other_drive) {
    looked.emplace();
    if (::stat(path.c_str(), &looked->st) != 0) looked->error = errno;
  } else {
    looked = look_at_mount<Looked>(mount, [path] {
      Looked l;
      if (::stat(path.c_str(), &l.st) != 0) l.error = errno;
      return l;
    });
  }
  if (!looked) return std::unexpected(unreadable(std::string(kDriveNotAnsweringText)));
  if (looked->error != 0) return std::unexpected(unreadable(std::generic_category().message(looked->error)));
  const struct stat& st = looked->st;
  if (!S_ISREG(st.st_mode)) return std::unexpected(api_error("E_BAD_REQUEST", "err.ai.ocrPathNotFile", "OCR 路径不是普通文件"));
  if (pages > kOcrMaxPages) {
    const std::string max = std::to_string(kOcrMaxPages), n = std::to_string(pages);
    return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrPageLimitExceeded",
                                     fill_template("OCR 最多识别 {} 页，当前文件有 {} 页", {max, n}),
                                     Json::object({{"ocr_max_pages", Json(max)}, {"pages", Json(n)}})));
  }
  if (static_cast<uint64_t>(st.st_size) > kOcrMaxFileBytes) {
    const std::string mb = std::to_string(kOcrMaxFileBytes >> 20);
    return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrFileTooLarge",
                                     fill_template("OCR 文件不能超过 {} MiB", {mb}), Json::object({{"mb", Json(mb)}})));
  }
  // The engine reads only in the folder of copies: its confinement keeps it
  // out of the person's folders. A copy, never a link: a link would change the
  // file's own change time and link count, which the scan and the watch take
  // for a change of the file. Reading the file costs little beside its OCR.
  PageCopy copy;
  {
    static std::atomic<uint64_t> next_copy{0};
    const fs::path folder = ocr_copy_folder(core.data_dir);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      return std::unexpected(io_error_to_api_error(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    remove_left_copies(folder);
    // The engine tells a file's kind by its extension, so the copy keeps it.
    const fs::path to = folder / (std::to_string(::getpid()) + "-" + std::to_string(next_copy.fetch_add(1)) +
                                  fs::path(path).extension().string());
    const DriveCopy c = copy_from_drive(path, to, static_cast<uint64_t>(st.st_size));
    switch (c.status) {
      case DriveCopy::Status::Copied:
        copy.path = to;
        break;
      case DriveCopy::Status::NotAnswering:
        return std::unexpected(unreadable(std::string(kDriveNotAnsweringText)));
      case DriveCopy::Status::ReadFailed:
        return std::unexpected(unreadable(std::generic_category().message(c.error)));
      case DriveCopy::Status::WrongSize:
        // Changed while it was copied: the next scan sees it again.
        return std::unexpected(unreadable(std::generic_category().message(EAGAIN)));
      case DriveCopy::Status::WriteFailed:
        return std::unexpected(io_error_to_api_error(std::error_code(c.error, std::generic_category())));
    }
  }
  const std::string engine_path = copy.path.string();

  EngineState& es = core.engine.get();
  es.ocr_active.fetch_add(1);
  struct Lower {
    EngineState& es;
    ~Lower() { es.ocr_active.fetch_sub(1); }
  } lower{es};

  std::vector<OcrPage> out;
  uint64_t pixels = 0;
  const uint32_t last = std::max<uint32_t>(pages, 1);
  for (uint32_t page = 1; page <= last; ++page) {
    if (core.stop.load()) return std::unexpected(program_stopping_error());
    Json params = Json::object({{"lang", Json("zh_en")},
                                {"page", Json(int64_t{page})},
                                {"path", Json(engine_path)},
                                {"rendered_pixels", Json(pixels)},
                                {"time_budget_ms", Json(kOcrPageBudgetMs)}});
    auto reply = engine_request(core, "ocr", std::move(params), kOcrPageTimeout, 1);
    if (!reply) {
      const ApiError& e = reply.error();
      if (e.code == "E_RESOURCE_LIMIT" && e.msg.starts_with("OCR 耗时超过")) {
        const std::string p = std::to_string(page), secs = std::to_string(kOcrPageBudgetMs / 1000);
        return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrPageTimeout",
                                         fill_template("第 {} 页识别超过 {} 秒", {p, secs}),
                                         Json::object({{"page", Json(p)}, {"secs", Json(secs)}})));
      }
      // The engine refuses an image over the pixel budget from its header,
      // before decoding it; that is the same limit as the sum below.
      if (e.code == "E_RESOURCE_LIMIT" && e.msg == kPixelsOverText)
        return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrPixelCountOverLimit", kPixelsOverText));
      return std::unexpected(std::move(reply.error()));
    }
    const Json* px = reply->find("rendered_pixels");
    std::optional<uint64_t> n = px && px->is_int() ? px->as_u64() : std::nullopt;
    if (!n)
      return std::unexpected(api_error("E_ENGINE", "err.ai.pagePixelsNotReturned", "AI 引擎没有返回本页渲染像素"));
    if (pixels + *n < pixels)
      return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrPixelLimitExceeded", "OCR 累计渲染像素超出限制"));
    pixels += *n;
    if (pixels > kOcrMaxPixels)
      return std::unexpected(api_error("E_RESOURCE_LIMIT", "err.ai.ocrPixelCountOverLimit", kPixelsOverText));
    const Json* text = reply->find("text");
    out.push_back({page, text && text->is_string() ? *text->as_string() : std::string()});
  }
  return out;
}

}  // namespace qv
