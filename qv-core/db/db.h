// The library database connection: a thin wrapper over one SQLite handle.
//
// On the read-write library connection prepared statements are kept by their
// text and handed out again, reset and unbound, when the same text is asked for
// (a scan runs the same dozen statements for every file, and preparing them
// cost more than running them); elsewhere each call prepares afresh. Every
// statement is bound by position after its parameter count has been checked, and read through
// strict column conversions; "no row" is a value, never a failure. Failures are
// `DbError`s carrying SQLite's extended result code, so callers decide by its
// primary code. A `Db` is not thread-safe: the read-write connection is opened
// without SQLite's own mutex and every user holds the core's connection mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qv-core/core/api_error.h"

namespace qv {

// What went wrong, when it is not SQLite's own result code.
enum class DbErrorKind : uint8_t {
  Sqlite,          // SQLite reported a result code (`code`)
  NoRow,           // a statement that must yield a row yielded none
  ParameterCount,  // the values given do not match the statement's parameters
  ColumnType,      // a column held a storage class the reader does not accept
  ColumnRange,     // an integer column outside the width asked for
  InvalidUtf8,     // a text column that is not valid UTF-8
  ReturnedRows,    // a statement run for its effect produced a row
  MultipleStatements,  // one-statement text held a second statement
};

// A database failure: its kind, SQLite's extended result code (0 for failures
// found by the wrapper itself) and the display text (SQLite's message, such as
// "database is locked", for SQLite failures).
struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = SQLITE_ERROR;
  std::string msg;

  // SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL ...), 0 when the
  // failure did not come from SQLite.
  int primary_code() const noexcept { return kind == DbErrorKind::Sqlite ? (code & 0xff) : 0; }
  const std::string& text() const noexcept { return msg; }
};

// "E_DB" with the database error's own text, no key, no args.
ApiError db_error_to_api_error(DbError e);

template <class T>
using DbResult = std::expected<T, DbError>;

using DbBlob = std::vector<uint8_t>;

// One positional parameter value: NULL, integer, real, text or blob. Flags bind
// as 0 and 1; absent optionals bind as NULL.
class DbValue {
 public:
  DbValue() = default;
  DbValue(std::nullptr_t) {}
  DbValue(std::nullopt_t) {}
  template <class I>
    requires(std::is_integral_v<I> && (std::is_signed_v<I> || sizeof(I) < sizeof(int64_t)))
  DbValue(I i) : v_(static_cast<int64_t>(i)) {}
  DbValue(double d) : v_(d) {}
  DbValue(const char* s) : v_(std::string(s)) {}
  DbValue(std::string s) : v_(std::move(s)) {}
  DbValue(std::string_view s) : v_(std::string(s)) {}
  DbValue(DbBlob b) : v_(std::move(b)) {}
  template <class T>
  DbValue(const std::optional<T>& o) {
    if (o) *this = DbValue(*o);
  }

  const auto& variant() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string, DbBlob> v_;
};

using DbParams = std::span<const DbValue>;

class StatementCache;

// An open SQLite connection; closes itself when destroyed. Move-only.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : db_(handle) {}
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const noexcept { return db_; }
  bool is_open() const noexcept { return db_ != nullptr; }
  // Whether an explicit transaction is open on the connection.
  bool in_transaction() const noexcept;
  // Keeps statements by their text from now on (see the file comment).
  void enable_statement_cache();

 private:
  friend DbResult<class DbStmt> db_prepare(Db& db, std::string_view sql);
  void close() noexcept;
  sqlite3* db_ = nullptr;
  // Idle statements by text; shared with the statements handed out, which give
  // themselves back when dropped, or finalize themselves once it is gone.
  std::shared_ptr<StatementCache> cache_;
};

// A prepared statement; finalized when destroyed. Move-only.
class DbStmt {
 public:
  DbStmt() = default;
  DbStmt(DbStmt&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)), db_(o.db_), cache_(std::move(o.cache_)), key_(std::move(o.key_)) {}
  DbStmt& operator=(DbStmt&& o) noexcept;
  DbStmt(const DbStmt&) = delete;
  DbStmt& operator=(const DbStmt&) = delete;
  ~DbStmt();

  // Binds the values as ?1, ?2 ... after checking that their number equals the
  // statement's parameter count; on a mismatch nothing is bound.
  DbResult<void> bind(DbParams params);
  // Steps once: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Back to before the first step, with no value bound, for another run.
  void reset() noexcept;
  int parameter_count() const noexcept;
  int column_count() const noexcept;
  sqlite3_stmt* handle() const noexcept { return st_; }

 private:
  friend DbResult<DbStmt> db_prepare(Db& db, std::string_view sql);
  void release() noexcept;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  std::weak_ptr<StatementCache> cache_;  // where a cached statement goes back to
  std::string key_;
};

// Reads the columns of the current row strictly. A failed read records the first
// failure and returns an empty value; the query helpers check `error()` after the
// mapping, so a mapping reads straight through and one failure spoils the row.
class DbRow {
 public:
  explicit DbRow(const DbStmt& st) : st_(st.handle()) {}

