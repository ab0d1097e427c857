// Named library queries over the core tables (files, sources, storage
// locations and copies, jobs and batches, vectors, settings, the LLM profile)
// and the job claim.
//
// Each query is one fixed statement prepared on the caller's connection at each
// call, with "ws_personal" bound wherever it names the workspace. One-row
// readers return an empty optional when no row matched, which is not a failure;
// list readers return all rows or the first failure. Nothing here locks or opens
// a transaction: callers hold the core's connection mutex (or use their own
// read-only connection for the database check).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/db/db.h"

namespace qv {

// ---- small shared rules ----

// KB as the page shows sizes: bytes / 1024, a remainder counting one more.
int64_t size_kb(int64_t bytes);
// The name without a trailing "." + ext (ASCII case ignored), only when the name
// is longer than that suffix: "Report.PDF"/"pdf" -> "Report", ".pdf" stays.
std::string name_without_ext(std::string_view name, std::string_view ext);

// ---- files ----

// One live file with its source's status, as the file commands read it. The
// stored message is the JSON array text [error, error_key, error_args]; the file
// commands decode it and finish the page's file item from this row.
struct FileDetailRow {
  std::string id, source_id, name, ext, path;
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t pages = 0;
  bool needs_ocr = false;
  std::string state;
  std::string error_json;
  std::optional<std::string> err_code;
  uint32_t retries = 0;
  std::string source_status;
};
DbResult<std::optional<FileDetailRow>> read_file_detail_row(Db& db, std::string_view file_id);

// One live file's name, path and source status ("ok" when the source row is
// missing) (?1 file id, ?2 workspace); a search prepares it once for all its hits.
inline constexpr std::string_view kFileNamePathStatusSql =
    "SELECT f.name, f.path, COALESCE(s.status,'ok') FROM file f LEFT JOIN source s ON s.id=f.source_id\n"
    "WHERE f.id=?1 AND f.workspace_id=?2 AND f.deleted_at IS NULL";

struct FilePathExtPages {
  std::string path, ext;
  uint32_t pages = 0;
};
DbResult<std::optional<FilePathExtPages>> read_file_path_ext_pages(Db& db, std::string_view file_id);
// Outer optional: the file (and its source) is live; inner: a hash is stored.
DbResult<std::optional<std::optional<std::string>>> read_file_sha256(Db& db, std::string_view file_id);
DbResult<std::optional<std::string>> read_file_path_by_id(Db& db, std::string_view file_id);
DbResult<std::optional<std::string>> find_file_id_by_path(Db& db, std::string_view path);
DbResult<std::optional<std::string>> read_file_name(Db& db, std::string_view file_id);

struct NoteFile {
  std::string path, source_id;
};
DbResult<std::optional<NoteFile>> read_note_file(Db& db, std::string_view file_id);

struct NameExt {
  std::string name, ext;
};
DbResult<std::optional<NameExt>> read_tool_file_name_ext(Db& db, std::string_view file_id);

struct FileForParse {
  std::string path, name;
  bool read_cloud_contents = false;  // false when the source row is missing
  std::optional<std::string> source_path;
};
DbResult<std::optional<FileForParse>> read_file_for_parse(Db& db, std::string_view file_id);

struct FileForOcr {
  std::string path, name;
  uint32_t pages = 0;
  bool read_cloud_contents = false;
};
// Absent when the file no longer waits for OCR.
DbResult<std::optional<FileForOcr>> read_file_for_ocr(Db& db, std::string_view file_id);

struct FileAndSourcePath {
  std::string path;
  std::optional<std::string> source_path;
};
DbResult<std::optional<FileAndSourcePath>> read_file_and_source_path(Db& db, std::string_view file_id);

struct FileForScan {
  std::string id;
  int64_t size = 0;
  int64_t mtime = 0;
  bool deleted = false;
  std::string state;
};
DbResult<std::optional<FileForScan>> find_file_by_path_for_scan(Db& db, std::string_view path);
DbResult<std::vector<std::string>> list_source_file_ids(Db& db, std::string_view source_id);

// A file summary: a file of an offline source counts only as offline;
// "retrying" files count under "queued" as well.
struct FileStateCounts {
  int64_t total = 0, keyword = 0, semantic = 0, needs_ocr = 0, failed = 0, retrying = 0, offline = 0, cloud = 0,
          legacy = 0, queued = 0;
  friend bool operator==(const FileStateCounts&, const FileStateCounts&) = default;
};
// The library's summary and each source's (a source without live files has no
// entry); a file whose source row is gone counts nowhere.
struct FileStateCountsBySource {
  FileStateCounts all;
  std::map<std::string, FileStateCounts, std::less<>> by_source;
};
// Sums over the live-file counts the triggers keep in `file_count` (by source,
// state and whether retried): a few rows read where a summary query per source
// would scan the files once per source.
DbResult<FileStateCountsBySource> count_files_by_state(Db& db);
DbResult<int64_t> count_files_needing_ocr(Db& db);
DbResult<int64_t> count_live_files(Db& db);

// ---- sources ----

DbResult<std::optional<std::string>> find_source_id_by_path(Db& db, std::string_view path);
struct LabelPath {
  std::string label, path;
};
DbResult<std::optional<LabelPath>> read_source_label_path(Db& db, std::string_view source_id);
struct SourceForScan {
  std::string label, path;
  bool read_cloud_contents = false;
};
DbResult<std::optional<SourceForScan>> read_source_for_scan(Db& db, std::string_view source_id);
DbResult<int64_t> count_live_sources(Db& db);
struct SourceRow {
  std::string id, label, path;
  bool removable = false;
  std::string status;
  uint32_t discovered = 0, ignored = 0;
  bool cloud_body = false;
};
// Live sources, oldest first.
DbResult<std::vector<SourceRow>> list_source_rows(Db& db);
struct IdPathLabel {
  std::string id, path, label;
};
DbResult<std::vector<IdPathLabel>> list_sources_for_watch(Db& db);
struct IdLabel {
  std::string id, label;
};
DbResult<std::vector<IdLabel>> list_source_labels(Db& db);

// ---- storage locations and copies ----

// Deleted locations too; no row is a NoRow failure.
DbResult<std::string> read_storage_kind(Db& db, std::string_view location_id);
DbResult<std::optional<std::string>> find_storage_by_target(Db& db, std::string_view target);
struct StorageSummary {
  std::string kind, label;
  bool is_default = false;
};
DbResult<std::optional<StorageSummary>> read_storage_location_summary(Db& db, std::string_view location_id);
struct KindTarget {
  std::string kind, target;
};
DbResult<std::optional<KindTarget>> read_location_kind_target(Db& db, std::string_view location_id);
DbResult<std::optional<bool>> is_location_deleted(Db& db, std::string_view location_id);
DbResult<int64_t> count_default_storage_locations(Db& db);
DbResult<int64_t> count_local_storage_locations(Db& db);
DbResult<std::vector<std::string>> list_storage_targets(Db& db);
// Target folders of every live location that is not a cloud kind, in any workspace.
DbResult<std::vector<std::string>> list_copy_target_folders(Db& db);
struct CopyCounts {
  int64_t all = 0, saved = 0, failed = 0;
};
// Counts only copies in live locations.
DbResult<CopyCounts> count_file_copies_by_status(Db& db);
// File copies being written plus saved-mail copies queued or running.
DbResult<int64_t> count_copies_in_progress(Db& db, std::string_view location_id);
DbResult<int64_t> count_saved_copies_at_location(Db& db, std::string_view location_id);

// ---- jobs and batches ----

struct ClaimedJob {
  std::string id, kind;
  std::optional<std::string> file_id, source_id, location_id;
  int64_t attempts = 0;  // including this claim
};
// Takes the due queued job of lowest kind rank (scan; copy and engine_install;
// parse; ocr; the rest), oldest first, and marks it running in the same
// statement, so two workers never claim one job. Empty when nothing is due.
// The claim's statement (?1 workspace, ?2 now). Choosing and marking are one
// statement, so a job is claimed once; the partial index idx_job_claim walks
// the queued jobs in exactly this order.
inline constexpr std::string_view kClaimNextJobSql =
    "UPDATE job SET status='running', attempts=attempts+1, updated_at=?2 WHERE id=(\n"
    "SELECT id FROM job WHERE workspace_id=?1 AND status='queued' AND next_at<=?2\n"
    "ORDER BY CASE kind WHEN 'scan' THEN 0 WHEN 'copy' THEN 1 WHEN 'engine_install' THEN 1 WHEN 'parse' THEN 2 "
    "WHEN 'ocr' THEN 3 ELSE 4 END, created_at LIMIT 1)\n"
    "RETURNING id, kind, file_id, source_id, location_id, attempts";
DbResult<std::optional<ClaimedJob>> claim_next_job(Db& db, int64_t now_ms);
DbResult<int64_t> count_active_jobs(Db& db);
// The newest batch of the kind with queued or running jobs and no cancelled job.
// The look-up of the newest active batch of a kind (?1 workspace, ?2 kind).
inline constexpr std::string_view kFindActiveBatchSql =
    "SELECT b.id FROM batch b WHERE b.workspace_id=?1 AND b.kind=?2\n"
    "AND EXISTS(SELECT 1 FROM job j WHERE j.batch=b.id AND j.status IN ('queued','running'))\n"
    "AND NOT EXISTS(SELECT 1 FROM job k WHERE k.batch=b.id AND k.status='cancelled')\n"
    "ORDER BY b.created_at DESC LIMIT 1";
DbResult<std::optional<std::string>> find_active_batch(Db& db, std::string_view kind);
DbResult<std::optional<std::string>> find_active_reindex_batch(Db& db);
// The stored message of one failed job of the batch as its JSON array text.
DbResult<std::optional<std::string>> read_first_batch_error(Db& db, std::string_view batch_id);
struct EngineInstallJob {
  std::string status;
  std::optional<std::string> error_json;
};
DbResult<std::optional<EngineInstallJob>> read_last_engine_install_job(Db& db);
struct BatchProgress {
  int64_t running = 0, finished = 0;
};
DbResult<BatchProgress> count_batch_progress(Db& db, std::string_view batch_id);
DbResult<bool> batch_exists(Db& db, std::string_view batch_id);
DbResult<bool> is_job_batch_cancelled(Db& db, std::string_view job_id);
DbResult<uint32_t> count_jobs_done_since(Db& db, std::string_view kind, int64_t since_ms);
DbResult<int64_t> count_active_engine_installs(Db& db);
// OCR, embedding and engine-installation work still to do; with running_only,
// queued jobs are not counted.
DbResult<int64_t> count_engine_jobs_pending(Db& db, bool running_only);
DbResult<int64_t> count_active_jobs_for_file(Db& db, std::string_view kind, std::string_view file_id);
DbResult<int64_t> count_active_scans_of_source(Db& db, std::string_view source_id);

// ---- vectors, settings, the LLM profile and the database check ----

DbResult<std::optional<std::string>> read_chunk_content(Db& db, int64_t chunk_id);
DbResult<int64_t> count_vec_chunks_of_file(Db& db, std::string_view file_id);
DbResult<std::vector<int64_t>> list_vector_dims(Db& db, std::string_view file_id);
DbResult<uint64_t> count_vec_chunks(Db& db);
DbResult<int64_t> count_search_chunks_of_file(Db& db, std::string_view file_id);

// The stored LLM settings; the records layer adds the page-only fields.
struct LlmProfileRow {
  std::string provider = "none";
  std::string model;
  std::optional<std::string> key_hint;
  uint32_t max_snippets = 5;
  bool key_set() const { return key_hint.has_value(); }
};
// Never fails: no row, or any failure, gives the defaults.
LlmProfileRow read_llm_profile(Db& db);
struct IdKeyHint {
  std::string id, key_hint;
};
DbResult<std::vector<IdKeyHint>> list_key_hints(Db& db);

// The display title of a live mail index target of a live message.
DbResult<std::optional<std::string>> read_mail_target_title(Db& db, std::string_view target_id);

// ---- smart folders and duplicates ----

DbResult<std::optional<int64_t>> read_smart_folder_last_opened(Db& db, std::string_view folder_id);
// Objects {id, at, name, ext} of the folder's exclusions, newest first.
DbResult<std::vector<Json>> list_smart_excludes(Db& db, std::string_view folder_id);

// Row probes: whether a row exists.
DbResult<bool> smart_folder_is_live(Db& db, std::string_view folder_id);
DbResult<bool> smart_exclude_exists(Db& db, std::string_view folder_id, std::string_view file_id);
DbResult<bool> smart_pin_exists(Db& db, std::string_view folder_id, std::string_view file_id);
DbResult<bool> user_mail_source_exists(Db& db, std::string_view source_id);

DbResult<uint64_t> count_dup_rows(Db& db);
// The files the duplicate search may compare: live files of live sources, mail
// files, mail paths and the save folders of mail accounts left out (their
// copies are the mail library's business).
struct DupCandidate {
  std::string id, name, ext, path, source_id, source_path;  // the stored name, extension included
};
// A page of duplicate candidates after `after_id` ("" for the first page), by id.
DbResult<std::vector<DupCandidate>> read_dup_candidate_page(Db& db, std::string_view after_id, int64_t page_size);

}  // namespace qv
