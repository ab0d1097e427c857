/*
 * Turns the state shown by the GUI, and search results, into JSON values, and log entries into
 * text as well. serialize_gui_snapshot is the outermost call: it runs the serializers of the
 * single records, using record_array for lists, and joins their results in one object. A missing
 * value is either left out or written as null, depending on the key, so a reader of the JSON
 * relies on that choice and it should be kept when a member is changed. The functions only read
 * the record they are given and share no state.
 */
#include "qv-core/records/snapshot_records.h"

#include <utility>

namespace qv {

namespace {

// Order and duplicates are kept, and an empty list gives [], so the key that holds it stays
// present.
Json string_array(const std::vector<std::string>& list) {
  JsonArray a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return Json(std::move(a));
}

// Calls serialize once per element, in list order. It is any callable that returns a Json, so the
// serializers below are passed by name.
template <class T, class F>
Json record_array(const std::vector<T>& list, F serialize) {
  JsonArray a;
  a.reserve(list.size());
  for (const auto& item : list) a.push_back(serialize(item));
  return Json(std::move(a));
}

// Tests whether a value is set, not what it is: an optional number holding 0 is written as 0, and
// only an unset one leaves the key out.
template <class T>
void put_optional(JsonObject& o, const char* key, const std::optional<T>& v) {
  if (v) o.insert_or_assign(key, Json(*v));
}

// Writes true or nothing, so a missing key has to be read as false. A bool stored with emplace,
// such as "removable", is written in both cases.
void put_flag(JsonObject& o, const char* key, bool v) {
  if (v) o.insert_or_assign(key, Json(true));
}

}  // namespace

// All ten counts are written whatever their value, so no key has to be tested for.
Json serialize_file_summary(const FileSummary& s) {
  return Json::object({{"total", s.total},
                       {"keyword", s.keyword},
                       {"semantic", s.semantic},
                       {"needsOcr", s.needs_ocr},
                       {"failed", s.failed},
                       {"retrying", s.retrying},
                       {"offline", s.offline},
                       {"cloud", s.cloud},
                       {"legacy", s.legacy},
                       {"queued", s.queued}});
}

Json serialize_copy_summary(const CopySummary& s) {
  return Json::object({{"total", s.total}, {"saved", s.saved}, {"failed", s.failed}, {"pending", s.pending}});
}

Json serialize_source_item(const SourceItem& s) {
  JsonObject o;
  o.emplace("id", s.id);
  // Can add up to three members, "label", "labelKey" and "labelArgs", so no other member of this
  // object may use those names.
  put_keyed_text(o, "label", s.label);
  o.emplace("path", s.path);
  o.emplace("removable", s.removable);
  o.emplace("status", s.status);
  o.emplace("discovered", s.discovered);
  o.emplace("ignored", s.ignored);
  o.emplace("total", s.total);
  o.emplace("workspaceId", s.workspace_id);
  put_optional(o, "cloud", s.cloud);
  o.emplace("cloudBody", s.cloud_body);
  // A missing "fileSummary" says that the source has no summary, which differs from a summary
  // whose counts are 0.
  if (s.file_summary) o.emplace("fileSummary", serialize_file_summary(*s.file_summary));
  if (s.slow) o.emplace("slow", true);
  return Json(std::move(o));
}

Json serialize_task_item(const TaskItem& t) {
  JsonObject o;
  o.emplace("id", t.id);
  o.emplace("kind", t.kind);
  // A task that is not tied to a source has no "sourceId" key.
  put_optional(o, "sourceId", t.source_id);
  put_keyed_text(o, "title", t.title);
  o.emplace("status", t.status);
  o.emplace("done", t.done);
  o.emplace("total", t.total);
  o.emplace("failed", t.failed);
  o.emplace("cancelled", t.cancelled);
  put_keyed_text(o, "note", t.note);
  return Json(std::move(o));
}

Json serialize_engine(const Engine& e) {
  JsonObject o;
  o.emplace("status", e.status);
  o.emplace("progress", e.progress);
  o.emplace("sizeMB", e.size_mb);
  put_keyed_text(o, "error", e.error);
  put_optional(o, "stage", e.stage);
  put_optional(o, "stageId", e.stage_id);
  // Three states share this key: unset gives null, true gives true, and false leaves the key out.
  // A reader must therefore tell null from missing.
  if (!e.offline_kit) o.emplace("offlineKit", Json(nullptr));
  else put_flag(o, "offlineKit", *e.offline_kit);
  // An engine without parts has no "parts" key at all, unlike the lists in the snapshot, which are
  // written as [].
  if (!e.parts.empty()) {
    JsonArray parts;
    for (const EnginePart& p : e.parts) parts.push_back(Json::object({{"bytes", Json(p.bytes)}, {"path", Json(p.path)}}));
    o.emplace("parts", Json(std::move(parts)));
  }
  return Json(std::move(o));
}

Json serialize_storage_item(const StorageItem& s) {
  JsonObject o;
  o.emplace("id", s.id);
  o.emplace("kind", s.kind);
  o.emplace("label", s.label);
  o.emplace("target", s.target);
  o.emplace("status", s.status);
  o.emplace("isDefault", s.is_default);
  put_optional(o, "account", s.account);
  // "freeGB" is present either way, with null for an unset size, while an unset "account" or
  // "savedCopies" is left out.
  if (s.free_gb) o.emplace("freeGB", *s.free_gb);
  else o.emplace("freeGB", Json(nullptr));
  put_keyed_text(o, "note", s.note);
  o.emplace("workspaceId", s.workspace_id);
  put_optional(o, "savedCopies", s.saved_copies);
  return Json(std::move(o));
}

Json serialize_file_copy_item(const FileCopyItem& c) {
  JsonObject o;
  o.emplace("id", c.id);
  o.emplace("fileId", c.file_id);
  o.emplace("locationId", c.location_id);
  o.emplace("status", c.status);
  o.emplace("progress", c.progress);
  put_keyed_text(o, "error", c.error);
  put_optional(o, "destPath", c.dest_path);
  put_optional(o, "savedAt", c.saved_at);
  return Json(std::move(o));
}

Json serialize_file_item(const FileItem& f) {
  JsonObject o;
  o.emplace("id", f.id);
  o.emplace("sourceId", f.source_id);
  o.emplace("name", f.name);
  o.emplace("ext", f.ext);
  o.emplace("path", f.path);
  o.emplace("sizeKB", f.size_kb);
  o.emplace("modifiedAt", f.modified_at);
  o.emplace("pages", f.pages);
  o.emplace("needsOcr", f.needs_ocr);
  o.emplace("state", f.state);
  // The error text and its translation data go to "error", "errorKey" and "errorArgs"; "errCode"
  // is a separate member and can be present or missing independently of them.
  put_keyed_text(o, "error", f.error);
  put_optional(o, "errCode", f.err_code);
  o.emplace("retries", f.retries);
  // These three appear only when true, so an ordinary file carries none of them.
  put_flag(o, "hasNewFormat", f.has_new_format);
  put_flag(o, "mailOriginalAvailable", f.mail_original_available);
  put_flag(o, "mailCopy", f.mail_copy);
  return Json(std::move(o));
}

// The defaults are whatever LlmSettings initializes its members to, so there is no second list of
// them to keep in step.
LlmSettings default_llm_settings() { return LlmSettings{}; }

Json serialize_llm_settings(const LlmSettings& l) {
  JsonObject o;
  o.emplace("provider", l.provider);
  o.emplace("model", l.model);
  // Only facts about the key are written, as "keySet", "keyLost" and perhaps "keyHint"; no member
  // here is named for the key itself.
  o.emplace("keySet", l.key_set);
  o.emplace("keyLost", l.key_lost);
  put_optional(o, "keyHint", l.key_hint);
  o.emplace("test", l.test);
  put_optional(o, "testMsg", l.test_msg);
  o.emplace("maxSnippets", l.max_snippets);
  o.emplace("models", string_array(l.models));
  return Json(std::move(o));
}

// The same five members are listed again in log_export_entry_text, so a new one has to be added in
// both places.
Json serialize_log_entry(const LogEntry& e) {
  JsonObject o;
  o.emplace("at", e.at);
  o.emplace("level", e.level);
  o.emplace("src", e.src);
  put_optional(o, "code", e.code);
  o.emplace("msg", e.msg);
  return Json(std::move(o));
}

// Text keeps the order of the calls, with code between src and msg. An entry without a code, of
// level "info", src "db" and msg "ok", ends in "level":"info","src":"db","msg":"ok"}.
std::string log_export_entry_text(const LogEntry& e) {
  JsonText t;
  t.begin_object().field("at", e.at).field("level", e.level).field("src", e.src);
  if (e.code) t.field("code", *e.code);
  t.field("msg", e.msg).end_object();
  return t.take();
}

// Writes the object alone, with no separator or line break after it; those are left to the caller.
bool write_log_export_entry(const LogEntry& e, std::ostream& out) {
  std::string line = log_export_entry_text(e);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // The stream's error state stays set until it is cleared, so false can also come from a failure
  // before this call. True does not mean the data has been flushed, because the stream may still
  // buffer it.
  return static_cast<bool>(out);
}

// The synonym list is the largest part of every snapshot, so its members are
// moved into place: an object made from a list of pairs copies each value.
Json serialize_synonym_group(const SynonymGroup& g) {
  JsonObject o;
  o.emplace("builtin", g.builtin);
  o.emplace("id", g.id);
  o.emplace("scene", g.scene);
  o.emplace("words", string_array(g.words));
  return Json(std::move(o));
}

Json serialize_synonyms(const Synonyms& s) {
  JsonObject o;
  // The groups keep their list order; only the keys inside each object are sorted.
  o.emplace("groups", record_array(s.groups, serialize_synonym_group));
  o.emplace("on", s.on);
  return Json(std::move(o));
}

Json serialize_user_info(const UserInfo& u) { return Json::object({{"id", u.id}, {"name", u.name}}); }

Json serialize_search_hit_mail(const SearchHitMail& m) {
  return Json::object({{"sourceId", m.source_id},
                       {"targetId", m.target_id},
                       {"kind", m.kind},
                       {"accountId", m.account_id},
                       {"originalAvailable", m.original_available}});
}

Json serialize_search_hit(const SearchHit& h) {
  JsonObject o;
  o.emplace("fileId", h.file_id);
  o.emplace("name", h.name);
  o.emplace("path", h.path);
  o.emplace("page", h.page);
  o.emplace("snippet", h.snippet);
  o.emplace("context", h.context);
  o.emplace("via", h.via);
  o.emplace("score", Json(h.score));
  o.emplace("offline", h.offline);
  // Left out, not null, when the hit has no mail part, so the presence of the key marks a hit that
  // has one.
  if (h.mail) o.emplace("mail", serialize_search_hit_mail(*h.mail));
  return Json(std::move(o));
}

Json serialize_search_result(const SearchResult& r) {
  // All six keys are present, with [] for a search without hits, expanded words or used synonyms.
  // The hits keep the order in which r holds them.
  return Json::object({{"q", r.q},
                       {"mode", r.mode},
                       {"hits", record_array(r.hits, serialize_search_hit)},
                       {"ms", r.ms},
                       {"expanded", string_array(r.expanded)},
                       {"synUsed", string_array(r.syn_used)}});
}

// The keys of an object value fall into byte order, so the order of these calls does not show in
// the result and a new member can go anywhere. A member that is not always set needs a decision
// between put_optional and an explicit null.
Json serialize_gui_snapshot(const GuiSnapshot& s) {
  JsonObject o;
  o.emplace("firstRun", s.first_run);
  o.emplace("lang", s.lang);
  o.emplace("langPref", s.lang_pref);
  o.emplace("sources", record_array(s.sources, serialize_source_item));
  o.emplace("tasks", record_array(s.tasks, serialize_task_item));
  o.emplace("engine", serialize_engine(s.engine));
  o.emplace("rules", rules_to_json_value(s.rules));
  o.emplace("speed", s.speed);
  o.emplace("watch", s.watch);
  // "perf" is always a member: without a sample it holds a default Json, so a reader tests its
  // value and not its presence.
  o.emplace("perf", s.perf ? serialize_perf_sample(*s.perf) : Json());
  o.emplace("storages", record_array(s.storages, serialize_storage_item));
  o.emplace("llm", serialize_llm_settings(s.llm));
  o.emplace("online", s.online);
  o.emplace("user", serialize_user_info(s.user));
  o.emplace("paused", s.paused);
  o.emplace("params", index_params_to_json_value(s.params));
  o.emplace("synonyms", serialize_synonyms(s.synonyms));
  o.emplace("logs", record_array(s.logs, serialize_log_entry));
  // These members are missing from a snapshot unless the matching optional is set, here and for
  // "notesSourceId" and "libraryChange" further down.
  put_optional(o, "restoredAt", s.restored_at);
  put_optional(o, "restoredJobs", s.restored_jobs);
  put_optional(o, "dbRecovered", s.db_recovered);
  if (s.db_recovered_info) o.emplace("dbRecoveredInfo", serialize_db_recovered_info(*s.db_recovered_info));
  put_optional(o, "notesSourceId", s.notes_source_id);
  // The entries need no serializer, since each converts to Json by itself. s is const, so they are
  // copied into the new array and the snapshot record stays usable.
  o.emplace("smart", Json(JsonArray(s.smart.begin(), s.smart.end())));
  o.emplace("real", s.real);
  o.emplace("fileSummary", serialize_file_summary(s.file_summary));
  o.emplace("recentFiles", record_array(s.recent_files, serialize_file_item));
  o.emplace("copySummary", serialize_copy_summary(s.copy_summary));
  put_optional(o, "libraryChange", s.library_change);
  return Json(std::move(o));
}

}  // namespace qv
