/*
 * Keeps the installation's stage and byte count in the engine state's progress record, holding
 * progress_mu for each access. begin_install_progress resets the record, set_install_stage then
 * changes the stage alone, and add_download_progress counts bytes while engine_install_progress
 * hands out a copy. Only add_download_progress marks the state changed; the others leave that to
 * their callers.
 */
#include "qv-core/engine/install_progress.h"

#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/kits.h"

namespace qv {

LocalizedText install_stage_text(std::string_view stage_id) {
  if (stage_id == "check") return new_keyed_text("msg.stage.check", "体检中");
  if (stage_id == "usb") return new_keyed_text("msg.stage.usb", "从 U 盘复制中");
  if (stage_id == "kit") return new_keyed_text("msg.stage.kit", "从离线组件复制中");
  if (stage_id == "unpack") return new_keyed_text("msg.stage.unpack", "解压中");
  return new_keyed_text("msg.stage.download", "下载中");
}

void begin_install_progress(CoreState& core, const std::vector<std::string>& kits, uint64_t total) {
  // The kit beside the program lies on no removable drive: its copy is not named after one.
  const std::string_view stage_id = kits.empty() ? "download" : is_program_kit(kits.front()) ? "kit" : "usb";
  const LocalizedText stage = install_stage_text(stage_id);
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.progress_mu);
  st.progress.stage = stage.text;
  st.progress.stage_id = std::string(stage_id);
  st.progress.done = 0;
  st.progress.total = total;
  st.progress.running = true;
}

// Bytes done and total stay as they were, so unpacking and checking still show the fetch's count.
void set_install_stage(CoreState& core, std::string_view stage_id) {
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.progress_mu);
  st.progress.stage = install_stage_text(stage_id).text;
  st.progress.stage_id = std::string(stage_id);
}

void add_download_progress(CoreState& core, uint64_t bytes, uint64_t total,
                           std::chrono::steady_clock::time_point& last_mark) {
  EngineState& st = core.engine.get();
  {
    std::lock_guard lk(st.progress_mu);
    // Unsigned addition wraps on overflow, seen as a sum below done, and then counts as total;
    // otherwise 90 + 20 of 100 stops at 100.
    const uint64_t sum = st.progress.done + bytes;
    st.progress.done = sum < st.progress.done ? total : std::min(sum, total);
  }
  const auto now = std::chrono::steady_clock::now();
  // Runs after the lock is released; last_mark belongs to the caller, so the interval holds across
  // its calls.
  if (now - last_mark > kProgressMarkInterval) {
    last_mark = now;
    mark_state_changed(core);
  }
}

EngineInstallProgress engine_install_progress(CoreState& core) {
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.progress_mu);
  return st.progress;
}

}  // namespace qv
