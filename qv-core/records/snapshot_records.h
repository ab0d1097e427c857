// The records through which the page sees the whole system: the UI snapshot
// (`snapshot.get`, event qv://state) with its member records, the file, copy and
// storage records of the file commands, the search answer, the LLM settings and
// the activity-log entry with its exported text line.
//
// Each serialiser gives a JSON object value (members in byte order of their
// keys): a key marked "absent" below is left out when unset, an arguments object
// when empty, a flag marked "only when true" when false. They cannot fail.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/records/command_records.h"
#include "qv-core/core/index_params.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/records/status_records.h"

namespace qv {

// Counters of live files by effective state ("offline" when the source is offline).
struct FileSummary {
  uint32_t total = 0;
  uint32_t keyword = 0;
  uint32_t semantic = 0;
  uint32_t needs_ocr = 0;  // "needsOcr"
  uint32_t failed = 0;
  uint32_t retrying = 0;   // queued files with retries, also counted in `queued`
  uint32_t offline = 0;
  uint32_t cloud = 0;
  uint32_t legacy = 0;
  uint32_t queued = 0;

  friend bool operator==(const FileSummary&, const FileSummary&) = default;
};

// Counters of the file copies in live storage locations.
struct CopySummary {
  uint32_t total = 0;
  uint32_t saved = 0;
  uint32_t failed = 0;
  uint32_t pending = 0;

  friend bool operator==(const CopySummary&, const CopySummary&) = default;
};

struct SourceItem {
  std::string id;
  LocalizedText label;  // "label", "labelKey" (absent), "labelArgs" (empty)
  std::string path;
  bool removable = false;
  std::string status;
  uint32_t discovered = 0;
  uint32_t ignored = 0;
  uint32_t total = 0;  // equals `discovered`
  std::string workspace_id = "ws_personal";  // "workspaceId"
  std::optional<std::string> cloud;          // "gdrive"; absent
  bool cloud_body = false;                   // "cloudBody"
  std::optional<FileSummary> file_summary;   // "fileSummary"; absent
  bool slow = false;  // "slow": its drive answers, but late; absent when not

  friend bool operator==(const SourceItem&, const SourceItem&) = default;
};

struct TaskItem {
  std::string id;
  std::string kind;
  std::optional<std::string> source_id;  // "sourceId"; absent
  LocalizedText title;                   // "title", "titleKey", "titleArgs"
  std::string status;
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t failed = 0;
  uint32_t cancelled = 0;
  std::optional<LocalizedText> note;  // "note", "noteKey", "noteArgs"; absent

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

// One file an installation of the engine brings into place.
struct EnginePart {
  std::string path;  // below the engine folder, "/"-separated
  uint64_t bytes = 0;

  friend bool operator==(const EnginePart&, const EnginePart&) = default;
};

// State of the AI engine and its installation.
struct Engine {
  std::string status = "not_installed";
  uint32_t progress = 0;  // percent
  uint32_t size_mb = 0;   // "sizeMB"
  std::optional<LocalizedText> error;  // "error", "errorKey", "errorArgs"; absent
  std::optional<std::string> stage;
  std::optional<std::string> stage_id;  // "stageId"
  // "offlineKit": true when a kit is known to be there, absent when none is,
  // null while the first look for one has not answered.
  std::optional<bool> offline_kit = false;
  std::vector<EnginePart> parts;        // "parts" [{"bytes","path"}]; only when not empty

  friend bool operator==(const Engine&, const Engine&) = default;
};

struct StorageItem {
  std::string id;
  std::string kind;
  std::string label;
  std::string target;
  std::string status;
  bool is_default = false;              // "isDefault"
  std::optional<std::string> account;   // absent
  // "freeGB": null while the location's drive has not answered yet (0 when it
  // cannot be measured).
  std::optional<double> free_gb = 0;
  std::optional<LocalizedText> note;    // "note", "noteKey", "noteArgs"; absent
  std::string workspace_id = "ws_personal";
  std::optional<uint32_t> saved_copies;  // "savedCopies"; absent

  friend bool operator==(const StorageItem&, const StorageItem&) = default;
};

struct FileCopyItem {
  std::string id;
  std::string file_id;      // "fileId"
  std::string location_id;  // "locationId"
  std::string status;
  uint32_t progress = 0;
  std::optional<LocalizedText> error;     // absent
  std::optional<std::string> dest_path;   // "destPath"; absent
  std::optional<int64_t> saved_at;        // "savedAt"; absent

  friend bool operator==(const FileCopyItem&, const FileCopyItem&) = default;
};

struct FileItem {
  std::string id;
  std::string source_id;  // "sourceId"
  std::string name;       // display name (the filler drops a trailing ".ext")
  std::string ext;
  std::string path;
  uint64_t size_kb = 0;     // "sizeKB"
  int64_t modified_at = 0;  // "modifiedAt"
  uint32_t pages = 0;
  bool needs_ocr = false;   // "needsOcr"
  std::string state;
  std::optional<LocalizedText> error;    // "error", "errorKey", "errorArgs"; absent
  std::optional<std::string> err_code;   // "errCode"; absent
  uint32_t retries = 0;
  bool has_new_format = false;           // "hasNewFormat"; only when true
  bool mail_original_available = false;  // "mailOriginalAvailable"; only when true
  bool mail_copy = false;                // "mailCopy"; only when true