  std::string text(int i);                       // TEXT in valid UTF-8
  std::string_view text_view(int i);             // the same, valid until the statement steps again
  std::optional<std::string> opt_text(int i);    // TEXT or NULL
  int64_t i64(int i);                            // INTEGER
  std::optional<int64_t> opt_i64(int i);         // INTEGER or NULL
  uint32_t u32(int i);                           // INTEGER in 0..4294967295
  uint64_t u64(int i);                           // INTEGER, not negative
  uint32_t u32_low(int i);                       // INTEGER, low 32 bits kept
  uint16_t u16_low(int i);                       // INTEGER, low 16 bits kept
  bool flag(int i);                              // INTEGER, true when non-zero
  double f64(int i);                             // REAL or INTEGER
  DbBlob blob(int i);                            // BLOB
  bool is_null(int i) const;

  bool ok() const noexcept { return !err_; }
  const std::optional<DbError>& error() const noexcept { return err_; }

 private:
  bool expect_type(int i, int type);
  void fail(DbError e);
  sqlite3_stmt* st_;
  std::optional<DbError> err_;
};

// Fixed numbers of the connection.
// A statement that finds the file locked retries this long before "database is locked".
inline constexpr int kDbBusyTimeoutMs = 10'000;

// Opens (creating when missing) the read-write library connection: busy time-out,
// WAL journaling, foreign keys on, synchronous NORMAL. A file that SQLite can open
// only for reading is refused with SQLITE_READONLY rather than handed out half usable.
DbResult<Db> open_library_db(const std::filesystem::path& path);
// Opens `library.db` in the data folder read-only (never created, no PRAGMA);
// failures become "E_DB" with the database's message.
std::expected<Db, ApiError> open_library_db_readonly(const std::filesystem::path& data_dir);
// The same for the database file at `path`.
std::expected<Db, ApiError> open_db_file_readonly(const std::filesystem::path& path);

// Compiles one statement; text after it other than blanks and comments is refused.
DbResult<DbStmt> db_prepare(Db& db, std::string_view sql);
// Runs one statement with its parameters and returns the number of rows changed;
// a statement that yields a row fails with ReturnedRows.
DbResult<int64_t> db_execute(Db& db, std::string_view sql, DbParams params = {});
inline DbResult<int64_t> db_execute(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  return db_execute(db, sql, DbParams(params.begin(), params.size()));
}
// Runs a script of statements in order, stopping at the first failure (the
// statements before it stay applied). Rows the statements yield are dropped.
DbResult<void> db_execute_batch(Db& db, std::string_view sql);
// COMMIT; when the connection is still inside a transaction afterwards (the
// COMMIT failed), ROLLBACK with its result ignored. Returns the COMMIT's result.
DbResult<void> db_commit(Db& db);
// ROLLBACK when a transaction is open; its own failure is ignored.
void db_rollback_quietly(Db& db);
// Runs a caller-built statement whose single column is a count.
DbResult<int64_t> query_count_dynamic(Db& db, std::string_view sql, DbParams params);

// Runs `sql` and maps the first row with `map(DbRow&)`; further rows are ignored.
// No row gives an empty optional, which is not a failure.
template <class F>
auto db_query_row(Db& db, std::string_view sql, DbParams params, F&& map)
    -> DbResult<std::optional<std::invoke_result_t<F, DbRow&>>> {
  using T = std::invoke_result_t<F, DbRow&>;
  auto st = db_prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) return std::optional<T>{};
  DbRow row(*st);
  T value = map(row);
  if (!row.ok()) return std::unexpected(*row.error());
  return std::optional<T>(std::move(value));
}

// Runs `sql` to the end and maps every row; the first row that fails to convert
// ends the read with that failure and nothing collected is returned.
template <class F>
auto db_query_list(Db& db, std::string_view sql, DbParams params, F&& map)
    -> DbResult<std::vector<std::invoke_result_t<F, DbRow&>>> {
  using T = std::invoke_result_t<F, DbRow&>;
  auto st = db_prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
  std::vector<T> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    DbRow row(*st);
    T value = map(row);
    if (!row.ok()) return std::unexpected(*row.error());
    out.push_back(std::move(value));
  }
  return out;
}

template <class F>
auto db_query_row(Db& db, std::string_view sql, std::initializer_list<DbValue> params, F&& map) {
  return db_query_row(db, sql, DbParams(params.begin(), params.size()), std::forward<F>(map));
}
template <class F>
auto db_query_list(Db& db, std::string_view sql, std::initializer_list<DbValue> params, F&& map) {
  return db_query_list(db, sql, DbParams(params.begin(), params.size()), std::forward<F>(map));
}
inline DbResult<int64_t> query_count_dynamic(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  return query_count_dynamic(db, sql, DbParams(params.begin(), params.size()));
}

// The error a one-row reader gives when its caller needs the row.
DbError db_no_row_error();

}  // namespace qv
