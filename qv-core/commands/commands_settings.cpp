// Settings, index and AI commands: the AI switch, interface language, folder
// watching, speed, pausing, indexing parameters, removing a source, the
// "read contents too" switch of cloud sources and the keyword-index rebuild.
#include <mutex>

#include "qv-base/clock.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/index_params.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/jobs/scan_root.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/sources/sources_state.h"
#include "qv-core/state/threads.h"
#include "qv-search/indexing.h"

namespace qv::commands {

namespace {

Reply db_fail(DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); }

// Runs `work` inside BEGIN IMMEDIATE ... COMMIT on the held connection; any
// failure rolls everything back, so a refused command leaves no half change.
template <class F>
DbResult<void> in_transaction(Db& db, F&& work) {
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  DbResult<void> r = work();
  if (!r) {
    db_rollback_quietly(db);
    return r;
  }
  return db_commit(db);
}

}  // namespace

std::string effective_language(CoreState& core) {
  LibraryLock lk(core);
  return read_ui_language(lk.db()).lang;
}

void notice(CoreState& core, std::string_view kind, std::string_view key, std::string text, Json args) {
  push_notice(core, kind, new_keyed_text(key, std::move(text), std::move(args)));
}

Reply ai_get(const Call& c) {
  std::optional<bool> stored;
  {
    LibraryLock lk(c.core);
    stored = setting_get_bool(lk.db(), kSettingAiOn);
  }
  return Json::object({{"on", Json(c.core.ai_on.load())}, {"stored", Json(stored.has_value())}});
}

Reply ai_set_enabled(const Call& c) {
  bool on = arg_bool(c.args, "on");
  bool before = c.core.ai_on.load();
  auto n = c.svc.set_ai_enabled(c.core, on);
  if (!n) return std::unexpected(n.error());
  if (on != before) {
    std::string count = dec(*n);
    log_activity(c.core, "info", "core", std::nullopt,
                 on ? bilingual_text(fill_template("AI 已打开：接着做 {} 项识图 / 按意思搜", {count}),
                                     fill_template("AI turned on: continuing {} OCR / search-by-meaning items", {count}))
                    : bilingual_text(
                          fill_template("AI 已关闭：{} 项识图 / 按意思搜先搁置，已有数据保留", {count}),
                          fill_template("AI turned off: {} OCR / search-by-meaning items are on hold; existing data is kept",
                                        {count})));
  }
  return Json(*n);
}

Reply settings_set_lang(const Call& c) {
  std::string lang = arg_str(c.args, "lang");
  if (lang != "en" && lang != "zh-CN" && lang != "auto") {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.unknownInterfaceLanguage",
                                     fill_template("不认识的界面语言：{}", {lang}),
                                     Json::object({{"v", Json(lang)}})));
  }
  UiLanguage ui;
  {
    LibraryLock lk(c.core);
    if (auto r = setting_put_lang(lk.db(), kSettingUiLang, lang); !r) return db_fail(r.error());
    ui = read_ui_language(lk.db());
  }
  c.core.english.store(ui.lang.starts_with("en"));
  mark_state_changed(c.core);
  return Json::object({{"lang", Json(ui.lang)}, {"langPref", Json(lang)}});
}

Reply settings_set_watch(const Call& c) {
  bool on = arg_bool(c.args, "on", true);
  {
    LibraryLock lk(c.core);
    if (auto r = setting_put_bool(lk.db(), kSettingWatch, on); !r) return db_fail(r.error());
  }
  c.core.sources.get().rewatch_requested.store(true);
  if (!on) {
    notice(c.core, "ok", "msg.index.watchOff", "已关闭自动发现。文件有变化时，请到索引管理点“重新扫描”");
  } else {
    // Watching stays on when the rescan cannot start: the next rescan or
    // start-up picks the change up; the error tells the person why nothing
    // was scanned now, and the page still learns that watching is on.
    if (auto r = c.svc.rescan_all_sources(c.core, RescanReason::WatchOn); !r) {
      mark_state_changed(c.core);
      return std::unexpected(r.error());
    }
    notice(c.core, "ok", "msg.index.watchOn", "已打开：文件夹里有变化会自动更新");
  }
  mark_state_changed(c.core);
  return Json(nullptr);
}