  friend bool operator==(const FileItem&, const FileItem&) = default;
};

struct LlmSettings {
  std::string provider = "none";  // "none", "deepseek" or "openai"
  std::string model;
  bool key_set = false;                   // "keySet"
  bool key_lost = false;                  // "keyLost"
  std::optional<std::string> key_hint;    // "keyHint"; absent
  std::string test = "untested";
  std::optional<std::string> test_msg;    // "testMsg"; absent
  uint32_t max_snippets = 5;              // "maxSnippets"
  std::vector<std::string> models;

  friend bool operator==(const LlmSettings&, const LlmSettings&) = default;
};

// One activity-log entry.
struct LogEntry {
  int64_t at = 0;
  std::string level;  // "info", "warn" or "error"
  std::string src;    // "core", "db", "engine", ...
  std::optional<std::string> code;  // absent
  std::string msg;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct SynonymGroup {
  std::string id;
  std::string scene;
  std::vector<std::string> words;  // ascending byte order
  bool builtin = false;

  friend bool operator==(const SynonymGroup&, const SynonymGroup&) = default;
};

struct Synonyms {
  bool on = true;
  std::vector<SynonymGroup> groups;  // ascending group id

  friend bool operator==(const Synonyms&, const Synonyms&) = default;
};

struct UserInfo {
  std::string id;
  std::string name;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// Marks a hit inside an indexed mail message.
struct SearchHitMail {
  std::string source_id;   // "sourceId"
  std::string target_id;   // "targetId"
  std::string kind;
  std::string account_id;  // "accountId"
  bool original_available = false;  // "originalAvailable"

  friend bool operator==(const SearchHitMail&, const SearchHitMail&) = default;
};

struct SearchHit {
  std::string file_id;  // "fileId"
  std::string name;
  std::string path;
  uint32_t page = 0;
  std::string snippet;
  std::string context;
  std::string via;  // "name", "keyword", "synonym" or "semantic"
  float score = 0;  // written widened to a double
  bool offline = false;
  std::optional<SearchHitMail> mail;  // absent

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct SearchResult {
  std::string q;
  std::string mode;  // "semantic" or "keyword"
  std::vector<SearchHit> hits;
  uint64_t ms = 0;
  std::vector<std::string> expanded;
  std::vector<std::string> syn_used;  // "synUsed"

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The whole UI state the page renders.
struct GuiSnapshot {
  bool first_run = false;  // "firstRun"
  std::string lang;        // "zh-CN" or "en"
  std::string lang_pref;   // "langPref": "en", "zh-CN" or "auto"
  std::vector<SourceItem> sources;
  std::vector<TaskItem> tasks;
  Engine engine;
  Rules rules;
  uint32_t speed = 1;
  bool watch = true;
  std::optional<PerfSample> perf;  // written as null when unset
  std::vector<StorageItem> storages;
  LlmSettings llm;
  bool online = true;
  UserInfo user;
  bool paused = false;
  IndexParams params;
  Synonyms synonyms;
  std::vector<LogEntry> logs;
  std::optional<int64_t> restored_at;    // "restoredAt"; absent
  std::optional<int64_t> restored_jobs;  // "restoredJobs"; absent
  std::optional<std::string> db_recovered;           // "dbRecovered"; absent
  std::optional<DbRecoveredInfo> db_recovered_info;  // "dbRecoveredInfo"; absent
  std::optional<std::string> notes_source_id;        // "notesSourceId"; absent
  std::vector<Json> smart;  // smart-folder items, already in their JSON form
  bool real = true;
  FileSummary file_summary;  // "fileSummary"
  std::vector<FileItem> recent_files;  // "recentFiles"
  CopySummary copy_summary;  // "copySummary"
  // "libraryChange": moves with every change the library commits, and only
  // then, so a page refreshes the lists it shows (files, mail) when it moves
  // rather than asking for them on a timer; absent when not built from a library
  std::optional<uint64_t> library_change;

  friend bool operator==(const GuiSnapshot&, const GuiSnapshot&) = default;
};

Json serialize_gui_snapshot(const GuiSnapshot& s);
Json serialize_source_item(const SourceItem& s);
Json serialize_task_item(const TaskItem& t);
Json serialize_engine(const Engine& e);
Json serialize_storage_item(const StorageItem& s);
Json serialize_file_copy_item(const FileCopyItem& c);
Json serialize_file_summary(const FileSummary& s);
Json serialize_copy_summary(const CopySummary& s);
Json serialize_file_item(const FileItem& f);
Json serialize_llm_settings(const LlmSettings& l);
Json serialize_log_entry(const LogEntry& e);
Json serialize_synonym_group(const SynonymGroup& g);
Json serialize_synonyms(const Synonyms& s);
Json serialize_user_info(const UserInfo& u);
Json serialize_search_hit_mail(const SearchHitMail& m);
Json serialize_search_hit(const SearchHit& h);
Json serialize_search_result(const SearchResult& r);

// The LLM settings before any profile or connection state is laid over them.
LlmSettings default_llm_settings();

// One exported log line's JSON: keys at, level, src, code (only when present),
// msg, in that order, compact.
std::string log_export_entry_text(const LogEntry& e);
// Appends that text to `out`; false when the stream failed (its state tells why,
// and what was already written stays).
bool write_log_export_entry(const LogEntry& e, std::ostream& out);

}  // namespace qv
