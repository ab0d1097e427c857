// Commands that hand their work to another subsystem and then tell the user
// what happened with a notice: adding folders, rescans and rebuilds, retries,
// task cancel and resume, saving copies, notes, and synonym groups.
#include <filesystem>
#include <mutex>

#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/index_params.h"
#include "qv-core/db/library.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/records/status_records.h"
#include "qv-core/core/texts.h"
#include "qv-search/synonyms.h"

namespace qv::commands {

namespace {

Reply db_fail(DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); }

// The last component of the path; the whole path when it has none (a drive root).
std::string folder_label(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  // A trailing separator leaves the filename empty, so the parent is asked: "/home/a/Docs/" gives
  // "Docs". For "/" both are empty and the path itself becomes the label.
  if (name.empty()) name = p.parent_path().filename().string();
  return name.empty() ? path : name;
}

bool skip_system_on(CoreState& core) {
  LibraryLock lk(core);
  // If no rules can be had from the settings, the defaults of Rules decide. The lock is taken
  // here, so callers release their own first.
  return setting_get_rules(lk.db(), kSettingRules).value_or(Rules{}).skip_system;
}

// A borrowed pointer, null while no keyword index is open; each synonym command tests it before
// use.
search::SearchIndex* keyword_index(const Call& c) { return c.core.keyword_index.get(); }

ApiError no_index_error() {
  return search_error_to_api_error(search::SearchError{search::SearchError::Kind::Internal, "keyword index not open"});
}

// The shared ending of commands that start work on a number of items. A failure is returned
// without a notice. A count of 12 appears as the string "12" in the text and the notice arguments,
// but as the number 12 in the reply; 0 is announced as well.
Reply count_notice(Answer<uint64_t> n, CoreState& core, std::string_view key, std::string_view tmpl) {
  if (!n) return std::unexpected(n.error());
  std::string count = dec(*n);
  notice(core, "info", key, fill_template(tmpl, {count}), Json::object({{"count", Json(count)}}));
  return Json(*n);
}

}  // namespace

// Adds one folder and pushes exactly one notice when add_source succeeds. The branches are tried
// in order, so a cloud path that is also a volume root gets the cloud wording. The reply is false
// when the folder was already in the library, which is not an error.
Reply fs_add_folder(const Call& c) {
  std::string path = arg_str(c.args, "path");
  Candidate req;
  req.label = folder_label(path);
  req.path = path;
  req.removable = c.svc.is_on_removable_drive(path);
  auto added = c.svc.add_source(c.core, req);
  if (!added) return std::unexpected(added.error());
  Json label_arg = Json::object({{"label", Json(req.label)}});
  if (!*added) {
    notice(c.core, "info", "msg.folder.alreadyIn", fill_template("「{}」已经在资料库里了", {req.label}), label_arg);
  } else if (c.svc.is_cloud_drive_path(path)) {
    notice(c.core, "info", "msg.folder.addedGdOne",
           fill_template("已添加「{}」。这是 Google Drive 的文件夹：为了不把云端文件全部下载到电脑，览匣默认只记文件名。"
                         "想按内容搜，可以在这个文件夹上打开“也读正文”",
                         {req.label}),
           label_arg);
  } else if (c.svc.is_volume_root(path) && skip_system_on(c.core)) {
    // Reached only for a whole disk with the skip rule on; with the rule off the plain notice
    // below is used. The skip sentence goes in twice, as filled-in text and as an argument with
    // its own key.
    LocalizedText skip = skip_system_text();
    LocalizedText t = new_keyed_text("msg.folder.addedWholeOne",
                                     fill_template("已添加「{}」，开始扫描。这是整个磁盘：{}", {req.label, skip.text}),
                                     label_arg);
    push_notice(c.core, "ok", add_keyed_text_arg(std::move(t), "skip", skip));
  } else {
    notice(c.core, "ok", "msg.folder.added", fill_template("已添加「{}」，开始扫描", {req.label}), label_arg);
  }
  return Json(*added);
}

