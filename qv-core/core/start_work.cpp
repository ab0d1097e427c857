// The start's first work once the core state exists: what the subsystems
// settle or prepare, and the first rescan of the live sources.
#include "qv-core/core/core.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"

namespace qv {

std::expected<void, ApiError> start_first_work(CoreState& core, const CoreHooks& hooks, bool has_live_sources) {
  // Saved mail copies left unfinished.
  if (auto r = hooks.recover_interrupted_copies(core); !r) {
    log_activity(core, "warn", "core", std::string_view(r.error().code),
                 bilingual_text("邮件收藏恢复暂未完成；可以稍后重试",
                                "Restoring saved emails is not finished yet; you can retry later"));
  }

  // Smart-folder rows of deleted files.
  {
    LibraryLock lock(core);
    if (auto r = hooks.purge_deleted_smart_rows(lock.db()); !r) return std::unexpected(db_error_to_api_error(r.error()));
  }

  // The preset smart folder.
  if (auto r = hooks.seed_preset_smart_folders(core); !r) {
    log_activity(core, "warn", "smart", std::string_view(r.error().code),
                 bilingual_text(fill_template("预建智能文件夹没成功：{}", {r.error().msg}),
                                fill_template("Pre-building smart folders failed: {}", {api_error_text_en(r.error())})));
  }

  // A rescan of the live sources.
  if (has_live_sources) {
    if (auto r = hooks.rescan_all_sources(core, RescanReason::Startup); !r) return std::unexpected(std::move(r.error()));
  }

  return {};
}

}  // namespace qv