Reply settings_set_speed(const Call& c) {
  uint64_t speed = arg_whole(c.args, "speed").value_or(1);
  LibraryLock lk(c.core);
  // Written as the full number; a reader that wants a 32-bit speed treats a
  // larger one as unset.
  auto r = db_execute(lk.db(),
                      "INSERT INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)"
                      " ON CONFLICT(workspace_id,key) DO UPDATE SET value=excluded.value",
                      {kWorkspaceId, kSettingSpeed, dec(speed)});
  if (!r) return db_fail(r.error());
  return Json(nullptr);
}

Reply index_pause(const Call& c) {
  bool on = arg_bool(c.args, "on");
  // The workers see the flag at once and it holds for this run even when the
  // setting cannot be stored; only the next start would forget it.
  c.core.paused.store(on);
  if (!on) c.core.stop.ring(kWakeOnResume);
  {
    LibraryLock lk(c.core);
    if (auto r = setting_put_bool(lk.db(), kSettingPaused, on); !r) return db_fail(r.error());
  }
  log_activity(c.core, "info", "core", std::nullopt,
               on ? bilingual_text("后台处理已暂停", "Background processing paused")
                  : bilingual_text("后台处理继续", "Background processing resumed"));
  return Json(nullptr);
}

Reply index_set_params(const Call& c) {
  {
    LibraryLock lk(c.core);
    IndexParams current = setting_get_params(lk.db(), kSettingParams).value_or(default_index_params());
    Json merged = index_params_to_json_value(current);
    if (const JsonObject* given = c.args.as_object()) {
      for (const auto& [name, value] : *given) merged.set(name, value);
    }
    auto params = index_params_from_json_value(merged);
    if (!params) return std::unexpected(bad_request_error(params.error()));
    if (auto r = setting_put_params(lk.db(), kSettingParams, *params); !r) return db_fail(r.error());
  }
  notice(c.core, "info", "msg.index.paramsSaved", "参数已保存，同时处理的文件数下次启动生效");
  return Json(nullptr);
}

Reply index_search_params(const Call&) {
  return Json::object({{"chunkChars", Json(500)}, {"overlapChars", Json(50)}});
}

Reply index_remove_source(const Call& c) {
  std::string id = arg_str(c.args, "id");
  {
    LibraryLock lk(c.core);
    Db& db = lk.db();
    int64_t now = now_ms();
    // One transaction: a source is removed with its files and queued jobs, or not at all.
    // The new generation keeps a scan already walking it from bringing anything back.
    auto r = in_transaction(db, [&]() -> DbResult<void> {
      for (std::string_view sql : {
               "UPDATE source SET deleted_at=?3, generation=generation+1 WHERE workspace_id=?1 AND id=?2",
               "UPDATE file SET deleted_at=?3 WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL",
           }) {
        if (auto x = db_execute(db, sql, {kWorkspaceId, id, now}); !x) return std::unexpected(x.error());
      }
      if (auto x = db_execute(db, "DELETE FROM job WHERE workspace_id=?1 AND source_id=?2 AND status='queued'",
                              {kWorkspaceId, id});
          !x)
        return std::unexpected(x.error());
      // What its scans still owed by name: only a scan of the source pays it,
      // and none comes any more.
      if (auto x = db_execute(db, "DELETE FROM setting WHERE workspace_id=?1 AND substr(key,1,?3)=?4 AND value=?2",
                              {kWorkspaceId, id, static_cast<int64_t>(kSettingNameOnlyPendingPrefix.size()),
                               std::string(kSettingNameOnlyPendingPrefix)});
          !x)
        return std::unexpected(x.error());
      // The drive its folder lay on: no scan of it looks again.
      if (auto x = db_execute(db, "DELETE FROM setting WHERE workspace_id=?1 AND key=?2",
                              {kWorkspaceId, source_drive_key(id)});
          !x)
        return std::unexpected(x.error());
      // Its files' documents and vectors are owed until they are gone.
      if (auto x = owe_source_removal(db, id); !x) return std::unexpected(x.error());
      record_change(db, "source", id, "remove", "");
      return {};
    });
    if (!r) return db_fail(r.error());
  }
  c.core.name_only_owed.forget(id);
  stop_running_scan(c.core, id);
  // Its keyword documents and vectors go in the background, in short
  // batches: the source is gone from the page (and its files from every
  // answer) from the commit on, and a stop meanwhile leaves the rest owed to
  // the next start.
  start_source_removal(c.core_ptr, id);
  // Its files' rows in the smart folders go beside too, in slices (many files
  // in many folders take seconds); what a stop leaves, the next start purges.
  // On-demand threads are waited for by the orderly shutdown before the core goes.
  auto purge = c.svc.purge_removed_source_smart_rows;
  if (!spawn_on_demand("qv-smart-purge", [&core = c.core, purge, id] { purge(core, id); })) purge(c.core, id);
  notice(c.core, "ok", "msg.folder.removed", "已移除这个文件夹的索引。原文件没有动。");
  return Json(nullptr);
}

