// What the command handlers ask of the subsystems around them: the job queue,
// sources and notes, the keyword search, smart folders, mail, the AI engine,
// retrieval and answers, maintenance and the desktop platform.
//
// Each member is one narrow operation. `default_command_services` fills every
// member with the least behaviour the handlers can rely on (simple library
// statements where the work is small, "not available yet" answers where it is
// not); the subsystem that owns an operation replaces its member in its install
// step, and tests replace members with recorders. A `CommandServices` is built once
// and then only read, from any number of command threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/records/command_records.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-core/records/status_records.h"
#include "qv-core/platform/credentials.h"

namespace qv {

template <class T>
using Answer = std::expected<T, ApiError>;

// The reply of "tasks.cancel": jobs cancelled, jobs left to finish, finished jobs kept.
struct TaskCancelResult {
  uint64_t cancelled = 0;
  uint64_t running = 0;
  uint64_t kept = 0;
};
Json serialize_task_cancel_result(const TaskCancelResult& r);

// The note file a save wrote; `created` tells a new note from an update.
struct SavedNoteFile {
  std::string path;
  std::string name;
  std::string title;
  bool created = false;
};
Json serialize_saved_note_file(const SavedNoteFile& f);

// The outcome of the one-click runtime repair.
struct RepairResult {
  bool ok = false;
  bool reboot = false;
  int64_t code = 0;
  std::string msg;
};
Json serialize_repair_result(const RepairResult& r);

// One library passage picked for an answer.
struct AnswerPassage {
  std::string file_id;
  std::string name;
  std::string path;
  uint32_t page = 0;
  std::string text;
  std::string via;
  bool from_mail = false;
};

// One passage found by meaning: the file or mail-part id it belongs to, its
// stored text, page and score.
struct MeaningHit {
  std::string file_id;  // a file id or a mail index target id
  std::string content;
  uint32_t page = 0;
  float score = 0;
};

// Why the desktop could not open or reveal a file: the system's text and, when
// the opener reported one, its numeric result.
struct OpenFailure {
  std::string text;
  std::optional<int64_t> code;
  std::string text_en;  // the same in English; empty when there is none
};

// Sets the LLM connection-test status, clearing its message and models.
void set_llm_test_state(CoreState& core, std::string status);

struct CommandServices {
  // ---- background jobs and indexing pipeline ----
  std::function<Answer<uint64_t>(CoreState&, const std::vector<std::string>& file_ids,
                                 const std::vector<std::string>& location_ids)> enqueue_copies;
  std::function<Answer<uint64_t>(CoreState&)> retry_failed_copies;
  std::function<Answer<uint64_t>(CoreState&)> rebuild_index;
  std::function<Answer<uint64_t>(CoreState&, const std::optional<std::string>& source_id)> retry_failed_files;
  // Connection held by the caller; the task id of the (possibly reused) reindex batch.
  std::function<DbResult<std::string>(Db&)> start_keyword_rebuild;
  std::function<Answer<TaskCancelResult>(CoreState&, const std::string& task_id)> cancel_task;
  std::function<Answer<uint64_t>(CoreState&, const std::string& task_id)> resume_task;
  // Stores "ai_on", sets the flag; the number of OCR and embedding jobs held or released.
  std::function<Answer<uint64_t>(CoreState&, bool on)> set_ai_enabled;
  std::function<Answer<uint64_t>(CoreState&)> enqueue_ai_work;
  // Connection held by the caller; false when an install job is queued or running.
  std::function<DbResult<bool>(Db&)> enqueue_engine_install;
  // Connection held by the caller, possibly inside its transaction: must not
  // begin or end one itself.
  std::function<DbResult<void>(Db&, std::string_view source_id, const LocalizedText& title)> enqueue_scan;

  // ---- sources, files and notes ----
  // True when added, false when the folder is already in the library.
  std::function<Answer<bool>(CoreState&, const Candidate&)> add_source;
  std::function<Answer<void>(CoreState&, RescanReason)> rescan_all_sources;
  std::function<bool(const std::string& path)> is_cloud_drive_path;
  std::function<Answer<Json>(CoreState&)> list_candidates;
  // The count, or the error why there is none (ETIMEDOUT: the drive did not answer).
  std::function<std::expected<uint64_t, int>(const std::string& path, uint64_t cap)> count_files_capped;
  std::function<Answer<Json>(CoreState&, const Json& args)> classify_drop;
  std::function<Answer<Json>(CoreState&, const Json& args)> list_files;
  // Brings a smart folder's members up to date before its page is listed; takes
  // the library lock itself.
  std::function<Answer<void>(CoreState&, const std::string& smart_id)> refresh_smart_folder;
  std::function<Answer<Json>(CoreState&, const std::string& id)> get_note;
  std::function<Answer<SavedNoteFile>(CoreState&, const std::string& id, const std::string& title,
                                      const std::string& body)> save_note;
  // The path the note file was moved to.
  std::function<Answer<std::string>(CoreState&, const std::string& id)> delete_note;
  std::function<Answer<Json>(CoreState&)> note_folders;
  // Connection held by the caller: the live file's page item, nothing when there is none.
  std::function<Answer<std::optional<FileItem>>(Db&, const std::string& file_id)> read_file_item;
  // Connection held by the caller: the saved copies of these files.
  std::function<Answer<std::vector<FileCopyItem>>(Db&, const std::vector<std::string>& file_ids)> list_file_copies;

  // ---- UI snapshot ----
  std::function<Answer<Json>(CoreState&)> build_snapshot;

  // ---- search ----
  std::function<Answer<SearchResult>(CoreState&, const std::string& q, const std::string& mode)> run_search;

