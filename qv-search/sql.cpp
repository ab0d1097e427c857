// SQLite helpers of the keyword index.
#include "qv-search/sql.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::search {

// Reads the connection's latest error, so it must be called before another call on the same
// connection replaces it. The message is copied because SQLite owns the original.
SearchError db_error(sqlite3* db) {
  if (!db) return SearchError{SearchError::Kind::Db, "out of memory"};
  std::string msg = sqlite3_errmsg(db);
  // A write refused for want of room often comes back as a plain I/O error;
  // the system error under it tells the full disk from a failing one.
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)
    msg += " (" + std::string(std::strerror(ENOSPC)) + ")";
  return SearchError{SearchError::Kind::Db, std::move(msg)};
}

SearchError internal_error(std::string detail) { return SearchError{SearchError::Kind::Internal, std::move(detail)}; }

SearchResult<void> exec_sql(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db_error(db));
  return {};
}

// Autocommit is off only inside a transaction. SQLite ends some failed transactions by itself, and
// after a successful COMMIT there is nothing open, so in both cases this does nothing.
void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The length is passed along, so the text needs no terminating zero. Only its first statement is
// compiled, because the tail is not asked for.
SearchResult<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(db_error(db));
  }
  return Stmt(db, st);
}

// Parameter numbers start at 1, while column numbers start at 0. SQLITE_TRANSIENT makes SQLite
// take its own copy, so `value` may go away after the call.
SearchResult<void> Stmt::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(db_error(db_));
  }
  return {};
}

SearchResult<void> Stmt::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) return std::unexpected(db_error(db_));
  return {};
}

SearchResult<bool> Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_));
}

SearchResult<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

SearchResult<void> Stmt::reset() {
  // The return code only repeats the failure of the last step, which step() has already reported.
  // Bindings are cleared as well, so every parameter must be bound again before the next run.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

SearchError Stmt::column_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(st_, col);
  return SearchError{SearchError::Kind::Db,
                     std::string("column ") + (name ? name : "?") + " does not hold " + expected};
}

SearchResult<std::string_view> Stmt::text_view(int col) const {
  // The type is checked first because sqlite3_column_text would silently convert a number. NULL is
  // refused here too.
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return std::unexpected(column_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  // For a column of text type, a null pointer means SQLite ran out of memory.
  if (p == nullptr) return std::unexpected(db_error(db_));
  return std::string_view(p, static_cast<size_t>(n));
}

SearchResult<std::string> Stmt::text(int col) const {
  auto v = text_view(col);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

SearchResult<int64_t> Stmt::int64(int col) const {
  // Without this check SQLite would turn text or NULL into a number, such as 0.
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return std::unexpected(column_error(col, "an integer"));
  return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

SearchResult<uint32_t> Stmt::u32(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  // Refuses rather than wraps: -1 and 4294967296 both fail.
  if (*v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::unexpected(column_error(col, "an unsigned 32-bit value"));
  return static_cast<uint32_t>(*v);
}

SearchResult<int32_t> Stmt::i32(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX) return std::unexpected(column_error(col, "a signed 32-bit value"));
  return static_cast<int32_t>(*v);
}

SearchResult<bool> Stmt::boolean(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

}  // namespace qv::search
