/*
 * Ties a step's result to the file row it was made from. A step reads the stamp before its slow
 * work, then opens a write transaction and tests the stamp again there, writing only if it still
 * holds. The test exists for two kinds of connection, and both run the same SQL, so they cannot
 * disagree on what counts as current.
 */
#include "qv-core/jobs/file_stamp.h"

#include <string>

#include "qv-core/jobs/queue.h"

namespace qv {
namespace {

constexpr std::string_view kReadStamp =
    "SELECT size, mtime, generation FROM file WHERE id=?1 AND deleted_at IS NULL";
// A deleted or missing row gives 0 here, so a removed file reads as stale, not as an error.
constexpr std::string_view kStampHolds =
    "SELECT EXISTS(SELECT 1 FROM file WHERE id=?1 AND deleted_at IS NULL AND size=?2 AND mtime=?3 AND "
    "generation=?4)";

}  // namespace

DbResult<void> WriteTransaction::begin() {
  // IMMEDIATE takes the write lock at once, so no other connection can change the row between the
  // stamp test and the commit.
  auto r = db_execute(db_, "BEGIN IMMEDIATE");
  if (!r) return std::unexpected(r.error());
  open_ = true;
  return {};
}

DbResult<void> WriteTransaction::commit() {
  // Cleared before the commit runs, so the destructor does not roll back after it, whatever it
  // answers.
  open_ = false;
  return db_commit(db_);
}

WriteTransaction::~WriteTransaction() {
  if (open_) db_rollback_quietly(db_);
}

DbResult<std::optional<FileStamp>> read_file_stamp(Db& db, std::string_view file_id) {
  return db_query_row(db, kReadStamp, {file_id},
                      [](DbRow& r) { return FileStamp{r.i64(0), r.i64(1), r.i64(2)}; });
}

DbResult<bool> file_stamp_holds(Db& db, std::string_view file_id, const FileStamp& stamp) {
  auto r = db_query_row(db, kStampHolds, {file_id, stamp.size, stamp.mtime, stamp.generation},
                        [](DbRow& row) { return row.flag(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(false);
}

DbResult<bool> drop_stale_result(Db& db, std::string_view job_id, std::string_view file_id, const FileStamp& stamp,
                                 int64_t now) {
  auto holds = file_stamp_holds(db, file_id, stamp);
  if (!holds) return std::unexpected(std::move(holds.error()));
  // With generation 4 in the stamp and 5 in the row, the job is marked done and the answer is
  // true; a caller inside a transaction must still commit to keep that mark.
  if (*holds) return false;
  if (auto d = mark_job_done(db, job_id, now); !d) return std::unexpected(std::move(d.error()));
  return true;
}

search::SearchResult<bool> file_stamp_holds(sqlite3* db, std::string_view file_id, const FileStamp& stamp) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kStampHolds.data(), static_cast<int>(kStampHolds.size()), &st, nullptr) != SQLITE_OK)
    return std::unexpected(search::SearchError{search::SearchError::Kind::Db, sqlite3_errmsg(db)});
  sqlite3_bind_text(st, 1, file_id.data(), static_cast<int>(file_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, stamp.size);
  sqlite3_bind_int64(st, 3, stamp.mtime);
  sqlite3_bind_int64(st, 4, stamp.generation);
  const int rc = sqlite3_step(st);
  const bool holds = rc == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0;
  // Copied before the finalize, since later calls on the connection may overwrite SQLite's
  // message.
  std::string why = rc == SQLITE_ROW ? std::string() : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return std::unexpected(search::SearchError{search::SearchError::Kind::Db, std::move(why)});
  return holds;
}

}  // namespace qv