// Stores the rules, adds the candidates one by one and sums up in a single notice. A candidate
// that fails or is already there gets its own notice and does not stop the rest: of five with one
// refused and one known, the summary and the reply both say 3.
Reply index_add_sources(const Call& c) {
  std::optional<Rules> rules;
  if (const Json* r = arg_member(c.args, "rules")) {
    if (auto parsed = rules_from_json_value(*r)) rules = *parsed;  // an invalid record is ignored
  }
  // The rules are the person's choice whatever becomes of the folders: stored
  // before the list is read, so a refused list does not lose them.
  if (rules) {
    LibraryLock lk(c.core);
    if (auto r = setting_put_rules(lk.db(), kSettingRules, *rules); !r) return db_fail(r.error());
  }
  std::vector<Candidate> candidates;
  if (const Json* cs = arg_member(c.args, "candidates")) {
    auto parsed = candidates_from_json_value(*cs);
    // A list that cannot be parsed refuses the whole call before any folder is added. A missing
    // list is treated like an empty one.
    if (!parsed) return std::unexpected(bad_request_error(parsed.error()));
    candidates = std::move(*parsed);
  }
  uint64_t added = 0;
  std::vector<std::string> cloud, whole;
  for (const auto& cand : candidates) {
    auto r = c.svc.add_source(c.core, cand);
    if (!r) {
      push_notice(c.core, "warn", keyed_text_from_error(r.error()));
      continue;
    }
    if (!*r) {
      notice(c.core, "info", "msg.folder.alreadyInPlain", fill_template("{} 已经在资料库里了", {cand.label}),
             Json::object({{"label", Json(cand.label)}}));
      continue;
    }
    ++added;
    // These two tests are independent, unlike the branches in fs_add_folder: a folder that is both
    // is named in both parts of the summary.
    if (c.svc.is_cloud_drive_path(cand.path)) cloud.push_back(cand.label);
    if (c.svc.is_volume_root(cand.path)) whole.push_back(cand.label);
  }
  // An empty list marks the first run as done. The test is on the candidates, not on the number
  // added, so a list whose folders were all refused does not set the mark here.
  if (candidates.empty()) {
    LibraryLock lk(c.core);
    if (auto r = setting_put_bool(lk.db(), kSettingFirstRunDone, true); !r) return db_fail(r.error());
  }
  if (added > 0) {
    std::string count = dec(added);
    // Both stay default-constructed when they do not apply, yet are still filled into the summary
    // and attached as arguments, so one message pattern serves all combinations.
    LocalizedText gd, wh;
    if (!cloud.empty()) {
      gd = add_string_list_arg(
          new_keyed_text("msg.folder.addedGd",
                         fill_template("其中{}是 Google Drive 的文件夹：默认只记文件名，免得把云端文件全部下载到电脑。"
                                       "想按内容搜，可以在「索引管理」里打开“也读正文”。",
                                       {join_cn(cloud)})),
          "names", cloud);
    }
    // The setting is read back after the rules of this call were stored above, so a choice sent
    // along with the folders already decides the wording.
    if (!whole.empty() && skip_system_on(c.core)) {
      LocalizedText skip = skip_system_text();
      wh = add_keyed_text_arg(
          add_string_list_arg(new_keyed_text("msg.folder.addedWhole",
                                             fill_template("{}是整个磁盘：{}", {join_cn(whole), skip.text})),
                              "names", whole),
          "skip", skip);
    }
    LocalizedText summary = new_keyed_text(
        "msg.folder.addedMany",
        fill_template("已添加 {} 个文件夹，开始扫描。文件留在原位置，只建索引。{}{}", {count, gd.text, wh.text}),
        Json::object({{"count", Json(count)}}));
    summary = add_keyed_text_arg(std::move(summary), "gd", gd);
    summary = add_keyed_text_arg(std::move(summary), "whole", wh);
    // A single cloud folder turns the whole summary from "ok" to "info", because its contents are
    // not indexed by default.
    push_notice(c.core, cloud.empty() ? "ok" : "info", std::move(summary));
  }
  return Json(added);
}

Reply index_rescan(const Call& c) {
  if (auto r = c.svc.rescan_all_sources(c.core, RescanReason::Manual); !r) return std::unexpected(r.error());
  notice(c.core, "info", "msg.index.rescanAll", "开始重新扫描所有文件夹");
  return Json(nullptr);
}

Reply index_rebuild(const Call& c) {
  return count_notice(c.svc.rebuild_index(c.core), c.core, "msg.index.rebuild", "开始重建索引：{} 个文件");
}

Reply index_retry_failed(const Call& c) {
  // The source id is handed on as an optional, so the service can tell a missing id from a given
  // one.
  return count_notice(c.svc.retry_failed_files(c.core, arg_opt_str(c.args, "sourceId")), c.core,
                      "msg.task.retryFailed", "重新处理 {} 个失败的文件");
}

Reply tasks_resume(const Call& c) {
  return count_notice(c.svc.resume_task(c.core, arg_str(c.args, "id")), c.core, "msg.task.restart", "重新开始 {} 项");
}

