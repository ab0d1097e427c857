// Name matching, the command table and the after-success steps.
#include "qv-core/commands/dispatch.h"

#include "qv-core/assembly/core_services.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace {

using commands::Call;
using commands::Reply;
using Handler = Reply (*)(const Call&);

// Largest number "fs.estimate" counts to: enough to tell a small folder from a
// big one without walking a whole drive.
constexpr uint64_t kEstimateCap = 3000;

// Handlers such as this one only adapt a service call to the Handler signature, so that it can sit
// in the command table.
Reply snapshot_get(const Call& c) { return c.svc.build_snapshot(c.core); }
Reply files_list(const Call& c) { return c.svc.list_files(c.core, c.args); }
Reply files_retry_copies(const Call& c) {
  auto n = c.svc.retry_failed_copies(c.core);
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}
Reply fs_candidates(const Call& c) { return c.svc.list_candidates(c.core); }
// The service answers with a count or an errno value. ETIMEDOUT is split off because a drive that
// does not answer gets a different message from one that answers with an error.
Reply fs_estimate(const Call& c) {
  const std::string path = arg_str(c.args, "path");
  const std::expected<uint64_t, int> n = c.svc.count_files_capped(path, kEstimateCap);
  if (!n && n.error() == ETIMEDOUT) return std::unexpected(drive_not_answering_error(path));
  if (!n) return std::unexpected(drive_unreadable_error(path, n.error()));
  // The reply never exceeds the cap: 12 files give 12, while 3000 means "3000 or more".
  return Json(std::min(*n, kEstimateCap));
}
Reply fs_classify_drop(const Call& c) { return c.svc.classify_drop(c.core, c.args); }
Reply tools_prepare(const Call& c) { return c.svc.prepare_tool_run(c.core, c.args); }
Reply tools_summarize(const Call& c) { return c.svc.summarize_file(c.core, c.args); }
Reply report_generate(const Call& c) { return c.svc.generate_report(c.core, c.args); }
Reply report_export(const Call& c) { return c.svc.export_report(c.core, c.args); }
Reply dup_find(const Call& c) { return c.svc.find_duplicates(c.core); }
Reply note_get(const Call& c) { return c.svc.get_note(c.core, arg_str(c.args, "id")); }
Reply note_folders(const Call& c) { return c.svc.note_folders(c.core); }
Reply update_get(const Call& c) { return c.svc.update_get(c.core, Json::object()); }
// The arguments are rebuilt with just the one field the service needs, read through arg_bool, so
// other fields sent by the caller do not reach it. The other update commands do likewise with
// their own field or an empty object.
Reply update_set(const Call& c) {
  return c.svc.update_set(c.core, Json::object({{"on", Json(arg_bool(c.args, "on"))}}));
}
Reply update_skip(const Call& c) {
  return c.svc.update_skip(c.core, Json::object({{"version", Json(arg_str(c.args, "version"))}}));
}
Reply update_check(const Call& c) {
  return c.svc.update_check(c.core, Json::object({{"manual", Json(arg_bool(c.args, "manual"))}}));
}
Reply update_download(const Call& c) { return c.svc.update_download(c.core, Json::object()); }
Reply update_install(const Call& c) {
  return c.svc.update_install(c.core, Json::object({{"version", Json(arg_str(c.args, "version"))}}));
}

// Built once, on the first call, and read-only afterwards, so concurrent commands can search it
// without a lock. The keys are views of string literals and stay valid for the whole run.
const std::unordered_map<std::string_view, Handler>& command_table() {
  using namespace commands;
  static const std::unordered_map<std::string_view, Handler> table = {
      {"snapshot.get", snapshot_get},
      {"search.query", search_query},
      {"files.get", files_get},
      {"files.get_many", files_get_many},
      {"files.list", files_list},
      {"files.open", files_open},
      {"files.reveal", files_reveal},
      {"files.index_info", files_index_info},
      {"files.save_copies", files_save_copies},
      {"files.retry_copies", files_retry_copies},
      {"fs.candidates", fs_candidates},
      {"fs.estimate", fs_estimate},
      {"fs.add_folder", fs_add_folder},
      {"fs.classify_drop", fs_classify_drop},
      {"index.add_sources", index_add_sources},
      {"index.rescan", index_rescan},
      {"index.rebuild", index_rebuild},
      {"index.retry_failed", index_retry_failed},
      {"index.rebuild_keywords", index_rebuild_keywords},
      {"index.pause", index_pause},
      {"index.set_params", index_set_params},
      {"index.search_params", index_search_params},
      {"index.remove_source", index_remove_source},
      {"index.set_cloud_body", index_set_cloud_body},
      {"tasks.cancel", tasks_cancel},
      {"tasks.resume", tasks_resume},
      {"ai.get", ai_get},
      {"ai.set_enabled", ai_set_enabled},
      {"engine.check", engine_check},
      {"engine.warm", engine_warm},
      {"engine.install", engine_install},
      {"storage.detect", storage_detect},
      {"storage.remove", storage_remove},
      {"storage.connect", storage_connect},
      {"storage.disconnect", storage_disconnect},
      {"storage.set_default", storage_set_default},
      {"storage.add_removable", storage_add_removable},
      {"settings.set_lang", settings_set_lang},
      {"settings.set_watch", settings_set_watch},
      {"settings.set_speed", settings_set_speed},
      {"autostart.get", autostart_get},
      {"autostart.set", autostart_set},
      {"llm.set", llm_set},
      {"llm.test", llm_test},
      {"llm.set_key", llm_set_key},
      {"llm.answer", llm_answer},
      {"tools.prepare", tools_prepare},
      {"tools.summarize", tools_summarize},
      {"report.generate", report_generate},
      {"report.export", report_export},
      {"syn.add", syn_add},
      {"syn.remove", syn_remove},
      {"syn.toggle", syn_toggle},
      {"syn.reset", syn_reset},
      {"dup.find", dup_find},
      {"note.get", note_get},
      {"note.save", note_save},
      {"note.delete", note_delete},
      {"note.folders", note_folders},
      {"perf.get", perf_get},
      {"diag.check", diag_check},
      {"diag.open_dir", diag_open_dir},
      {"env.check", env_check},
      {"env.fix", env_fix},
      {"logs.export", logs_export},
      {"update.get", update_get},
      {"update.set", update_set},
      {"update.skip", update_skip},
      {"update.check", update_check},
      {"update.download", update_download},
      {"update.install", update_install},
  };
  return table;
}

