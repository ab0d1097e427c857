// The version record in `meta`, the compatibility verdict and the migration
// runner. A library moves forward one committed script at a time and never back;
// a failed script leaves the file at the last committed version, and the next
// start resumes with the failed script.
#include "qv-core/db/migrations.h"

#include <array>
#include <limits>
#include <string>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/db/library.h"
#include "qv-core/db/schema_scripts.h"
#include "qv-core/db/batch_job_counts.h"
#include "qv-core/db/smart_member_counts.h"

namespace qv {
namespace {

constexpr std::string_view kMetaDdl = "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr std::string_view kWriteVersion =
    "INSERT INTO meta(key,value) VALUES('schema_version',?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Raises a stored floor that is lower than ours (text that is no number counts
// as 0) and never lowers one set by a newer program.
constexpr std::string_view kWriteReaderFloor =
    "INSERT INTO meta(key,value) VALUES('min_reader_version',?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value\n"
    "WHERE CAST(meta.value AS INTEGER) < CAST(excluded.value AS INTEGER)";

constexpr std::string_view kInsertWorkspace =
    "INSERT OR IGNORE INTO workspace(id,name,created_at) VALUES(?1,'个人资料库',?2)";
constexpr std::string_view kInsertUser =
    "INSERT OR IGNORE INTO app_user(id,workspace_id,name,created_at) VALUES(?1,?2,'本机用户',?3)";

const std::array<std::string_view, kSupportedSchemaVersion>& scripts() {
  static const std::array<std::string_view, kSupportedSchemaVersion> kScripts = {
      schema::kScript1,  schema::kScript2,  schema::kScript3, schema::kScript4,  schema::kScript5,
      schema::kScript6,  schema::kScript7,  schema::kScript8, schema::kScript9,  schema::kScript10,
      schema::kScript11, schema::kScript12, schema::kScript13, schema::kScript14,
      schema::kScript15, schema::kScript16, schema::kScript17, schema::kScript18, schema::kScript19,
  };
  return kScripts;
}

bool is_duplicate_column(const DbError& e) { return e.msg.find("duplicate column name") != std::string::npos; }

// A meta value as stored: missing (no row or NULL), text, or unreadable (a blob
// or text that is not UTF-8; the column's TEXT affinity turns numbers into text).
struct MetaValue {
  bool present = false;
  std::optional<std::string> text;
};

DbResult<MetaValue> read_meta_value(Db& db, std::string_view sql) {
  auto r = db_query_row(db, sql, {}, [](DbRow& row) {
    MetaValue m;
    if (row.is_null(0)) return m;
    m.present = true;
    DbRow probe = row;  // a failed read must not spoil the row: the value is just unreadable
    std::string t = probe.text(0);
    if (probe.ok()) m.text = std::move(t);
    return m;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(MetaValue{});
}

DbResult<bool> has_tables_besides_meta(Db& db) {
  auto r = db_query_row(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name<>'meta')", {},
                        [](DbRow& row) { return row.flag(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(false);
}

// Runs script n once more piece by piece (split at every ';'), skipping pieces
// that fail only because their column exists already.
DbResult<void> run_script_piecewise(Db& db, std::string_view script) {
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view piece = script.substr(start, end - start);
    if (!trim_white_space(piece).empty()) {
      auto r = db_execute_batch(db, piece);
      if (!r && !is_duplicate_column(r.error())) return r;
    }
    start = end + 1;
  }
  return {};
}

// One script and its version in one transaction; on failure the transaction is
// rolled back so the file keeps its last committed version.
DbResult<void> apply_one_script(Db& db, int64_t target_version) {
  const std::string_view script = scripts()[static_cast<size_t>(target_version - 1)];
  // IMMEDIATE takes the write lock up front: a script never fails half way
  // because another connection started writing after it began reading.
  if (auto r = db_execute_batch(db, "BEGIN IMMEDIATE"); !r) return r;
  auto fail = [&](DbError e) -> DbResult<void> {
    db_rollback_quietly(db);
    return std::unexpected(std::move(e));
  };
  if (auto r = db_execute_batch(db, script); !r) {
    if (!is_duplicate_column(r.error())) return fail(std::move(r.error()));
    if (auto again = run_script_piecewise(db, script); !again) return fail(std::move(again.error()));
  }
  const std::string version_text = std::to_string(target_version);
  if (auto r = db_execute(db, kWriteVersion, {version_text}); !r) return fail(std::move(r.error()));
  if (auto r = db_commit(db); !r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

std::span<const std::string_view> library_schema() { return scripts(); }

std::optional<int64_t> parse_version_text(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN reads back as well.
  int64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -acc;
}

DbResult<int64_t> read_schema_version(Db& db) {
  if (auto r = db_execute_batch(db, kMetaDdl); !r) return std::unexpected(std::move(r.error()));
  auto stored = read_meta_value(db, "SELECT value FROM meta WHERE key='schema_version'");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->present) return 0;
  if (stored->text)
    if (auto v = parse_version_text(*stored->text)) return *v;
  auto populated = has_tables_besides_meta(db);
  if (!populated) return std::unexpected(std::move(populated.error()));
  if (!*populated) return 0;
  DbError e;
  e.code = SQLITE_CORRUPT;
  e.msg = "the library's schema version record is unreadable";
  return std::unexpected(std::move(e));
}

DbResult<LibraryCompat> check_library_compat(Db& db) {
  LibraryCompat c;
  auto v = read_schema_version(db);
  if (!v) return std::unexpected(std::move(v.error()));
  c.schema_version = *v;
  auto stored = read_meta_value(db, "SELECT value FROM meta WHERE key='min_reader_version'");
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<int64_t> floor;
  if (stored->text) floor = parse_version_text(*stored->text);
  c.min_reader_version = floor.value_or(0);
  if (floor && *floor > kSupportedSchemaVersion) c.verdict = CompatVerdict::TooNew;
  else if (c.schema_version > kSupportedSchemaVersion) c.verdict = CompatVerdict::NewerCompatible;
  return c;
}

DbResult<void> apply_schema_scripts(Db& db, int64_t first, int64_t last) {
  if (first <= last) {
    if (auto r = db_execute_batch(db, kMetaDdl); !r) return r;
  }
  for (int64_t v = first; v <= last; ++v) {
    if (v < 1 || v > kSupportedSchemaVersion) {
      DbError e;
      e.kind = DbErrorKind::Sqlite;
      e.code = SQLITE_RANGE;
      e.msg = "no migration script " + std::to_string(v);
      return std::unexpected(std::move(e));
    }
    if (auto r = apply_one_script(db, v); !r) return r;
  }
  return {};
}

DbResult<void> migrate_library(Db& db, const BeforeUpgradeHook& before_upgrade) {
  auto compat = check_library_compat(db);
  if (!compat) return std::unexpected(std::move(compat.error()));
  if (compat->verdict == CompatVerdict::TooNew) {
    // A newer program protected this file from us: write nothing at all.
    DbError e;
    e.code = SQLITE_READONLY;
    e.msg = "the library needs a newer program (reader version " + std::to_string(compat->min_reader_version) + ")";
    return std::unexpected(std::move(e));
  }
  const int64_t v = compat->schema_version;
  // A negative stored version runs no script.
  if (v >= 0 && v < kSupportedSchemaVersion) {
    if (before_upgrade) {
      if (auto r = before_upgrade(v); !r) return r;
    }
    if (auto r = apply_schema_scripts(db, v + 1, kSupportedSchemaVersion); !r) return r;
  }
  const std::string floor_text = std::to_string(kMinReaderVersionWritten);
  if (auto r = db_execute(db, kWriteReaderFloor, {floor_text}); !r) return std::unexpected(std::move(r.error()));
  const int64_t t = now_ms();
  if (auto r = db_execute(db, kInsertWorkspace, {kWorkspaceId, t}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = db_execute(db, kInsertUser, {kLocalUserId, kWorkspaceId, t}); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = ensure_extra_indexes(db); !r) return r;
  if (auto r = ensure_smart_member_counts(db); !r) return r;
  return ensure_batch_job_counts(db);
}

}  // namespace qv