Reply tasks_cancel(const Call& c) {
  auto r = c.svc.cancel_task(c.core, arg_str(c.args, "id"));
  if (!r) return std::unexpected(r.error());
  Json args = Json::object({{"count", Json(dec(r->cancelled))}, {"kept", Json(dec(r->kept))}});
  // The running count only picks the wording and is not shown as a number. With 4 cancelled, 1
  // running and 7 kept, the notice says 4 and 7 and adds that the current item will finish first.
  if (r->running > 0) {
    notice(c.core, "info", "msg.task.cancelRunning",
           fill_template("已取消 {} 项还没做的；正在做的这一项做完就停；做完的 {} 项保留",
                         {dec(r->cancelled), dec(r->kept)}),
           args);
  } else {
    notice(c.core, "info", "msg.task.cancel",
           fill_template("已取消 {} 项还没做的；做完的 {} 项保留", {dec(r->cancelled), dec(r->kept)}), args);
  }
  return serialize_task_cancel_result(*r);
}

Reply files_save_copies(const Call& c) {
  std::vector<std::string> files = arg_str_list(c.args, "fileIds");
  std::vector<std::string> places = arg_str_list(c.args, "locationIds");
  auto n = c.svc.enqueue_copies(c.core, files, places);
  if (!n) return std::unexpected(n.error());
  // The notice counts what was asked for, while the reply is the number enqueue_copies returned.
  // Three files and two places read as 3 and 2 whatever that number is.
  std::string nf = dec(files.size()), np = dec(places.size());
  LocalizedText where = new_keyed_text("msg.storage.places", fill_template("{} 个位置", {np}),
                                       Json::object({{"count", Json(np)}}));
  LocalizedText t = new_keyed_text("msg.storage.copyStart", fill_template("开始保存 {} 个文件到 {}", {nf, where.text}),
                                   Json::object({{"count", Json(nf)}}));
  push_notice(c.core, "info", add_keyed_text_arg(std::move(t), "places", where));
  return Json(*n);
}

Reply note_save(const Call& c) {
  auto f = c.svc.save_note(c.core, arg_str(c.args, "id"), arg_str(c.args, "title"), arg_str(c.args, "body"));
  if (!f) return std::unexpected(f.error());
  // The title comes from the saved note, not from the argument, so the notice shows the one the
  // service settled on.
  Json args = Json::object({{"title", Json(f->title)}});
  if (f->created) {
    notice(c.core, "ok", "msg.note.saved", fill_template("已记下「{}」，几秒后就能搜到", {f->title}), args);
  } else {
    notice(c.core, "ok", "msg.note.updated", fill_template("已保存修改「{}」", {f->title}), args);
  }
  return serialize_saved_note_file(*f);
}

Reply note_delete(const Call& c) {
  auto moved = c.svc.delete_note(c.core, arg_str(c.args, "id"));
  if (!moved) return std::unexpected(moved.error());
  // The service returns the path the note was moved to; the notice names only the folder holding
  // it, so "/notes/trash/a.md" gives "trash".
  std::string folder = std::filesystem::path(*moved).parent_path().filename().string();
  notice(c.core, "ok", "msg.note.deleted",
         fill_template("笔记已删除（放进了“{}”文件夹，需要时可以找回）", {folder}),
         Json::object({{"folder", Json(folder)}}));
  return Json(nullptr);
}

Reply syn_add(const Call& c) {
  search::SearchIndex* idx = keyword_index(c);
  if (idx == nullptr) return std::unexpected(no_index_error());
  // New groups go into the user scene; the caller cannot choose another. The synonym commands work
  // on the keyword index and take no library lock here.
  auto g = search::add_synonym_group(*idx, kWorkspaceId, search::kUserScene, arg_str_list(c.args, "words"));
  if (!g) return std::unexpected(search_error_to_api_error(g.error()));
  return serialize_added_synonym_group(SynonymGroup{g->id, g->scene, g->words, g->builtin});
}

Reply syn_remove(const Call& c) {
  search::SearchIndex* idx = keyword_index(c);
  if (idx == nullptr) return std::unexpected(no_index_error());
  auto r = search::delete_synonym_group(*idx, kWorkspaceId, arg_str(c.args, "id"));
  if (!r) return std::unexpected(search_error_to_api_error(r.error()));
  return Json(nullptr);
}

Reply syn_toggle(const Call& c) {
  search::SearchIndex* idx = keyword_index(c);
  if (idx == nullptr) return std::unexpected(no_index_error());
  auto r = search::set_synonyms_enabled(*idx, kWorkspaceId, arg_bool(c.args, "on"));
  if (!r) return std::unexpected(search_error_to_api_error(r.error()));
  return Json(nullptr);
}

Reply syn_reset(const Call& c) {
  search::SearchIndex* idx = keyword_index(c);
  if (idx == nullptr) return std::unexpected(no_index_error());
  auto r = search::reset_builtin_synonyms(*idx, kWorkspaceId);
  if (!r) return std::unexpected(search_error_to_api_error(r.error()));
  // Of the four synonym commands only this one pushes a notice; the others just reply.
  notice(c.core, "ok", "msg.syn.restored", "已恢复软件自带的同义词");
  return Json(nullptr);
}

}  // namespace qv::commands