// These names also begin with "mail.b_", so route must ask this before it tests that prefix.
bool is_saved_copy_command(std::string_view cmd) {
  return cmd == "mail.b_favorite" || cmd == "mail.b_open_copy" || cmd == "mail.b_retry_favorite" ||
         cmd == "mail.b_cancel_favorite";
}

// An exact name wins over a family prefix. A name in neither, such as "files.unknown", ends in the
// unknown-command error, while "smart.unknown" is passed on to its family's service.
Reply route(const Call& c, std::string_view cmd) {
  const auto& table = command_table();
  if (auto it = table.find(cmd); it != table.end()) return it->second(c);
  // Families, first match wins; a family answers unknown names itself.
  if (cmd.starts_with("demo.")) return Json(nullptr);
  // The services take the name as a string, so the copy is made only after the table has missed.
  const std::string name(cmd);
  if (cmd.starts_with("smart.")) return c.svc.handle_smart_command(c.core, name, c.args);
  // The order runs from narrow to wide: "mail.b_favorite" matches here, another "mail.b_" name on
  // the next line, and the remaining "mail." names last. Moving a wider test up would swallow the
  // narrower ones.
  if (is_saved_copy_command(cmd)) return c.svc.dispatch_mail_copy_command(c.core_ptr, name, c.args);
  if (cmd.starts_with("mail.b_")) return c.svc.dispatch_mail_index_command(c.core, name, c.args);
  if (cmd.starts_with("mail.")) return c.svc.dispatch_mail_command(c.core_ptr, name, c.args);
  return std::unexpected(unknown_command_error(cmd));
}

// After a synonym change every smart folder that matches by words may change.
void recompute_after_synonyms(CoreState& core, const CommandServices& svc) {
  // A failure ends up in the activity log only; the caller is not told, because the synonym
  // command itself has succeeded.
  auto r = svc.recompute_smart_folders(core);
  if (r) return;
  const ApiError& e = r.error();
  log_activity(core, "warn", "smart", e.code,
               bilingual_text(fill_template("同义词变了，智能文件夹重算没成功：{}", {e.msg}),
                              fill_template("Synonyms changed, but recalculating smart folders failed: {}",
                                            {api_error_text_en(e)})));
}

}  // namespace

// Runs one command from name to reply: route it, turn exceptions into error replies, then do the
// after-success steps. A handler's exception does not get past this function, so callers deal with
// the reply alone.
CommandReply dispatch_command(const std::shared_ptr<CoreState>& core, const CommandServices& services,
                              std::string_view cmd, const Json& args) {
  // Carries the shared pointer as well as the plain reference: handlers that start background
  // work, such as index_remove_source, hand the pointer on.
  Call call{core, *core, services, args};
  // A command waiting for the library when the program stops ends with the
  // stop's answer rather than after the long write holding it.
  const LibraryWaitsEndAtStop waits(core->stop);
  CommandReply reply;
  try {
    reply = route(call, cmd);
  } catch (const LibraryStopping&) {
    // Stopping has its own answer, apart from E_INTERNAL, so its handler stands ahead of the
    // general ones.
    return std::unexpected(command_stopping_error());
  } catch (const std::exception& e) {
    reply = std::unexpected(api_error_no_key("E_INTERNAL", e.what()));
  } catch (...) {
    reply = std::unexpected(api_error_no_key("E_INTERNAL", "命令异常结束"));
  }
  // A failed command skips both steps below. A handler that changes something and then fails has
  // to mark the state itself, as settings_set_watch does when its rescan cannot start.
  if (!reply) return reply;
  // Runs before the state is marked as changed, so that whoever reacts to the mark finds the smart
  // folders already recalculated.
  if (cmd.starts_with("syn.")) {
    try {
      recompute_after_synonyms(*core, services);
    } catch (...) {
      // Best effort: the synonym change itself stands.
    }
  }
  // Reached by every command that succeeds, including those that only read.
  mark_state_changed(*core);
  return reply;
}

// Uses the services the core itself holds; dispatch_command lets the caller pass its own set.
CommandReply dispatch(const std::shared_ptr<CoreState>& core, std::string_view cmd, const Json& args) {
  return dispatch_command(core, core_services(*core).command, cmd, args);
}

// Lists the table's names only, in no fixed order. Names served by a prefix family, such as
// "smart." or "mail.", are not among them, so absence here does not mean a command is unknown.
std::vector<std::string_view> exact_command_names() {
  std::vector<std::string_view> out;
  for (const auto& [name, h] : command_table()) out.push_back(name);
  return out;
}

}  // namespace qv
