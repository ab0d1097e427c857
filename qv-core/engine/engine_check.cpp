// File-system calls here are direct: it reads only the system's own files (the engine program in the data
// folder or beside this one).
#include "qv-core/engine/engine_check.h"

#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Decides whether the AI engine is usable and keeps the fault that records a failed answer. A
// check looks at the files on disk first and sends the "health" request only when none is missing,
// so a broken installation is reported without waiting for the engine. Either result then goes
// through the log, a notice and the state-changed mark. The fault is shared through EngineState
// and is read or written here only under fault_mu.
constexpr std::chrono::seconds kHealthTimeout{120};

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a runtime entry that is a link counts only while its target exists as a regular
// file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first missing file of the installed engine, as the check reports it.
std::optional<ApiError> missing_file(const EnginePaths& p) {
  struct Check {
    fs::path file;
    const char* key;
    std::string msg;
  } checks[] = {
      {p.python_exe, "err.ai.pythonEnvironmentIncomplete", "AI 引擎的 Node.js 运行环境不完整。请点击“重新安装”修复。"},
      {p.package_root / "qv_engine" / "main.mjs", "err.ai.engineFilesIncomplete",
       "AI 引擎程序文件不完整。请点击“重新安装”修复。"},
      {p.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx", "err.ai.modelFilesDamaged",
       "OCR 文字检测模型缺失或损坏。请点击“重新安装”修复。"},
      {p.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx", "err.ai.tokenizerFilesDamaged",
       "OCR 文字识别模型缺失或损坏。请点击“重新安装”修复。"},
  };
  // Array order decides which error is reported when several files are missing: with the runtime
  // and a model both gone, only the runtime is named.
  for (const auto& c : checks) {
    if (!is_file(c.file)) return api_error("E_MODEL_MISSING", c.key, c.msg);
  }
  // The marker comes last, so its message appears only when the files above are all there.
  if (p.require_marker && !is_file(p.root / "installed.json"))
    return api_error("E_MODEL_MISSING", "err.ai.installationMarkerMissing", install_marker_missing_text());
  return std::nullopt;
}

}  // namespace

Answer<Json> check_engine(CoreState& core) {
  EngineState& st = core.engine.get();
  Answer<Json> outcome = std::unexpected(ApiError{});
  if (auto missing = missing_file(engine_paths(core.data_dir, st.program_dir)))
    outcome = std::unexpected(std::move(*missing));
  else
    outcome = engine_request(core, "health", Json::object(), kHealthTimeout, 1);
  if (outcome) {
    clear_engine_fault(core);
    log_activity(core, "info", "engine", std::nullopt, bilingual_text("AI 引擎重新体检通过", "AI Engine re-check passed"));
    push_notice(core, "ok", new_keyed_text("msg.engine.checkOk", "AI 引擎体检通过：识别和按意思搜可以使用"));
    mark_state_changed(core);
    return outcome;
  }
  const ApiError& e = outcome.error();
  const char* key;
  const char* tmpl;
  // The message text picks the template. A missing detection model already ends with the reinstall
  // advice, so it takes checkFailFiles, which doesn't repeat it. Rewording that advice in
  // missing_file or install_marker_missing_text without changing the search string would send
  // those errors to the last branch and show the advice twice.
  if (e.code == "E_VCREDIST") {
    key = "msg.engine.checkFailVc";
    tmpl = "AI 引擎体检未通过：{} 请到“系统设置 → 运行环境”看缺哪个软件包，用系统的软件包管理器装好后，再点“重新体检”。";
  } else if (e.msg.find("请点击“重新安装”修复") != std::string::npos) {
    key = "msg.engine.checkFailFiles";
    tmpl = "AI 引擎体检未通过：{} 若仍失败，请先检查“运行环境”。";
  } else {
    key = "msg.engine.checkFailReinstall";
    tmpl = "AI 引擎体检未通过：{} 请点击“重新安装”修复；若仍失败，请先检查“运行环境”。";
  }
  LocalizedText notice = new_keyed_text(key, fill_template(tmpl, {e.msg}), Json::object({{"detail", Json(e.msg)}}));
  notice = add_keyed_text_arg(std::move(notice), "detail", keyed_text_from_error(e));
  {
    // The lock covers just this assignment; notice is copied because the push and the returned
    // error still need it.
    std::lock_guard lk(st.fault_mu);
    st.fault = notice;
  }
  log_activity(core, "warn", "engine", e.code, bilingual_text("AI 引擎重新体检失败", "AI Engine re-check failed"));
  push_notice(core, "warn", notice);
  mark_state_changed(core);
  return std::unexpected(api_error("E_ENGINE_CHECK", key, notice.text, notice.args));
}

bool has_engine_fault(CoreState& core) {
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.fault_mu);
  return st.fault.has_value();
}

std::optional<LocalizedText> engine_fault_snapshot(CoreState& core) {
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.fault_mu);
  // The copy is made before the guard is released, so a later check can't change what the caller
  // holds.
  return st.fault;
}

void clear_engine_fault(CoreState& core) {
  EngineState& st = core.engine.get();
  std::lock_guard lk(st.fault_mu);
  st.fault.reset();
}

}  // namespace qv