Reply index_set_cloud_body(const Call& c) {
  std::string id = arg_str(c.args, "id");
  bool on = arg_bool(c.args, "on");
  std::string label, path;
  {
    LibraryLock lk(c.core);
    Db& db = lk.db();
    auto row = read_source_label_path(db, id);
    if (!row) return db_fail(row.error());
    if (!*row) return std::unexpected(api_error("E_NOT_FOUND", "err.core.folderNotFound2", "找不到这个文件夹"));
    label = (*row)->label;
    path = (*row)->path;
    LocalizedText title =
        new_keyed_text("msg.batch.rescan", fill_template("重新扫描 {}", {label}), Json::object({{"label", Json(label)}}));
    // The switch and its rescan go together: both or neither.
    auto r = in_transaction(db, [&]() -> DbResult<void> {
      if (auto x = db_execute(db, "UPDATE source SET cloud_body=?3 WHERE workspace_id=?1 AND id=?2",
                              {kWorkspaceId, id, on ? 1 : 0});
          !x)
        return std::unexpected(x.error());
      record_change(db, "source", id, "set_cloud_body", on ? "on" : "off");
      return c.svc.enqueue_scan(db, id, title);
    });
    if (!r) return db_fail(r.error());
  }
  log_activity(
      c.core, "info", "core", std::nullopt,
      bilingual_text(
          fill_template("「{}」（{}）{}",
                        {label, path,
                         on ? "打开了“也读正文”：Google Drive 会把文件下载到电脑后再读"
                            : "改回只记文件名：已经读进来的正文保留，新增和变了的文件只记文件名"}),
          fill_template("\"{}\" ({}) {}",
                        {label, path,
                         on ? "turned on \"Read contents too\": Google Drive downloads the files to this PC before "
                              "they are read"
                            : "changed back to file names only: contents already read are kept; new and changed files "
                              "record their names only"})));
  Json args = Json::object({{"label", Json(label)}});
  if (on) {
    notice(c.core, "ok", "msg.folder.readBodyOn",
           fill_template("「{}」会读正文了：正在重新扫描，Google Drive 会把文件下载到电脑", {label}), args);
  } else {
    notice(c.core, "ok", "msg.folder.readBodyOff",
           fill_template("「{}」改回只记文件名。已经读进来的正文保留，搜得到", {label}), args);
  }
  mark_state_changed(c.core);
  return Json(nullptr);
}

Reply index_rebuild_keywords(const Call& c) {
  std::string task;
  {
    LibraryLock lk(c.core);
    auto r = c.svc.start_keyword_rebuild(lk.db());
    if (!r) return db_fail(r.error());
    task = std::move(*r);
  }
  mark_state_changed(c.core);
  return Json::object({{"taskId", Json(task)}});
}

}  // namespace qv::commands
