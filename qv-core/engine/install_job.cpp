// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/engine/install_job.h"

#include "qv-base/json.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/engine_check.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/install_progress.h"
#include "qv-core/engine/kit_entries.h"
#include "qv-core/engine/kits.h"
#include "qv-core/engine/unpack.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// While set, no engine process starts: the files it would run are being replaced.
struct UnpackingGuard {
  EngineState& st;
  // The flag goes up before the reset; in the other order a request could start a fresh engine
  // between the two and run files about to be replaced.
  explicit UnpackingGuard(CoreState& core) : st(core.engine.get()) {
    st.unpacking.store(true);
    reset_engine_process(core);
  }
  // Runs on the early return of a failed unpack too, so a failure cannot leave the engine blocked.
  ~UnpackingGuard() { st.unpacking.store(false); }
};

}  // namespace

Answer<void> install_engine_components(CoreState& core, const std::vector<DownloadItem>& items, uint64_t total,
                                       const std::vector<std::string>& kits, const EnginePaths& paths,
                                       const EngineInstallSetup& setup) {
  if (auto f = fetch_engine_files(core, items, total, kits, setup.policy); !f) return f;
  set_install_stage(core, "unpack");
  mark_state_changed(core);
  {
    // The block ends before the health request below, which needs the engine allowed to start
    // again.
    UnpackingGuard guard(core);
    if (auto u = unpack_engine_components(paths, items); !u) return u;
  }
  set_install_stage(core, "check");
  mark_state_changed(core);
  // Written before the engine has answered, so a failed health request leaves a marker that the
  // caller has to remove.
  if (auto m = write_install_marker(paths.root); !m) return m;
  auto report = engine_request(core, "health", Json::object(), setup.health_timeout, 1);
  if (!report) return std::unexpected(report.error());
  clear_engine_fault(core);
  const std::string text = json_write(*report);
  log_activity(core, "info", "engine", std::nullopt,
               bilingual_text("AI 引擎体检通过：" + text, "AI Engine check passed: " + text));
  return {};
}

Answer<void> run_engine_install_job(CoreState& core, const EngineInstallSetup& setup) {
  const fs::path program = engine_program_folder(core);
  const EnginePaths paths = engine_paths(core.data_dir, program);
  auto items = engine_download_items(paths, setup.manifest);
  if (!items) return std::unexpected(items.error());
  const std::vector<std::string> kits = find_offline_kits(setup.drives, program);
  if (kits.empty() && !has_download_source(*items)) {
    // Nothing to install from: a failed installation still never counts as installed.
    std::error_code ec;
    fs::remove(paths.root / "installed.json", ec);
    return std::unexpected(kit_not_found_error(program));
  }
  if (!kits.empty()) {
    // Only the first kit is logged, the one lacking the fewest entries by find_offline_kits'
    // order; the fetch still receives all of them.
    const auto [complete, zh] = kit_status_text_zh(kits.front());
    log_activity(core, complete ? "info" : "warn", "engine", std::nullopt,
                 bilingual_text(zh, kit_status_text_en(kits.front())));
  }
  uint64_t total = 0;
  for (const auto& it : *items) total += it.bytes;
  // Sizes adding up to zero become 1, so a share of done over total has no zero divisor.
  if (total == 0) total = 1;
  EngineState& st = core.engine.get();
  begin_install_progress(core, kits, total);
  // Whole decimal megabytes, rounded down: 2,999,999 bytes show as 2.
  const std::string mb = std::to_string(total / 1000000);
  log_activity(core, "info", "engine", std::nullopt,
               bilingual_text(fill_template("开始安装 AI 引擎：{} 个文件，共 {} MB", {std::to_string(items->size()), mb}),
                              fill_template("Installing the AI Engine: {}, {} MB in total",
                                            {count_phrase(static_cast<uint64_t>(items->size()), "file", "files"), mb})));
  // Held rather than returned at once, because running must be cleared on failure as well.
  auto result = install_engine_components(core, *items, total, kits, paths, setup);
  {
    std::lock_guard lk(st.progress_mu);
    st.progress.running = false;
    // Success shows the full total even where the counted bytes fell short; a failure keeps the
    // count reached.
    if (result) st.progress.done = st.progress.total;
  }
  mark_state_changed(core);
  if (!result && result.error().code != "E_CANCELLED") {
    std::error_code ec;
    // A marker that does not exist is no error here, and the job still returns the installation's
    // own error.
    fs::remove(paths.root / "installed.json", ec);
  }
  return result;
}

}  // namespace qv
