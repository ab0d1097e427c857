// The per-file log of keyword-index changes.
//
// Every change of a file's names or page texts rewrites its row of
// search_docs (a document is always written as: delete its rows, insert them
// again), so triggers on that table alone see every file whose match may have
// changed, without a trigger per page. The change count the row carries is read
// while the counter's own triggers run in the same statement, before or after
// them; a reader therefore asks from the count it read, inclusive.
#include "qv-search/changed_files.h"

namespace qv::search {
namespace {

// Keeps, through SQL triggers, one row per workspace and file holding the change count of its
// latest change, and answers queries from that table. ensure_changed_files_log installs the table
// and triggers, after which the database fills the log by itself. read_changed_files selects rows
// from a count upwards, and forget_changed_files deletes those below one. Both hold the index lock
// for their whole run, while ensure_changed_files_log works on a bare connection and takes no
// lock.
#define QV_CHANGED(ws, file)                                                                        \
  " BEGIN INSERT INTO search_changed_files(workspace_id,file_id,seq) SELECT " ws "," file            \
  ",CAST(value AS INTEGER) FROM search_meta WHERE key='changes' "                                     \
  "ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq; END;"
// IF NOT EXISTS lets this run over a partly built log, but it also keeps an existing trigger whose
// body differs from the text here. An update that moves a row from file a to file b logs b through
// the plain update trigger and a through the "_old" one; without the latter, a's lost match would
// go unnoticed.
constexpr const char* kCreateLog =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS search_changed_files(workspace_id TEXT NOT NULL, file_id TEXT NOT NULL, "
    "seq INTEGER NOT NULL, PRIMARY KEY(workspace_id, file_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS search_changed_files_seq ON search_changed_files(seq);"
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_docs_insert AFTER INSERT ON search_docs"
    QV_CHANGED("new.workspace_id", "new.file_id")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_docs_update AFTER UPDATE ON search_docs"
    QV_CHANGED("new.workspace_id", "new.file_id")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_docs_update_old AFTER UPDATE OF workspace_id,file_id "
    "ON search_docs" QV_CHANGED("old.workspace_id", "old.file_id")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_docs_delete AFTER DELETE ON search_docs"
    QV_CHANGED("old.workspace_id", "old.file_id")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_synonyms_insert AFTER INSERT ON search_synonyms"
    QV_CHANGED("new.workspace_id", "''")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_synonyms_update AFTER UPDATE ON search_synonyms"
    QV_CHANGED("new.workspace_id", "''")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_synonyms_delete AFTER DELETE ON search_synonyms"
    QV_CHANGED("old.workspace_id", "''")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_config_insert AFTER INSERT ON search_workspace_config"
    QV_CHANGED("new.workspace_id", "''")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_config_update AFTER UPDATE ON search_workspace_config"
    QV_CHANGED("new.workspace_id", "''")
    "CREATE TRIGGER IF NOT EXISTS search_changed_files_config_delete AFTER DELETE ON search_workspace_config"
    QV_CHANGED("old.workspace_id", "''")
    "COMMIT;";
#undef QV_CHANGED
// Must equal the number of triggers created above: four on search_docs, three on search_synonyms
// and three on search_workspace_config. If a trigger is added without raising it, databases that
// already have ten never get the new one.
constexpr int64_t kLogTriggers = 10;

}  // namespace

// Counts the triggers first, so that an open with a complete log does not take the write lock of
// BEGIN IMMEDIATE. The connection must not be inside a transaction when the script runs, because
// SQLite refuses a nested BEGIN.
SearchResult<void> ensure_changed_files_log(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND "
                              "name LIKE 'search_changed_files_%'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto present = *row ? st->int64(0) : SearchResult<int64_t>(0);
  if (!present) return std::unexpected(present.error());
  if (*present >= kLogTriggers) return {};
  if (auto r = exec_sql(db, kCreateLog); !r) {
    // A statement failing midway leaves the script's transaction open, since its COMMIT is never
    // reached.
    rollback_if_open(db);
    return r;
  }
  return {};
}

SearchResult<ChangedFiles> read_changed_files(SearchIndex& index, std::string_view workspace_id, int64_t since,
                                              size_t most) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(),
                          "SELECT file_id FROM search_changed_files WHERE seq>=?1 AND workspace_id=?2 LIMIT ?3");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_int64(1, since); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(2, workspace_id); !r) return std::unexpected(r.error());
  // One row beyond the limit is requested to tell "exactly most" from "more": with most at 100, a
  // 101st file id sets too_many and is not returned. The list is complete when neither flag is
  // set.
  if (auto r = st->bind_int64(3, static_cast<int64_t>(most) + 1); !r) return std::unexpected(r.error());
  ChangedFiles out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    if (id->empty()) {
      out.every_file = true;
      continue;
    }
    if (out.file_ids.size() == most) {
      out.too_many = true;
      break;
    }
    out.file_ids.push_back(std::move(*id));
  }
  return out;
}

// The comparison is strict, to match the inclusive one in read_changed_files: after forgetting
// before 40, a read from 40 still finds everything it should. A file changed at 12 and again at 57
// has only the row with 57, so it stays.
SearchResult<void> forget_changed_files(SearchIndex& index, int64_t before) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(), "DELETE FROM search_changed_files WHERE seq<?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_int64(1, before); !r) return std::unexpected(r.error());
  return st->run();
}

}  // namespace qv::search
