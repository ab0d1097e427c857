// The named queries over the core tables. Statement texts are fixed; only the
// file list's count and the per-source file summary are assembled, from fixed
// pieces.
#include "qv-core/db/queries_core.h"

#include "qv-core/db/library.h"
#include "qv-core/db/queries_support.h"

namespace qv {
namespace {

// Bound at whichever parameter number the statement gives the workspace: ?1 in
// read_file_detail_row, ?2 in read_file_path_ext_pages. The order of the bound values has to
// follow the statement's numbers.
constexpr std::string_view W = kWorkspaceId;

using query_support::count;
using query_support::one_flag;
using query_support::one_text;
using query_support::text_list;

// A probe reads no column: only whether a row came back.
DbResult<bool> query_row_unit(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  // The callback's true is only a filler. Whether the optional holds anything is the answer, so no
  // row gives false while a failed query stays an error.
  auto r = db_query_row(db, sql, params, [](DbRow&) { return true; });
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}

// Folds only A to Z. Bytes of other letters in UTF-8 must match exactly, so the length check up
// front is valid: folding never changes a length.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The candidate clause of the duplicate finder: live files of live sources,
// without mail files, mail paths or sources of mail accounts.
constexpr std::string_view kDupClause =
    "FROM file f JOIN source s ON s.id=f.source_id AND s.workspace_id=f.workspace_id\n"
    "WHERE f.workspace_id=?1 AND f.deleted_at IS NULL AND s.deleted_at IS NULL\n"
    "AND lower(f.ext) NOT IN ('eml','msg')\n"
    "AND s.path NOT LIKE 'mail:%' AND f.path NOT LIKE 'mail:%'\n"
    "AND NOT EXISTS (SELECT 1 FROM mail_account a WHERE a.workspace_id=f.workspace_id AND a.source_id=s.id)";

}  // namespace

// Rounds up to whole units of 1024: 0 gives 0, 1 gives 1, 1024 gives 1 and 1025 gives 2. Looking
// at the remainder instead of adding 1023 first keeps sizes near the 64-bit limit from
// overflowing.
int64_t size_kb(int64_t bytes) { return bytes / 1024 + (bytes % 1024 > 0 ? 1 : 0); }

// Cuts the extension only when the name really ends in a dot and that extension, whatever its
// ASCII case. "Report.PDF" with "pdf" has a suffix of 4, finds the dot at index 6 and gives
// "Report"; "Report" with "pdf" comes back whole.
std::string name_without_ext(std::string_view name, std::string_view ext) {
  const size_t suffix = ext.size() + 1;
  // The size test has to come first, since the index would wrap around for a name shorter than the
  // suffix. Being strict, it also leaves ".pdf" whole, so a name never becomes empty.
  if (name.size() > suffix && name[name.size() - suffix] == '.' && ascii_iequal(name.substr(name.size() - ext.size()), ext))
    return std::string(name.substr(0, name.size() - suffix));
  return std::string(name);
}

// ---- files ----

DbResult<std::optional<FileDetailRow>> read_file_detail_row(Db& db, std::string_view file_id) {
  // The inner join means a file whose source row is gone gives no result, while a source merely
  // marked deleted still does. json_array packs the three error columns into one text and is never
  // NULL: without an error it reads [null,null,null].
  static constexpr std::string_view kSql =
      "SELECT f.id,f.source_id,f.name,f.ext,f.path,f.size,f.mtime,f.pages,f.needs_ocr,f.state,"
      "json_array(f.error,f.error_key,f.error_args),f.err_code,f.retries,s.status\n"
      "FROM file f JOIN source s ON s.id=f.source_id\n"
      "WHERE f.workspace_id=?1 AND f.id=?2 AND f.deleted_at IS NULL";
  // The numbers are positions in the select list. The three error columns count as one, at 10, so
  // err_code is 11 and the source's status 13; a column added in the middle shifts all those after
  // it.
  return db_query_row(db, kSql, {W, file_id}, [](DbRow& r) {
    FileDetailRow f;
    f.id = r.text(0);
    f.source_id = r.text(1);
    f.name = r.text(2);
    f.ext = r.text(3);
    f.path = r.text(4);
    f.size = r.i64(5);
    f.mtime = r.i64(6);
    f.pages = r.u32(7);
    f.needs_ocr = r.flag(8);
    f.state = r.text(9);
    f.error_json = r.text(10);
    f.err_code = r.opt_text(11);
    f.retries = r.u32(12);
    f.source_status = r.text(13);
    return f;
  });
}

// Has no filter on deleted_at, so a file marked deleted still answers here, unlike in
// read_file_detail_row.
DbResult<std::optional<FilePathExtPages>> read_file_path_ext_pages(Db& db, std::string_view file_id) {
  return db_query_row(db, "SELECT path, ext, pages FROM file WHERE id=?1 AND workspace_id=?2", {file_id, W},
                      [](DbRow& r) { return FilePathExtPages{r.text(0), r.text(1), r.u32(2)}; });
}

// Two levels of absence: the outer optional is empty when there is no live file in a live source,
// the inner one when the file is there but its sha256 is NULL. Callers must test both.
DbResult<std::optional<std::optional<std::string>>> read_file_sha256(Db& db, std::string_view file_id) {
  static constexpr std::string_view kSql =
      "SELECT f.sha256\n"
      "FROM file f\n"
      "JOIN source s ON s.id=f.source_id AND s.workspace_id=f.workspace_id\n"
      "WHERE f.id=?1 AND f.workspace_id=?2\n"
      "AND f.deleted_at IS NULL AND s.deleted_at IS NULL";
  return db_query_row(db, kSql, {file_id, W}, [](DbRow& r) { return r.opt_text(0); });
}

// Looks up by id alone, so the path of a file marked deleted can still be read.
DbResult<std::optional<std::string>> read_file_path_by_id(Db& db, std::string_view file_id) {
  return one_text(db, "SELECT path FROM file WHERE id=?1", {file_id});
}

// Sees live rows only; find_file_by_path_for_scan is the lookup that also finds a deleted file at
// the path.
DbResult<std::optional<std::string>> find_file_id_by_path(Db& db, std::string_view path) {
  return one_text(db, "SELECT id FROM file WHERE workspace_id=?1 AND path=?2 AND deleted_at IS NULL", {W, path});
}

DbResult<std::optional<std::string>> read_file_name(Db& db, std::string_view file_id) {
  return one_text(db, "SELECT name FROM file WHERE id=?1", {file_id});
}

DbResult<std::optional<NoteFile>> read_note_file(Db& db, std::string_view file_id) {
  return db_query_row(db, "SELECT path, source_id FROM file WHERE id=?1 AND workspace_id=?2 AND deleted_at IS NULL",
                      {file_id, W}, [](DbRow& r) { return NoteFile{r.text(0), r.text(1)}; });
}

DbResult<std::optional<NameExt>> read_tool_file_name_ext(Db& db, std::string_view file_id) {
  return db_query_row(db, "SELECT name, ext FROM file WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                      {W, file_id}, [](DbRow& r) { return NameExt{r.text(0), r.text(1)}; });
}

// The LEFT JOIN keeps a file whose source row is missing: cloud_body then falls back to 0 and the
// source path to none, so the caller must be ready for a file without a source path.
DbResult<std::optional<FileForParse>> read_file_for_parse(Db& db, std::string_view file_id) {
  static constexpr std::string_view kSql =
      "SELECT f.path, f.name, COALESCE(s.cloud_body,0), s.path FROM file f LEFT JOIN source s ON s.id=f.source_id "
      "WHERE f.id=?1 AND f.deleted_at IS NULL";
  return db_query_row(db, kSql, {file_id},
                      [](DbRow& r) { return FileForParse{r.text(0), r.text(1), r.flag(2), r.opt_text(3)}; });
}

// The state is tested in the query, so a file that has left needs_ocr since its job was queued
// gives no row, just as a deleted one does. An unknown page count is taken as 1.
DbResult<std::optional<FileForOcr>> read_file_for_ocr(Db& db, std::string_view file_id) {
  static constexpr std::string_view kSql =
      "SELECT f.path, f.name, COALESCE(f.pages,1), COALESCE(s.cloud_body,0) FROM file f LEFT JOIN source s ON "
      "s.id=f.source_id WHERE f.id=?1 AND f.deleted_at IS NULL AND f.state='needs_ocr'";
  return db_query_row(db, kSql, {file_id},
                      [](DbRow& r) { return FileForOcr{r.text(0), r.text(1), r.u32(2), r.flag(3)}; });
}

// Answers for deleted files too, and the source path is none when the source row is missing.
DbResult<std::optional<FileAndSourcePath>> read_file_and_source_path(Db& db, std::string_view file_id) {
  return db_query_row(db, "SELECT f.path, s.path FROM file f LEFT JOIN source s ON s.id=f.source_id WHERE f.id=?1",
                      {file_id}, [](DbRow& r) { return FileAndSourcePath{r.text(0), r.opt_text(1)}; });
}

// Returns deleted rows as well, with the fourth column as the flag, so the caller can tell a path
// seen before and deleted from one that was never recorded.
DbResult<std::optional<FileForScan>> find_file_by_path_for_scan(Db& db, std::string_view path) {
  return db_query_row(db,
                      "SELECT id, size, mtime, deleted_at IS NOT NULL, state FROM file WHERE workspace_id=?1 AND path=?2",
                      {W, path}, [](DbRow& r) { return FileForScan{r.text(0), r.i64(1), r.i64(2), r.flag(3), r.text(4)}; });
}

DbResult<std::vector<std::string>> list_source_file_ids(Db& db, std::string_view source_id) {
  return text_list(db, "SELECT id FROM file WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL",
                   {W, source_id});
}

namespace {

// Adds one group of n files. An offline source overrides the file's own state, so 5 queued files
// there add 5 to total and 5 to offline, nothing to queued. A state not named below still goes
// into total, so the parts need not add up to it.
void add_state(FileStateCounts& c, std::string_view state, bool offline, bool retried, int64_t n) {
  c.total += n;
  std::string_view effective = offline ? "offline" : state;
  if (effective == "keyword") c.keyword += n;
  else if (effective == "semantic") c.semantic += n;
  else if (effective == "needs_ocr") c.needs_ocr += n;
  else if (effective == "failed") c.failed += n;
  else if (effective == "offline") c.offline += n;
  else if (effective == "cloud") c.cloud += n;
  else if (effective == "legacy") c.legacy += n;
  else if (effective == "queued") c.queued += n;
  // A subset of queued, not a further state: 3 retried files in the queue add 3 to both. Tested on
  // the file's own state and the source, so files of an offline source never count as retrying.
  if (!offline && state == "queued" && retried) c.retrying += n;
}

}  // namespace

// Combines two reads in memory: the status of each source and the kept counts per source, state
// and retried flag. No file row is read, so the result is as right as the triggers that maintain
// file_count.
DbResult<FileStateCountsBySource> count_files_by_state(Db& db) {
  auto sources = db_query_list(db, "SELECT id,status FROM source", {},
                               [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::map<std::string, bool, std::less<>> offline;  // every source row, deleted ones too
  for (auto& [id, status] : *sources) offline.emplace(std::move(id), status == "offline");

  // A source and state can come as two groups, one for each value of retried. With 7 queued files
  // never retried and 3 retried, add_state runs twice and ends at queued 10, retrying 3.
  struct Group {
    std::string source_id, state;
    int64_t retried = 0, n = 0;
  };
  // A row whose count went to 0 stays in `file_count`; it is skipped here.
  auto groups = db_query_list(db, "SELECT source_id,state,retried,n FROM file_count WHERE workspace_id=?1 AND n<>0",
                              {W}, [](DbRow& r) { return Group{r.text(0), r.text(1), r.i64(2), r.i64(3)}; });
  if (!groups) return std::unexpected(std::move(groups.error()));
  FileStateCountsBySource out;
  for (const auto& g : *groups) {
    auto src = offline.find(g.source_id);
    // Counts whose source has no row at all are left out of both results, as an inner join would
    // do. count_live_files makes no such test, so its number can be higher than all.total.
    if (src == offline.end()) continue;
    add_state(out.all, g.state, src->second, g.retried != 0, g.n);
    // The same group goes into the overall and the per-source counts, which keeps all equal to the
    // sum of by_source. The entry is created on first use, so a source without live files has none
    // and the reader must take that as zeros.
    add_state(out.by_source[g.source_id], g.state, src->second, g.retried != 0, g.n);
  }
  return out;
}

// Both from the live files' kept counts: counting the rows walked every live
// file (tens of milliseconds at 100,000) on every snapshot.
DbResult<int64_t> count_files_needing_ocr(Db& db) {
  // SUM over no rows is NULL, hence the COALESCE. Files of offline sources are included here,
  // while count_files_by_state puts them under offline, so the two figures can differ.
  return count(db, "SELECT COALESCE(SUM(n),0) FROM file_count WHERE workspace_id=?1 AND state='needs_ocr'", {W});
}

// Needs no test for n<>0, since rows that went down to 0 add nothing to the sum.
DbResult<int64_t> count_live_files(Db& db) {
  return count(db, "SELECT COALESCE(SUM(n),0) FROM file_count WHERE workspace_id=?1", {W});
}

// ---- sources ----

DbResult<std::optional<std::string>> find_source_id_by_path(Db& db, std::string_view path) {
  // A source marked deleted does not hold its path: it is passed over, and the result is none
  // unless a live source has the same path.
  return one_text(db, "SELECT id FROM source WHERE workspace_id=?1 AND path=?2 AND deleted_at IS NULL", {W, path});
}

DbResult<std::optional<LabelPath>> read_source_label_path(Db& db, std::string_view source_id) {
  return db_query_row(db, "SELECT label, path FROM source WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                      {W, source_id}, [](DbRow& r) { return LabelPath{r.text(0), r.text(1)}; });
}

// A source deleted after its scan was queued gives no row, which the caller has to treat as
// nothing to scan, not as an error.
DbResult<std::optional<SourceForScan>> read_source_for_scan(Db& db, std::string_view source_id) {
  return db_query_row(db, "SELECT label, path, cloud_body FROM source WHERE id=?1 AND deleted_at IS NULL", {source_id},
                      [](DbRow& r) { return SourceForScan{r.text(0), r.text(1), r.flag(2)}; });
}

DbResult<int64_t> count_live_sources(Db& db) {
  return count(db, "SELECT COUNT(*) FROM source WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

DbResult<std::vector<SourceRow>> list_source_rows(Db& db) {
  static constexpr std::string_view kSql =
      "SELECT id,label,path,removable,status,discovered,ignored,cloud_body FROM source WHERE workspace_id=?1 AND "
      "deleted_at IS NULL ORDER BY created_at";
  return db_query_list(db, kSql, {W}, [](DbRow& r) {
    // Filled by position: the select list, these reads and the members of SourceRow must stay in
    // one order. Swapping two text columns would still compile and put the label where the path
    // belongs.
    return SourceRow{r.text(0), r.text(1), r.text(2), r.flag(3), r.text(4), r.u32(5), r.u32(6), r.flag(7)};
  });
}

DbResult<std::vector<IdPathLabel>> list_sources_for_watch(Db& db) {
  return db_query_list(db, "SELECT id, path, label FROM source WHERE workspace_id=?1 AND deleted_at IS NULL", {W},
                       [](DbRow& r) { return IdPathLabel{r.text(0), r.text(1), r.text(2)}; });
}

DbResult<std::vector<IdLabel>> list_source_labels(Db& db) {
  return db_query_list(db, "SELECT id,label FROM source WHERE workspace_id=?1 AND deleted_at IS NULL", {W},
                       [](DbRow& r) { return IdLabel{r.text(0), r.text(1)}; });
}

// ---- storage locations and copies ----

DbResult<std::string> read_storage_kind(Db& db, std::string_view location_id) {
  // Unlike the lookups that return an optional, a missing location is an error here, so the caller
  // always gets a kind on success. A location marked deleted still gives its kind.
  auto r = one_text(db, "SELECT kind FROM storage_location WHERE id=?1", {location_id});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return std::move(**r);
}

DbResult<std::optional<std::string>> find_storage_by_target(Db& db, std::string_view target) {
  return one_text(db, "SELECT id FROM storage_location WHERE workspace_id=?1 AND target=?2 AND deleted_at IS NULL",
                  {W, target});
}

DbResult<std::optional<StorageSummary>> read_storage_location_summary(Db& db, std::string_view location_id) {
  return db_query_row(
      db, "SELECT kind, label, is_default FROM storage_location WHERE id=?1 AND workspace_id=?2 AND deleted_at IS NULL",
      {location_id, W}, [](DbRow& r) { return StorageSummary{r.text(0), r.text(1), r.flag(2)}; });
}

// Works for a deleted location too, so what still refers to it can be resolved;
// is_location_deleted tells the two cases apart.
DbResult<std::optional<KindTarget>> read_location_kind_target(Db& db, std::string_view location_id) {
  return db_query_row(db, "SELECT kind, target FROM storage_location WHERE id=?1", {location_id},
                      [](DbRow& r) { return KindTarget{r.text(0), r.text(1)}; });
}

// Three answers: none when there is no such row, false for a live location, true for one marked
// deleted. Testing only whether the optional is set would mix up the last two.
DbResult<std::optional<bool>> is_location_deleted(Db& db, std::string_view location_id) {
  return db_query_row(db, "SELECT deleted_at IS NOT NULL FROM storage_location WHERE id=?1", {location_id},
                      [](DbRow& r) { return r.flag(0); });
}

DbResult<int64_t> count_default_storage_locations(Db& db) {
  return count(db, "SELECT COUNT(*) FROM storage_location WHERE workspace_id=?1 AND deleted_at IS NULL AND is_default=1",
               {W});
}

DbResult<int64_t> count_local_storage_locations(Db& db) {
  return count(db, "SELECT COUNT(*) FROM storage_location WHERE workspace_id=?1 AND kind='local' AND deleted_at IS NULL",
               {W});
}

DbResult<std::vector<std::string>> list_storage_targets(Db& db) {
  return text_list(db, "SELECT target FROM storage_location WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

// Kinds are excluded by name, so a new kind whose target is not a folder has to be added to this
// list or its target will be returned as one.
DbResult<std::vector<std::string>> list_copy_target_folders(Db& db) {
  return text_list(db, "SELECT target FROM storage_location WHERE deleted_at IS NULL AND kind NOT IN ('gdrive','baidu')",
                   {});
}

// The first number covers copies in every status, not just the two counted apart: 6 saved, 1
// failed and 3 uploading give 10, 6 and 1. Copies at deleted locations are left out.
DbResult<CopyCounts> count_file_copies_by_status(Db& db) {
  static constexpr std::string_view kSql =
      "SELECT COUNT(*),\n"
      "COALESCE(SUM(CASE WHEN status='saved' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END),0)\n"
      "FROM file_copy WHERE workspace_id=?1\n"
      "AND location_id IN (SELECT id FROM storage_location WHERE workspace_id=?1 AND deleted_at IS NULL)";
  auto r = db_query_row(db, kSql, {W}, [](DbRow& row) { return CopyCounts{row.i64(0), row.i64(1), row.i64(2)}; });
  if (!r) return std::unexpected(std::move(r.error()));
  // An aggregate without GROUP BY returns one row even over an empty table, so this branch only
  // guards the dereference below.
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

// Adds up two tables with different status words: a file copy counts while uploading, a mail copy
// from the time it is queued. With 2 uploading, 1 queued and 1 running the result is 4.
DbResult<int64_t> count_copies_in_progress(Db& db, std::string_view location_id) {
  static constexpr std::string_view kSql =
      "SELECT (SELECT COUNT(*) FROM file_copy WHERE location_id=?1 AND status='uploading')\n"
      "+ (SELECT COUNT(*) FROM mail_b_copy WHERE location_id=?1 AND workspace_id=?2 AND status IN ('queued','running'))";
  return count(db, kSql, {location_id, W});
}

DbResult<int64_t> count_saved_copies_at_location(Db& db, std::string_view location_id) {
  return count(db, "SELECT COUNT(*) FROM file_copy WHERE location_id=?1 AND status='saved'", {location_id});
}

// ---- jobs and batches ----

DbResult<std::optional<ClaimedJob>> claim_next_job(Db& db, int64_t now) {
  // Steps the statement by hand because it both changes a row and returns it. One row is expected;
  // the second step below finishes the statement.
  auto st = db_prepare(db, kClaimNextJobSql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(std::initializer_list<DbValue>{W, now}); !b) return std::unexpected(std::move(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(std::move(has.error()));
  // Finding nothing to claim is the normal idle case and gives an empty optional, not an error.
  if (!*has) return std::optional<ClaimedJob>{};
  DbRow r(*st);
  // The columns are copied out and checked before the next step, because stepping on makes the
  // current row's values invalid.
  ClaimedJob j{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3), r.opt_text(4), r.i64(5)};
  if (!r.ok()) return std::unexpected(*r.error());
  // RETURNING applies the change only when the statement runs to its end.
  auto done = st->step();
  if (!done) return std::unexpected(std::move(done.error()));
  return std::optional<ClaimedJob>(std::move(j));
}

// Looks at the status only, so a queued job whose time has not come yet counts as active as well.
DbResult<int64_t> count_active_jobs(Db& db) {
  return count(db, "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND status IN ('queued','running')", {W});
}

DbResult<std::optional<std::string>> find_active_batch(Db& db, std::string_view kind) {
  return one_text(db, kFindActiveBatchSql, {W, kind});
}

// Any one matching job will do: with LIMIT 1 and no order, which batch is returned when several
// are active is up to the query plan.
DbResult<std::optional<std::string>> find_active_reindex_batch(Db& db) {
  return one_text(
      db, "SELECT batch FROM job WHERE workspace_id=?1 AND kind='reindex' AND status IN ('queued','running') LIMIT 1", {W});
}

// One failed job speaks for the whole batch. Jobs that failed without an error text are passed
// over, and without an order the choice among the others is left to the query plan.
DbResult<std::optional<std::string>> read_first_batch_error(Db& db, std::string_view batch_id) {
  return one_text(db,
                  "SELECT json_array(error, error_key, error_args) FROM job WHERE batch=?1 AND status='failed' AND "
                  "error IS NOT NULL LIMIT 1",
                  {batch_id});
}

// Takes the job touched last, whatever its status. json_array gives [null,null,null] even for a
// job that succeeded, so the status decides whether it failed, not the presence of the second
// field.
DbResult<std::optional<EngineInstallJob>> read_last_engine_install_job(Db& db) {
  static constexpr std::string_view kSql =
      "SELECT status, json_array(error, error_key, error_args) FROM job WHERE workspace_id=?1 AND "
      "kind='engine_install' ORDER BY updated_at DESC LIMIT 1";
  return db_query_row(db, kSql, {W}, [](DbRow& r) { return EngineInstallJob{r.text(0), r.opt_text(1)}; });
}

// A comparison is 0 or 1 in SQLite, so each SUM counts matches. Queued and cancelled jobs are in
// neither figure: 2 running, 5 done, 1 failed and 4 queued give 2 and 6. An unknown batch gives
// two zeros.
DbResult<BatchProgress> count_batch_progress(Db& db, std::string_view batch_id) {
  static constexpr std::string_view kSql =
      "SELECT COALESCE(SUM(status='running'),0), COALESCE(SUM(status IN ('done','failed')),0) FROM job WHERE batch=?1";
  auto r = db_query_row(db, kSql, {batch_id}, [](DbRow& row) { return BatchProgress{row.i64(0), row.i64(1)}; });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

DbResult<bool> batch_exists(Db& db, std::string_view batch_id) {
  return one_flag(db, "SELECT EXISTS(SELECT 1 FROM batch WHERE id=?1 AND workspace_id=?2)", {batch_id, W});
}

// Goes from the job to its batch and looks for any cancelled job there, so one is enough to stop
// the rest. For a job without a batch the comparison is with NULL, which never matches, and the
// answer is false.
DbResult<bool> is_job_batch_cancelled(Db& db, std::string_view job_id) {
  return one_flag(db,
                  "SELECT EXISTS(SELECT 1 FROM job k WHERE k.batch=(SELECT batch FROM job WHERE id=?1) AND "
                  "k.status='cancelled')",
                  {job_id});
}

// The bound is inclusive. Equality on workspace, kind and status followed by a range on updated_at
// is the column order of idx_job_kind_status_updated, so the count reads only the matching stretch
// of it.
DbResult<uint32_t> count_jobs_done_since(Db& db, std::string_view kind, int64_t since_ms) {
  auto r = db_query_row(
      db, "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind=?2 AND status='done' AND updated_at>=?3",
      {W, kind, since_ms}, [](DbRow& row) { return row.u32(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

DbResult<int64_t> count_active_engine_installs(Db& db) {
  return count(
      db, "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind='engine_install' AND status IN ('queued','running')",
      {W});
}

// The flag is bound as ?2 and switches the queued half off inside one fixed statement. With 1 job
// running and 3 queued, true gives 1 and false gives 4.
DbResult<int64_t> count_engine_jobs_pending(Db& db, bool running_only) {
  static constexpr std::string_view kSql =
      "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind IN ('ocr','embed','engine_install')\n"
      "AND (status='running' OR (status='queued' AND ?2=0))";
  return count(db, kSql, {W, running_only});
}

// Can exceed 1 for a parse job: the trigger job_one_queued_read limits queued reads only, so a
// running read and a queued one may stand side by side.
DbResult<int64_t> count_active_jobs_for_file(Db& db, std::string_view kind, std::string_view file_id) {
  return count(db,
               "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind=?2 AND file_id=?3 AND status IN "
               "('queued','running')",
               {W, kind, file_id});
}

DbResult<int64_t> count_active_scans_of_source(Db& db, std::string_view source_id) {
  return count(db,
               "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND kind='scan' AND source_id=?2 AND status IN "
               "('queued','running')",
               {W, source_id});
}

// ---- vectors, settings, the LLM profile and the database check ----

DbResult<std::optional<std::string>> read_chunk_content(Db& db, int64_t chunk_id) {
  return one_text(db, "SELECT content FROM vec_chunk WHERE id=?1", {chunk_id});
}

DbResult<int64_t> count_vec_chunks_of_file(Db& db, std::string_view file_id) {
  return count(db, "SELECT COUNT(*) FROM vec_chunk WHERE workspace_id=?1 AND file_id=?2", {W, file_id});
}

// More than one value means the file's chunks hold vectors of different lengths; an empty list
// means it has none.
DbResult<std::vector<int64_t>> list_vector_dims(Db& db, std::string_view file_id) {
  return db_query_list(db,
                       "SELECT DISTINCT dim FROM vec_chunk\n"
                       "WHERE workspace_id=?1 AND file_id=?2 ORDER BY dim",
                       {W, file_id}, [](DbRow& r) { return r.i64(0); });
}

DbResult<uint64_t> count_vec_chunks(Db& db) {
  auto r = db_query_row(db, "SELECT COUNT(*) FROM vec_chunk WHERE workspace_id=?1", {W},
                        [](DbRow& row) { return row.u64(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

DbResult<int64_t> count_search_chunks_of_file(Db& db, std::string_view file_id) {
  return count(db, "SELECT COUNT(*) FROM search_chunks WHERE workspace_id=?1 AND file_id=?2", {W, file_id});
}

// Reports no error: a failed query and a missing row both give a default-constructed row, so the
// caller cannot tell them apart and must work with those defaults.
LlmProfileRow read_llm_profile(Db& db) {
  auto r = db_query_row(
      db, "SELECT provider, model, key_hint, max_snippets FROM llm_profile WHERE id='default' AND workspace_id=?1", {W},
      [](DbRow& row) { return LlmProfileRow{row.text(0), row.text(1), row.opt_text(2), row.u32(3)}; });
  if (!r || !*r) return LlmProfileRow{};
  return std::move(**r);
}

DbResult<std::vector<IdKeyHint>> list_key_hints(Db& db) {
  // Profiles without a hint are filtered out in the statement, so the second column is never NULL
  // when it is read as plain text.
  return db_query_list(db, "SELECT id, key_hint FROM llm_profile WHERE key_hint IS NOT NULL", {},
                       [](DbRow& r) { return IdKeyHint{r.text(0), r.text(1)}; });
}

DbResult<std::optional<std::string>> read_mail_target_title(Db& db, std::string_view target_id) {
  // Any kind but 'body' takes the attachment form, built from label and subject: "a.pdf" in a mail
  // "Plan" gives 邮件附件：a.pdf（Plan）. Both the target and its mail must be live.
  static constexpr std::string_view kSql =
      "SELECT CASE WHEN t.kind='body' THEN '邮件正文：' || s.subject\n"
      "ELSE '邮件附件：' || t.label || '（' || s.subject || '）' END\n"
      "FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id AND s.workspace_id=t.workspace_id\n"
      "WHERE t.workspace_id=?1 AND t.id=?2 AND t.deleted_at IS NULL AND s.deleted_at IS NULL";
  return one_text(db, kSql, {W, target_id});
}

// ---- smart folders and duplicates ----

DbResult<std::optional<int64_t>> read_smart_folder_last_opened(Db& db, std::string_view folder_id) {
  return db_query_row(db, "SELECT last_opened_at FROM smart_folder WHERE workspace_id=?1 AND id=?2", {W, folder_id},
                      [](DbRow& r) { return r.i64(0); });
}

DbResult<std::vector<Json>> list_smart_excludes(Db& db, std::string_view folder_id) {
  // An exclusion whose file is deleted is hidden by the join but its row stays. The file id breaks
  // ties between equal times, so the order is the same on each read.
  static constexpr std::string_view kSql =
      "SELECT e.file_id,e.at,f.name,f.ext FROM smart_exclude e JOIN file f ON f.id=e.file_id AND f.deleted_at IS NULL\n"
      "WHERE e.workspace_id=?1 AND e.folder_id=?2 ORDER BY e.at DESC, f.id";
  return db_query_list(db, kSql, {W, folder_id}, [](DbRow& r) {
    std::string id = r.text(0);
    int64_t at = r.i64(1);
    std::string name = r.text(2);
    std::string ext = r.text(3);
    return Json::object({{"id", std::move(id)}, {"at", at}, {"name", name_without_ext(name, ext)}, {"ext", ext}});
  });
}

DbResult<bool> smart_folder_is_live(Db& db, std::string_view folder_id) {
  return query_row_unit(db, "SELECT 1 FROM smart_folder WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                        {W, folder_id});
}

// The row's presence is the whole answer; neither the folder nor the file is checked for being
// live, which smart_folder_is_live does for the folder.
DbResult<bool> smart_exclude_exists(Db& db, std::string_view folder_id, std::string_view file_id) {
  return query_row_unit(db, "SELECT 1 FROM smart_exclude WHERE workspace_id=?1 AND folder_id=?2 AND file_id=?3",
                        {W, folder_id, file_id});
}

DbResult<bool> smart_pin_exists(Db& db, std::string_view folder_id, std::string_view file_id) {
  return query_row_unit(db, "SELECT 1 FROM smart_pin WHERE workspace_id=?1 AND folder_id=?2 AND file_id=?3",
                        {W, folder_id, file_id});
}

DbResult<bool> user_mail_source_exists(Db& db, std::string_view source_id) {
  return query_row_unit(db,
                        "SELECT 1 FROM mail_b_source\n"
                        "WHERE workspace_id=?1 AND user_id=?2 AND id=?3",
                        {W, kLocalUserId, source_id});
}

DbResult<uint64_t> count_dup_rows(Db& db) {
  // Shares its clause with read_dup_candidate_page, so the count matches the rows all pages return
  // together while the tables stay unchanged. A condition added to only one of them would break
  // that.
  static const std::string kSql = "SELECT COUNT(*) " + std::string(kDupClause);
  auto r = db_query_row(db, kSql, {W}, [](DbRow& row) { return row.u64(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

// Pages by id instead of by offset: each call continues after the last id of the page before. For
// ids a to e and a size of 2, after "b" come c and d, then e alone. Rows removed between calls
// therefore do not shift later ones out of view.
DbResult<std::vector<DupCandidate>> read_dup_candidate_page(Db& db, std::string_view after_id, int64_t page_size) {
  // The clause ends inside its WHERE and uses only ?1, which is why another AND can follow and the
  // new parameters start at ?2.
  static const std::string kSql = "SELECT f.id,f.name,f.ext,f.path,f.source_id,s.path " + std::string(kDupClause) +
                                  "\nAND f.id>?2 ORDER BY f.id LIMIT ?3";
  return db_query_list(db, kSql, {W, after_id, page_size}, [](DbRow& r) {
    return DupCandidate{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)};
  });
}

}  // namespace qv
