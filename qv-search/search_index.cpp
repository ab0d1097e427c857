// Opening the keyword index and bringing its tables to the current format.
#include "qv-search/search_index.h"

#include <vector>

#include "qv-search/builtin_synonyms.h"
#include "qv-search/changed_files.h"
#include "qv-search/full_text_tokens.h"
#include "qv-search/indexing.h"
#include "qv-search/name_match.h"
#include "qv-search/text_chars.h"

namespace qv::search {

struct SearchIndexOpener {
  static std::unique_ptr<SearchIndex> wrap(sqlite3* db) { return std::unique_ptr<SearchIndex>(new SearchIndex(db)); }
};

namespace {

constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS search_workspace_config (workspace_id TEXT PRIMARY KEY, "
    "synonyms_enabled INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS search_docs (workspace_id TEXT NOT NULL, file_id TEXT NOT NULL, "
    "name TEXT NOT NULL, name_normalized TEXT NOT NULL, name_forms TEXT, PRIMARY KEY (workspace_id, file_id));"
    "CREATE TABLE IF NOT EXISTS search_chunks (chunk_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "workspace_id TEXT NOT NULL, file_id TEXT NOT NULL, page INTEGER NOT NULL, content TEXT NOT NULL, "
    "content_normalized TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS search_synonyms (id TEXT NOT NULL, workspace_id TEXT NOT NULL, "
    "scene TEXT NOT NULL, word TEXT NOT NULL, builtin INTEGER NOT NULL, PRIMARY KEY (workspace_id, id, word));";

constexpr const char* kCreateFullText =
    "CREATE INDEX IF NOT EXISTS search_chunks_file ON search_chunks(workspace_id, file_id);"
    "DROP TABLE IF EXISTS search_fts;"
    "CREATE VIRTUAL TABLE search_fts USING fts5(title, body, tokenize='unicode61', content='', "
    "contentless_delete=1);"
    "UPDATE search_chunks SET content_normalized='';";

// A count of the changes to what keyword matching reads (names, page texts,
// synonym groups and their switch), kept by triggers in the transaction of
// each change, so a caller can tell that nothing it read has changed since.
// Created at every open where missing, like the names' own indexes.
#define QV_COUNT_CHANGE " BEGIN UPDATE search_meta SET value=CAST(value AS INTEGER)+1 WHERE key='changes'; END;"
constexpr const char* kCreateChangeCounter =
    "BEGIN IMMEDIATE;"
    "INSERT OR IGNORE INTO search_meta(key,value) VALUES('changes','0');"
    "CREATE TRIGGER IF NOT EXISTS search_changes_docs_insert AFTER INSERT ON search_docs" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_docs_update AFTER UPDATE ON search_docs" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_docs_delete AFTER DELETE ON search_docs" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_chunks_insert AFTER INSERT ON search_chunks" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_chunks_update AFTER UPDATE OF workspace_id,file_id,page,content "
    "ON search_chunks" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_chunks_delete AFTER DELETE ON search_chunks" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_synonyms_insert AFTER INSERT ON search_synonyms" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_synonyms_update AFTER UPDATE ON search_synonyms" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_synonyms_delete AFTER DELETE ON search_synonyms" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_config_insert AFTER INSERT ON search_workspace_config" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_config_update AFTER UPDATE ON search_workspace_config" QV_COUNT_CHANGE
    "CREATE TRIGGER IF NOT EXISTS search_changes_config_delete AFTER DELETE ON search_workspace_config" QV_COUNT_CHANGE
    "COMMIT;";
#undef QV_COUNT_CHANGE
constexpr int64_t kChangeTriggers = 12;

// Segments of one level merged at a time. FTS5's default (4) merges small
// segments over and over while many documents arrive in a row; 16 lets them
// pile up and merges them in bigger steps, for about a third less write work
// on a first indexing, and queries still read few segments per level.
constexpr int kAutomergeSegments = 16;
// Segments of one level that make FTS5 merge the whole level at once, inside
// the write that found them. At its default (16, the same as the above) every
// merge was such a one, and a commit that met one held the index, and every
// worker's claim of its next job, for over a second during a first indexing.
// Well above the above, a level's merge goes on a little with each later
// write instead, and only a level the writes outrun is merged whole.
constexpr int kCrisisMergeSegments = 64;

// The index connection's page cache ceiling (16 MiB).
constexpr const char* kCachePragma = "PRAGMA cache_size=-16384;";

// A setting stored in the full-text table's own configuration, set where it
// differs.
SearchResult<void> ensure_fts_setting(sqlite3* db, const char* key, int value) {
  auto st = Stmt::prepare(db, "SELECT v FROM search_fts_config WHERE k=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, key); !b) return b;
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto v = st->int64(0);
    if (v && *v == value) return {};
  }
  auto set = Stmt::prepare(db, "INSERT INTO search_fts(search_fts, rank) VALUES(?1, ?2)");
  if (!set) return std::unexpected(set.error());
  if (auto b = set->bind_text(1, key); !b) return b;
  if (auto b = set->bind_int64(2, value); !b) return b;
  return set->run();
}

SearchResult<SchemaReport> ensure_search_schema(SearchIndex& index) {
  sqlite3* db = index.db();
  std::lock_guard guard(index.lock());
  // In WAL mode "NORMAL" keeps the file consistent through any crash and
  // writes the log to disk at checkpoints rather than at every commit, as the
  // library's own connection does: the keyword writer's commits carry the
  // files' states and finished jobs with the documents, so both connections
  // keep their writes equally long.
  if (auto r = exec_sql(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"); !r)
    return std::unexpected(r.error());
  // The full-text table's merges read back the segments the last transactions
  // wrote; SQLite's default cache (2 MiB) sends most of those reads to the file.
  if (auto r = exec_sql(db, kCachePragma); !r) return std::unexpected(r.error());
  auto version = read_search_format_version(db);
  if (!version) return std::unexpected(version.error());
  const int32_t v = *version;
  if (v > kSearchFormatVersion) return std::unexpected(internal_error(std::string(kMsgNewerVersion)));

  SchemaReport report;
  report.from_version = v;
  auto work = [&]() -> SearchResult<void> {
    if (auto r = exec_sql(db, "BEGIN"); !r) return r;
    if (auto r = exec_sql(db, "CREATE TABLE IF NOT EXISTS search_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"); !r) {
      return r;
    }
    if (v >= kSearchFormatVersion) return exec_sql(db, "COMMIT");
    if (v <= 0) {
      if (auto r = exec_sql(db, kCreateTables); !r) return r;
    }
    if (v <= 1) {
      if (auto r = exec_sql(db, kCreateFullText); !r) return r;
    }
    auto stats = rebuild_fts_from_chunks(db);
    if (!stats) return std::unexpected(stats.error());
    if (v >= 1) report.rebuilt = *stats;
    if (auto r = write_search_format_version(db); !r) return r;
    return exec_sql(db, "COMMIT");
  };
  if (auto r = work(); !r) {
    rollback_if_open(db);
    return std::unexpected(r.error());
  }

  // Indexes of earlier releases have names without English forms; they get
  // them here, at every open, so the name search can rely on them.
  if (auto r = ensure_name_forms(db); !r) return std::unexpected(r.error());
  if (auto r = ensure_name_trigrams(db); !r) return std::unexpected(r.error());
  {
    auto st = Stmt::prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'search_changes_%'");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto present = *row ? st->int64(0) : SearchResult<int64_t>(0);
    if (!present) return std::unexpected(present.error());
    if (*present < kChangeTriggers) {
      if (auto r = exec_sql(db, kCreateChangeCounter); !r) {
        rollback_if_open(db);
        return std::unexpected(r.error());
      }
    }
  }
  if (auto r = ensure_changed_files_log(db); !r) return std::unexpected(r.error());
  if (auto r = ensure_fts_setting(db, "automerge", kAutomergeSegments); !r) return std::unexpected(r.error());
  if (auto r = ensure_fts_setting(db, "crisismerge", kCrisisMergeSegments); !r) return std::unexpected(r.error());

  // Built-in synonym groups of every known workspace, each install committing
  // on its own; the schema work above stays committed whatever happens here.
  std::vector<std::string> workspaces;
  {
    auto st = Stmt::prepare(db, "SELECT workspace_id FROM search_workspace_config");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto ws = st->text(0);
      if (!ws) return std::unexpected(ws.error());
      workspaces.push_back(std::move(*ws));
    }
  }
  for (const auto& ws : workspaces) {
    if (auto r = install_builtin_synonyms(db, ws, false); !r) return std::unexpected(r.error());
  }
  return report;
}

}  // namespace

SearchIndex::~SearchIndex() { sqlite3_close_v2(db_); }

SearchResult<OpenedSearchIndex> search_index_open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    SearchError e = db_error(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    SearchError e = db_error(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  auto index = SearchIndexOpener::wrap(db);
  if (auto r = take_split_bodies(db); !r) return std::unexpected(r.error());
  auto report = ensure_search_schema(*index);
  if (!report) return std::unexpected(report.error());
  return OpenedSearchIndex{std::move(index), std::move(*report)};
}

SearchResult<int32_t> read_search_format_version(sqlite3* db) {
  {
    auto st = Stmt::prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='search_meta')");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    auto exists = st->boolean(0);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return 0;
  }
  auto st = Stmt::prepare(db, "SELECT value FROM search_meta WHERE key='version'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  auto text = st->text(0);
  if (!text) return std::unexpected(text.error());
  auto v = parse_decimal_i32(*text);
  if (!v) return std::unexpected(internal_error(std::string(kMsgBadVersion)));
  return *v;
}

SearchResult<bool> every_row_has_marker(SearchIndex& index, RowMarker marker) {
  sqlite3* db = index.db();
  int64_t& marked_at = index.all_marked_at_[static_cast<size_t>(marker)];
  int64_t data_version = -1;
  {
    auto st = Stmt::prepare(db, "PRAGMA data_version");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto v = st->int64(0);
      if (!v) return std::unexpected(v.error());
      data_version = *v;
    }
  }
  if (data_version >= 0 && data_version == marked_at) return true;
  // Every chunk has exactly one full-text row and there are no others, so the
  // two counts are equal exactly when no chunk's row lacks the marker.
  auto st = Stmt::prepare(db,
                          marker == RowMarker::English
                              ? "SELECT (SELECT count(*) FROM search_chunks) = "
                                "(SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4')"
                              : "SELECT (SELECT count(*) FROM search_chunks) = "
                                "(SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvsinglecharacters')");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto same = st->boolean(0);
  if (!same) return std::unexpected(same.error());
  marked_at = *same ? data_version : -1;
  return *same;
}

SearchResult<bool> search_index_needs_rebuild(sqlite3* db) {
  auto v = read_search_format_version(db);
  if (!v) return std::unexpected(v.error());
  return *v < kSearchFormatVersion;
}

SearchResult<void> write_search_format_version(sqlite3* db) {
  auto st = Stmt::prepare(db,
                          "INSERT INTO search_meta(key,value) VALUES('version',?1) "
                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, "4"); !r) return r;
  return st->run();
}

SearchResult<int64_t> read_index_changes(SearchIndex& index) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(), "SELECT CAST(value AS INTEGER) FROM search_meta WHERE key='changes'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return -1;
  return st->int64(0);
}

}  // namespace qv::search
