// The thin SQLite wrapper behind every library read and write: opening the two
// kinds of connection, preparing per call, the parameter-count check, strict
// column conversion and the mapping of failures to DbError values.
#include "qv-core/db/db.h"

#include <cstdio>
#include <map>

#include "qv-base/utf8.h"
#include "qv-core/db/sqlite_room.h"

namespace qv {
namespace {

DbError sqlite_error(sqlite3* db, int rc) {
  DbError e;
  e.kind = DbErrorKind::Sqlite;
  e.code = rc;
  e.msg = sqlite3_errstr(rc);
  // The connection's own code and message are richer ("no such table: x"),
  // but only when they describe this failure.
  if (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    e.code = sqlite3_extended_errcode(db);
    e.msg = sqlite_message_with_room(db);
    // Told as the full disk it is, wherever the code is looked at.
    if ((e.code & 0xff) == SQLITE_IOERR && sqlite_failed_for_room(db)) e.code = SQLITE_FULL;
  }
  return e;
}

DbError wrapper_error(DbErrorKind kind, std::string msg) {
  DbError e;
  e.kind = kind;
  e.code = 0;
  e.msg = std::move(msg);
  return e;
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

ApiError db_error_to_api_error(DbError e) { return api_error_no_key("E_DB", std::move(e.msg)); }

DbError db_no_row_error() { return wrapper_error(DbErrorKind::NoRow, "query returned no rows"); }

// ---- statement cache ----

// Idle prepared statements of one connection by their text. A statement is out
// of the map while in use, so two users of the same text at once each get
// their own. The number kept is bounded: statements built by callers (counts
// over chosen filters) vary, and past the bound they are simply finalized.
class StatementCache {
 public:
  static constexpr size_t kMaxStatements = 256;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [key, st] : idle_) sqlite3_finalize(st);
  }

  sqlite3_stmt* take(std::string_view key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* st = it->second;
    idle_.erase(it);
    return st;
  }

  // Resets and unbinds the statement and keeps it, unless one of that text is
  // already kept or the cache is full.
  void give_back(std::string key, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (idle_.size() >= kMaxStatements || idle_.contains(key)) {
      sqlite3_finalize(st);
      return;
    }
    idle_.emplace(std::move(key), st);
  }

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// ---- Db ----

void Db::close() noexcept {
  // Cached statements go first: a connection closes only once none is left.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::enable_statement_cache() {
  if (!cache_) cache_ = std::make_shared<StatementCache>();
}

bool Db::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

// ---- DbStmt ----

void DbStmt::release() noexcept {
  if (!st_) return;
  sqlite3_stmt* st = std::exchange(st_, nullptr);
  if (auto cache = cache_.lock()) {
    cache->give_back(std::move(key_), st);
  } else {
    sqlite3_finalize(st);
  }
  cache_.reset();
}

DbStmt& DbStmt::operator=(DbStmt&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    key_ = std::move(o.key_);
  }
  return *this;
}

DbStmt::~DbStmt() { release(); }

void DbStmt::reset() noexcept {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int DbStmt::parameter_count() const noexcept { return st_ ? sqlite3_bind_parameter_count(st_) : 0; }
int DbStmt::column_count() const noexcept { return st_ ? sqlite3_column_count(st_) : 0; }

DbResult<void> DbStmt::bind(DbParams params) {
  const int want = parameter_count();
  if (static_cast<size_t>(want) != params.size()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "wrong number of parameters: got %zu, the statement needs %d", params.size(), want);
    return std::unexpected(wrapper_error(DbErrorKind::ParameterCount, buf));
  }
  for (int i = 0; i < want; ++i) {
    const auto& v = params[static_cast<size_t>(i)].variant();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(st_, i + 1);
    else if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st_, i + 1, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st_, i + 1, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(st_, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<DbBlob>(&v))
      rc = sqlite3_bind_blob64(st_, i + 1, b->data(), b->size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  }
  return {};
}

DbResult<bool> DbStmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

// ---- DbRow ----

void DbRow::fail(DbError e) {
  if (!err_) err_ = std::move(e);
}

bool DbRow::expect_type(int i, int type) {
  if (err_) return false;
  int t = sqlite3_column_type(st_, i);
  if (t == type) return true;
  const char* name = sqlite3_column_name(st_, i);
  char buf[160];
  std::snprintf(buf, sizeof buf, "invalid column type %s at index %d, name %s", type_name(t), i, name ? name : "?");
  fail(wrapper_error(DbErrorKind::ColumnType, buf));
  return false;
}

bool DbRow::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

std::string_view DbRow::text_view(int i) {
  if (!expect_type(i, SQLITE_TEXT)) return {};
  auto* p = sqlite3_column_text(st_, i);
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st_, i));
  std::string_view v(reinterpret_cast<const char*>(p), n);
  if (!utf8_valid(v)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 text at index %d", i);
    fail(wrapper_error(DbErrorKind::InvalidUtf8, buf));
    return {};
  }
  return v;
}

