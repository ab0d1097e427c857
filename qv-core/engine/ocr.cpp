#include "qv-core/engine/ocr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "qv-core/core/core.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"

namespace qv {
namespace {

constexpr const char* kPixelsOverText = "OCR 累计渲染像素超过限制";

}  // namespace

Answer<std::vector<OcrPage>> ocr_file(CoreState& core, const std::string& path, uint32_t pages) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::string e = std::generic_category().message(errno);
    return std::unexpected(api_error("E_NOT_FOUND", "err.ai.ocrFileUnreadable", "无法读取 OCR 文件：" + e,
                                     Json::object({{"e", Json(e)}})));
  }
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
    if (core.stop.load()) return std::unexpected(api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    Json params = Json::object({{"lang", Json("zh_en")},
                                {"page", Json(int64_t{page})},
                                {"path", Json(path)},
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