  // ---- smart folders and duplicates ----
  std::function<Answer<Json>(CoreState&, const std::string& name, const Json& args)> handle_smart_command;
  std::function<Answer<void>(CoreState&)> recompute_smart_folders;
  std::function<Answer<Json>(CoreState&)> find_duplicates;
  // The member and pin rows of a removed source's files, in slices on the
  // calling thread (the caller must not hold the library lock).
  std::function<void(CoreState&, const std::string& source_id)> purge_removed_source_smart_rows;

  // ---- mail ----
  // Takes the shared core: adding an account starts the account's first check on its own thread.
  std::function<Answer<Json>(const std::shared_ptr<CoreState>&, const std::string& name, const Json& args)>
      dispatch_mail_command;
  // Takes the shared core: a requested copy runs on its own thread.
  std::function<Answer<Json>(const std::shared_ptr<CoreState>&, const std::string& name, const Json& args)>
      dispatch_mail_copy_command;
  std::function<Answer<Json>(CoreState&, const std::string& name, const Json& args)> dispatch_mail_index_command;

  // ---- AI engine ----
  std::function<Answer<Json>(CoreState&)> check_engine;
  std::function<std::string(CoreState&)> warm_up_engine;
  std::function<bool(CoreState&)> engine_installed;
  std::function<bool(CoreState&)> has_engine_fault;
  std::function<void(CoreState&)> reset_engine_process;
  std::function<std::vector<std::string>()> find_offline_kits;
  std::function<uint32_t(CoreState&)> engine_download_size_mb;
  // The error to answer when there is nothing to install the engine from: no
  // kit found and no download address in this build.
  std::function<std::optional<ApiError>(CoreState&)> engine_kit_missing;
  // The files an installation brings into place, by path below the engine
  // folder and size, as the page's component table lists them.
  std::function<std::vector<EnginePart>(CoreState&)> engine_parts;
  // Embeds the query and finds passages: at most `files` files, `per_file` passages each.
  std::function<Answer<std::vector<MeaningHit>>(CoreState&, const std::string& query, uint32_t files,
                                                uint32_t per_file)>
      search_by_meaning;

  // ---- retrieval, answers and tools ----
  std::function<Answer<std::vector<AnswerPassage>>(CoreState&, const std::string& question, const std::string& mode,
                                                   uint32_t limit)> pick_answer_passages;
  // The answer text, or the failure text.
  // The core's stop flag ends a call in flight as the program closes.
  std::function<std::expected<std::string, std::string>(CoreState&, const std::string& provider, const std::string& model,
                                                        const std::string& key, const std::string& question,
                                                        const std::vector<AnswerPassage>& passages, bool english)>
      answer_from_passages;
  // Starts the connection test in the background; it writes the outcome into the test state.
  std::function<void(std::shared_ptr<CoreState>, const std::string& provider, bool english)> start_llm_connection_test;
  std::function<Answer<Json>(CoreState&, const Json& args)> prepare_tool_run;
  std::function<Answer<Json>(CoreState&, const Json& args)> summarize_file;
  std::function<Answer<Json>(CoreState&, const Json& args)> generate_report;
  std::function<Answer<Json>(CoreState&, const Json& args)> export_report;

  // ---- maintenance ----
  // Connection held by the caller.
  std::function<Answer<Json>(Db&, const std::string& file_id)> get_file_index_info;
  // Takes the connection lock itself.
  std::function<std::optional<PerfSample>(CoreState&)> sample_performance;
  // The check result, or the problem found.
  std::function<std::expected<DbCheckResult, LocalizedText>(const std::filesystem::path& data_dir)> check_library_db;
  // The folder asked to open; or (detail of a failed request, problem).
  std::function<std::expected<std::string, std::pair<std::string, LocalizedText>>(const std::filesystem::path&)>
      open_data_folder;
  std::function<Answer<Json>(const std::filesystem::path& data_dir, bool english)> run_system_check;
  std::function<std::expected<RepairResult, std::string>(const std::string& id, bool english)> repair_vcredist;
  std::function<RepairResult(int64_t code, bool english)> describe_vcredist_exit;
  // Runs while the caller holds the in-memory log; gets a copy of its entries.
  std::function<Answer<Json>(const std::filesystem::path& data_dir, const Json& args,
                             const std::vector<LogEntry>& entries, bool english)> export_logs;
  std::function<Answer<Json>(CoreState&, const Json& args)> update_get, update_set, update_skip, update_check,
      update_download, update_install;

  // ---- desktop platform ----
  std::function<AutostartState(const std::filesystem::path& data_dir)> autostart_state;
  std::function<std::expected<AutostartState, std::string>(const std::filesystem::path& data_dir, bool on)>
      set_autostart;
  std::function<std::vector<std::string>()> list_removable_drives;
  std::function<double(const std::string& root)> free_disk_gb;
  std::function<std::optional<std::string>(const std::string& path)> device_identity;
  std::function<bool(const std::string& path)> is_on_removable_drive;
  // A whole drive: "/" or a mount point.
  std::function<bool(const std::string& path)> is_volume_root;
  // Opens with the default program; true when a reader accepted the page switch.
  std::function<std::expected<bool, OpenFailure>(const std::string& path, const std::string& ext, uint32_t page)>
      open_file_default_app;
  std::function<std::expected<void, OpenFailure>(const std::string& path)> reveal_in_file_manager;
  // The page's message for an opener result (text, key "msg.open.*", args).
  std::function<LocalizedText(std::optional<int64_t> code)> open_error_text;

  // ---- the credential store (never reached with the library lock held) ----
  std::function<std::shared_ptr<CredentialStore>(CoreState&)> credentials;
};

// Every member filled with its least behaviour.
CommandServices default_command_services();


// The answer of an operation whose subsystem is not in this build yet.
ApiError not_available_error();

}  // namespace qv