std::string DbRow::text(int i) { return std::string(text_view(i)); }

std::optional<std::string> DbRow::opt_text(int i) {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

int64_t DbRow::i64(int i) {
  if (!expect_type(i, SQLITE_INTEGER)) return 0;
  return sqlite3_column_int64(st_, i);
}

std::optional<int64_t> DbRow::opt_i64(int i) {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}

uint32_t DbRow::u32(int i) {
  int64_t v = i64(i);
  if (v < 0 || v > 0xFFFFFFFFll) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "integer %lld out of range at index %d", static_cast<long long>(v), i);
    fail(wrapper_error(DbErrorKind::ColumnRange, buf));
    return 0;
  }
  return static_cast<uint32_t>(v);
}

uint64_t DbRow::u64(int i) {
  int64_t v = i64(i);
  if (v < 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "integer %lld out of range at index %d", static_cast<long long>(v), i);
    fail(wrapper_error(DbErrorKind::ColumnRange, buf));
    return 0;
  }
  return static_cast<uint64_t>(v);
}

uint32_t DbRow::u32_low(int i) { return static_cast<uint32_t>(static_cast<uint64_t>(i64(i))); }
uint16_t DbRow::u16_low(int i) { return static_cast<uint16_t>(static_cast<uint64_t>(i64(i))); }

bool DbRow::flag(int i) { return i64(i) != 0; }

double DbRow::f64(int i) {
  if (!err_ && sqlite3_column_type(st_, i) == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_, i));
  if (!expect_type(i, SQLITE_FLOAT)) return 0;
  return sqlite3_column_double(st_, i);
}

DbBlob DbRow::blob(int i) {
  if (!expect_type(i, SQLITE_BLOB)) return {};
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st_, i));
  return p ? DbBlob(p, p + n) : DbBlob{};
}

// ---- connections ----

// The library connection's page cache ceiling in KiB (128 MiB): room for the
// file-count index of a million-file library with the pages around it.
constexpr int64_t kLibraryCacheKiB = 128 * 1024;
// What the log file is cut back to when a connection starts it over.
constexpr int64_t kLibraryLogLimitBytes = 64ll << 20;

