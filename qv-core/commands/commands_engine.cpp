// Engine, diagnostics and maintenance commands: installing and warming the AI
// engine, the environment check and its repair, the library check, opening the
// data folder, exporting the log, start with the desktop session, performance
// samples and a file's index details.
#include <filesystem>
#include <mutex>

#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/log.h"
#include "qv-core/records/status_records.h"
#include "qv-core/core/texts.h"

namespace qv::commands {

Reply engine_install(const Call& c) {
  if (c.svc.engine_installed(c.core) && !c.svc.has_engine_fault(c.core)) {
    auto n = c.svc.enqueue_ai_work(c.core);
    if (!n) return std::unexpected(n.error());
    notice(c.core, "ok", "msg.engine.alreadyReady", fill_template("AI 引擎已经装好了（{} 个文件补排处理）", {dec(*n)}),
           Json::object({{"count", Json(dec(*n))}}));
    return Json(nullptr);
  }
  // Nothing to install from: say where a kit is looked for instead of queueing an installation that cannot run.
  if (c.svc.engine_kit_missing) {
    if (auto missing = c.svc.engine_kit_missing(c.core)) return std::unexpected(std::move(*missing));
  }
  bool queued = false;
  {
    LibraryLock lk(c.core);
    auto r = c.svc.enqueue_engine_install(lk.db());
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
    queued = *r;
  }
  if (!queued) {
    notice(c.core, "info", "msg.engine.installing", "AI 引擎正在安装，请到任务中心看进度");
    return Json(nullptr);
  }
  c.svc.reset_engine_process(c.core);
  std::string mb = dec(c.svc.engine_download_size_mb(c.core));
  std::vector<std::string> kits = c.svc.find_offline_kits();
  // The kit the build puts beside the program is named as such; a kit on a drive is a USB kit.
  if (!kits.empty() && std::filesystem::path(kits.front()).filename() == "engine-kit") {
    notice(c.core, "info", "msg.engine.installKit",
           fill_template("用程序自带的离线组件（{}）安装 AI 引擎（约 {} MB），不用联网；可以在任务中心看进度",
                         {kits.front(), mb}),
           Json::object({{"path", Json(kits.front())}, {"mb", Json(mb)}}));
  } else if (!kits.empty()) {
    notice(c.core, "info", "msg.engine.installUsb",
           fill_template("发现 U 盘里的离线组件（{}），直接从 U 盘安装 AI 引擎（约 {} MB），不用联网；可以在任务中心看进度",
                         {kits.front(), mb}),
           Json::object({{"path", Json(kits.front())}, {"mb", Json(mb)}}));
  } else {
    notice(c.core, "info", "msg.engine.installNet",
           fill_template("开始下载 AI 引擎（约 {} MB），可以在任务中心看进度；断网或关掉软件，下次会接着下载", {mb}),
           Json::object({{"mb", Json(mb)}}));
  }
  return Json(nullptr);
}

Reply engine_warm(const Call& c) { return Json(c.svc.warm_up_engine(c.core)); }

Reply engine_check(const Call& c) { return c.svc.check_engine(c.core); }

Reply env_check(const Call& c) {
  bool english = effective_language(c.core) == "en";
  return c.svc.run_system_check(c.core.data_dir, english);
}

Reply env_fix(const Call& c) {
  std::string id = arg_str(c.args, "id");
  log_activity(c.core, "info", "core", std::nullopt,
               bilingual_text(fill_template("一键修复运行环境：{}", {id}),
                              fill_template("One-click repair (System check): {}", {id})));
  bool english = effective_language(c.core) == "en";
  auto r = c.svc.repair_vcredist(id, english);
  if (!r) return std::unexpected(env_fix_error(r.error()));
  // The log keeps a Chinese description whatever the interface language.
  std::string zh = english ? c.svc.describe_vcredist_exit(r->code, false).msg : r->msg;
  std::string code = std::to_string(r->code);
  log_activity(c.core, r->ok ? "info" : "warn", "core", std::nullopt,
               bilingual_text(fill_template("修复结果（代码 {}）：{}", {code, zh}),
                              fill_template("Repair result (code {}): {}", {code, zh})));
  push_notice(c.core, r->ok ? "ok" : "warn", LocalizedText{r->msg, std::nullopt, Json::object()});
  return serialize_repair_result(*r);
}

Reply diag_check(const Call& c) {
  auto r = c.svc.check_library_db(c.core.data_dir);
  if (!r) return std::unexpected(db_check_error(c.core, r.error()));
  log_activity(c.core, "info", "core", std::nullopt,
               bilingual_text("数据库只读完整性检查通过", "Read-only database integrity check passed"));
  return serialize_db_check_result(*r);
}

Reply diag_open_dir(const Call& c) {
  auto r = c.svc.open_data_folder(c.core.data_dir);
  if (!r) return std::unexpected(open_data_dir_error(c.core, r.error().first, r.error().second));
  log_activity(c.core, "info", "core", std::nullopt,
               bilingual_text(fill_template("已请求系统打开数据目录：{}", {*r}),
                              fill_template("Asked the file manager to open the data folder: {}", {*r})));
  return Json::object({{"path", Json(*r)}});
}

Reply logs_export(const Call& c) {
  bool english = effective_language(c.core).starts_with("en");
  // The list is copied in one step under its own lock; entries logged during
  // the export land after the copy.
  std::vector<LogEntry> entries = c.core.log.entries();
  return c.svc.export_logs(c.core.data_dir, c.args, entries, english);
}

Reply autostart_get(const Call& c) { return serialize_autostart_state(c.svc.autostart_state(c.core.data_dir)); }

Reply autostart_set(const Call& c) {
  bool on = arg_bool(c.args, "on");
  auto r = c.svc.set_autostart(c.core.data_dir, on);
  if (!r) return std::unexpected(autostart_error(r.error()));
  log_activity(c.core, "info", "core", std::nullopt,
               bilingual_text(fill_template("开机自动启动：{}（{}）", {on ? "开启" : "关闭", r->command}),
                              fill_template("Start with the desktop session: {} ({})", {on ? "on" : "off", r->command})));
  return serialize_autostart_state(*r);
}

Reply perf_get(const Call& c) {
  auto s = c.svc.sample_performance(c.core);
  if (!s) return Json(nullptr);
  return serialize_perf_sample(*s);
}

}  // namespace qv::commands