DbResult<Db> open_library_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // closes on every early return
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kDbBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  // SQLite quietly falls back to read-only when the file cannot be written;
  // the core writes on every start, so say so now instead of at the first write.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    DbError e;
    e.code = SQLITE_READONLY;
    e.msg = "attempt to write a readonly database";
    return std::unexpected(std::move(e));
  }
  // Searches read on their own connection while the core writes: that needs
  // WAL, and SQLite answers with the mode it kept when it cannot switch.
  auto mode = db_query_row(db, "PRAGMA journal_mode=WAL", {}, [](DbRow& r) { return r.text(0); });
  if (!mode) return std::unexpected(std::move(mode.error()));
  const std::string got = mode->value_or("");
  if (got != "wal" && got != "WAL") {
    DbError e;
    e.code = SQLITE_CANTOPEN;
    e.msg = "资料库无法使用 WAL 日志模式（得到的是 " + (got.empty() ? std::string("无") : got) + "），不能打开";
    return std::unexpected(std::move(e));
  }
  if (auto r = db_execute_batch(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"); !r)
    return std::unexpected(std::move(r.error()));
  // When this connection starts the log over, it cuts the log file back to
  // this size: otherwise the file keeps the size of the largest transaction
  // ever written (gigabytes after a million new files are compared in one)
  // for as long as the program runs.
  if (auto r = db_execute_batch(db, "PRAGMA journal_size_limit=" + std::to_string(kLibraryLogLimitBytes) + ";"); !r)
    return std::unexpected(std::move(r.error()));
  // The file list counts a large library's files by walking an index of every
  // live file (about 70 MB at a million files), again after each change.
  // SQLite's own 2 MB cache makes every such walk read the whole index from the
  // file again; a cache that holds it turns a recount into work in memory. The cache only grows as pages are read, so a library of ordinary
  // size never comes near the ceiling, and the ceiling bounds what a huge one
  // costs in memory. No memory map: SQLite drops the whole map whenever another
  // connection (the keyword index, the searches) commits, and mapping it again
  // costs more than reading the pages.
  if (auto r = db_execute_batch(db, "PRAGMA cache_size=-" + std::to_string(kLibraryCacheKiB) + ";"); !r)
    return std::unexpected(std::move(r.error()));
  db.enable_statement_cache();
  return db;
}

std::expected<Db, ApiError> open_library_db_readonly(const std::filesystem::path& data_dir) {
  return open_db_file_readonly(data_dir / "library.db");
}

std::expected<Db, ApiError> open_db_file_readonly(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(db_error_to_api_error(sqlite_error(raw, rc)));
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kDbBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(db_error_to_api_error(sqlite_error(raw, rc)));
  return db;
}

// ---- statements ----

DbResult<DbStmt> db_prepare(Db& db, std::string_view sql) {
  DbStmt st;
  st.db_ = db.handle();
  if (db.cache_) {
    if (sqlite3_stmt* kept = db.cache_->take(sql)) {
      st.st_ = kept;
      st.cache_ = db.cache_;
      st.key_ = std::string(sql);
      return st;
    }
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st.st_, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), rc));
  if (st.st_ == nullptr) return std::unexpected(wrapper_error(DbErrorKind::Sqlite, "no statement in the SQL text"));
  // A second statement in the text would never run: refuse it rather than
  // silently ignore half of what the caller wrote.
  const char* end = sql.data() + sql.size();
  while (tail && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db.handle(), tail, static_cast<int>(end - tail), &extra, &next);
    if (extra) sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr)
      return std::unexpected(wrapper_error(DbErrorKind::MultipleStatements, "multiple statements provided"));
    if (next == tail) break;
    tail = next;
  }
  if (db.cache_) {
    st.cache_ = db.cache_;
    st.key_ = std::string(sql);
  }
  return st;
}

DbResult<int64_t> db_execute(Db& db, std::string_view sql, DbParams params) {
  auto st = db_prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind(params); !b) return std::unexpected(std::move(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return std::unexpected(wrapper_error(DbErrorKind::ReturnedRows, "execute returned results"));
  return static_cast<int64_t>(sqlite3_changes64(db.handle()));
}

DbResult<void> db_execute_batch(Db& db, std::string_view sql) {
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), p, static_cast<int>(end - p), &raw, &next);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle(), rc));
    if (raw == nullptr) break;  // only blanks or comments remain
    for (;;) {
      rc = sqlite3_step(raw);
      if (rc != SQLITE_ROW) break;
    }
    if (rc != SQLITE_DONE) {
      DbError e = sqlite_error(db.handle(), rc);
      sqlite3_finalize(raw);
      return std::unexpected(std::move(e));
    }
    sqlite3_finalize(raw);
    p = next;
  }
  return {};
}

void db_rollback_quietly(Db& db) {
  if (db.in_transaction()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

DbResult<void> db_commit(Db& db) {
  auto r = db_execute_batch(db, "COMMIT");
  if (db.in_transaction()) db_rollback_quietly(db);
  return r;
}

DbResult<int64_t> query_count_dynamic(Db& db, std::string_view sql, DbParams params) {
  auto r = db_query_row(db, sql, params, [](DbRow& row) { return row.i64(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

}  // namespace qv
