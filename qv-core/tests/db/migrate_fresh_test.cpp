// A new library migrates to the current version with exactly the tables,
// columns, indexes and triggers the schema is meant to have, and a second run
// changes nothing.
#include <gtest/gtest.h>

#include <map>

#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::column_texts;
using testing::exec;
using testing::scalar_int;
using testing::scalar_text;
using testing::ScratchDir;

// "name TYPE [NN] [=default] [pk]" per column, in table order.
std::vector<std::string> describe_columns(Db& db, const std::string& table) {
  auto r = db_query_list(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
                         std::vector<DbValue>{table}, [](DbRow& row) {
                           // The space after the name is added even when a column has no declared
                           // type. That is why untyped columns appear as "name " with a trailing
                           // space, and why segid, with an empty type, NOT NULL and a key flag,
                           // becomes "segid  NN pk" with two spaces.
                           std::string s = row.text(0) + " " + row.text(1);
                           // SQLite does not treat a TEXT primary key of an ordinary table as NOT
                           // NULL, so "id TEXT pk" without NN is the correct text for such a
                           // column unless the script also says NOT NULL.
                           if (row.i64(2)) s += " NN";
                           // The default comes back as the SQL text of its expression, so string
                           // defaults keep their quotes: role gives "='owner'" while removable
                           // gives "=0". A column without a default yields NULL here and adds
                           // nothing.
                           if (auto d = row.opt_text(3)) s += " =" + *d;
                           if (row.i64(4)) s += " pk";
                           return s;
                         });
  // A failed query is recorded here, and the function then returns an empty list, so the caller's
  // comparison fails too instead of reading a result that is not there.
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::string>{};
}

// Turns each run of spaces, tabs and newlines into one space and drops leading ones, because
// SQLite stores the text of CREATE INDEX as it was written and a condition may be broken over
// lines. A trailing run still leaves one space: " a\n\t b " becomes "a b ".
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    // The empty test must come first, since back() on an empty string is undefined. Comparing with
    // ' ' alone is enough, because tabs and newlines are stored as spaces by the line that
    // appends.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// "table: UNIQUE? (col, col NOCASE, <expr>) [WHERE cond]" per index name.
std::map<std::string, std::string> describe_indexes(Db& db) {
  std::map<std::string, std::string> out;
  // The sql column is NULL for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE
  // constraints, hence opt_text for the third value. All three values are needed below: the name
  // for the key columns, the table for the unique flag, the text for the condition.
  auto idx = db_query_list(db, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='index'", {},
                           [](DbRow& r) { return std::tuple(r.text(0), r.text(1), r.opt_text(2)); });
  EXPECT_TRUE(idx.has_value());
  for (auto& [name, table, sql] : *idx) {
    auto cols = db_query_list(db, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno",
                              std::vector<DbValue>{name}, [](DbRow& r) {
                                std::string c = r.opt_text(0).value_or("<expr>");
                                // BINARY is the default collation and is left out. Another one is
                                // shown, as in "path NOCASE", because an index with the wrong
                                // collation cannot serve a case-insensitive lookup.
                                if (r.text(1) != "BINARY") c += " " + r.text(1);
                                return c;
                              });
    EXPECT_TRUE(cols.has_value());
    // The unique flag is only available per table, so the table's index list is read and filtered
    // by index name. The word unique is quoted because it is an SQL keyword.
    bool unique = scalar_int(db, "SELECT \"unique\" FROM pragma_index_list(?1) WHERE name=?2", {table, name}) == 1;
    std::string d = table + ":" + (unique ? " UNIQUE" : "") + " (";
    // The separator goes before each column but the first, so workspace_id and "path NOCASE" join
    // as "(workspace_id, path NOCASE)".
    for (size_t i = 0; i < cols->size(); ++i) d += (i ? ", " : "") + (*cols)[i];
    d += ")";
    // Automatic indexes have no SQL text and cannot be partial, so they skip this step.
    if (sql) {
      // The search is for the upper-case word with one space on each side. These are seven
      // characters, so pos + 7 is where the condition starts: "... WHERE status='queued'" gives "
      // WHERE status='queued'" in the description.
      auto pos = sql->find(" WHERE ");
      if (pos != std::string::npos) d += " WHERE " + squeeze(sql->substr(pos + 7));
    }
    out[name] = d;
  }
  return out;
}

// Compares hand-written lists with what the database reports about itself, in both directions, so
// a missing object and an extra one both fail. A script that adds or changes a table, column,
// index or trigger needs the matching entry changed here as well.
TEST(MigrateFresh, SchemaMatchesTheDesign) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());

  // The column lists are compared as ordered vectors, so position matters as much as content.
  // Columns added to an existing table belong at the end of its list. An entry must match
  // describe_columns to the character, including quotes in defaults and the double spaces of
  // untyped columns.
  const std::map<std::string, std::vector<std::string>> want_tables = {
      {"meta", {"key TEXT pk", "value TEXT NN"}},
      {"workspace", {"id TEXT pk", "name TEXT NN", "created_at INTEGER NN"}},
      {"app_user", {"id TEXT pk", "workspace_id TEXT NN", "name TEXT NN", "role TEXT NN ='owner'", "created_at INTEGER NN"}},
      {"source",
       {"id TEXT pk", "workspace_id TEXT NN", "label TEXT NN", "path TEXT NN", "removable INTEGER NN =0",
        "status TEXT NN ='scanning'", "discovered INTEGER NN =0", "ignored INTEGER NN =0", "created_by TEXT NN",
        "created_at INTEGER NN", "deleted_at INTEGER", "cloud_body INTEGER NN =0", "generation INTEGER NN =0"}},
      {"file",
       {"id TEXT pk", "workspace_id TEXT NN", "source_id TEXT NN", "path TEXT NN", "name TEXT NN", "ext TEXT NN",
        "size INTEGER NN", "mtime INTEGER NN", "sha256 TEXT", "pages INTEGER NN =0", "needs_ocr INTEGER NN =0",
        "state TEXT NN ='queued'", "err_code TEXT", "error TEXT", "retries INTEGER NN =0", "indexed_at INTEGER",
        "created_at INTEGER NN", "updated_at INTEGER NN", "deleted_at INTEGER", "error_key TEXT", "error_args TEXT",
        "generation INTEGER NN =0", "ino INTEGER", "ctime INTEGER"}},
      {"job",
       {"id TEXT pk", "workspace_id TEXT NN", "batch TEXT NN", "kind TEXT NN", "file_id TEXT", "source_id TEXT",
        "location_id TEXT", "status TEXT NN ='queued'", "attempts INTEGER NN =0", "next_at INTEGER NN =0", "error TEXT",
        "created_at INTEGER NN", "updated_at INTEGER NN", "error_key TEXT", "error_args TEXT"}},
      {"batch",
       {"id TEXT pk", "workspace_id TEXT NN", "kind TEXT NN", "source_id TEXT", "title TEXT NN", "created_at INTEGER NN",
        "title_key TEXT", "title_args TEXT"}},
      {"storage_location",
       {"id TEXT pk", "workspace_id TEXT NN", "kind TEXT NN", "label TEXT NN", "target TEXT NN",
        "is_default INTEGER NN =0", "status TEXT NN ='ok'", "account TEXT", "note TEXT", "created_at INTEGER NN",
        "deleted_at INTEGER"}},
      {"file_copy",
       {"id TEXT pk", "workspace_id TEXT NN", "file_id TEXT NN", "location_id TEXT NN", "status TEXT NN",
        "progress INTEGER NN =0", "error TEXT", "dest_path TEXT", "saved_at INTEGER", "error_key TEXT",
        "error_args TEXT"}},
      {"llm_profile",
       {"id TEXT pk", "workspace_id TEXT NN", "provider TEXT NN", "model TEXT NN =''", "key_hint TEXT",
        "max_snippets INTEGER NN =5", "updated_at INTEGER NN"}},
      {"setting", {"workspace_id TEXT NN pk", "key TEXT NN pk", "value TEXT NN"}},
      {"change_log",
       {"id INTEGER pk", "workspace_id TEXT NN", "user_id TEXT NN", "entity TEXT NN", "entity_id TEXT NN",
        "action TEXT NN", "detail TEXT", "at INTEGER NN"}},
      {"vec_chunk",
       {"id INTEGER pk", "workspace_id TEXT NN", "file_id TEXT NN", "page INTEGER NN", "ord INTEGER NN",
        "content TEXT NN", "model TEXT NN", "dim INTEGER NN", "vec BLOB NN"}},
      {"smart_folder",
       {"id TEXT pk", "workspace_id TEXT NN", "name TEXT NN", "color TEXT NN ='blue'", "rule TEXT NN",
        "rule_ver INTEGER NN =1", "sort INTEGER NN =0", "last_opened_at INTEGER NN =0", "created_by TEXT NN",
        "created_at INTEGER NN", "updated_at INTEGER NN", "deleted_at INTEGER"}},
      {"smart_exclude",
       {"workspace_id TEXT NN pk", "folder_id TEXT NN pk", "file_id TEXT NN pk", "by_user TEXT NN", "at INTEGER NN"}},
      {"smart_pin",
       {"workspace_id TEXT NN pk", "folder_id TEXT NN pk", "file_id TEXT NN pk", "by_user TEXT NN", "at INTEGER NN"}},
      {"smart_changes", {"id INTEGER pk", "n INTEGER NN"}},
      {"smart_folder_basis",
       {"workspace_id TEXT NN pk", "folder_id TEXT NN pk", "basis TEXT NN", "files_at INTEGER NN =-1",
        "index_at INTEGER NN =-1"}},
      {"smart_changed_file", {"workspace_id TEXT NN pk", "file_id TEXT NN pk", "seq INTEGER NN"}},
      {"file_count",
       {"workspace_id TEXT NN pk", "source_id TEXT NN pk", "state TEXT NN pk", "retried INTEGER NN pk", "n INTEGER NN"}},
      // The name index and the tables SQLite keeps it in.
      {"file_name_index", {"name "}},
      {"file_name_index_data", {"id INTEGER pk", "block BLOB"}},
      {"file_name_index_idx", {"segid  NN pk", "term  NN pk", "pgno "}},
      {"file_name_index_config", {"k  NN pk", "v "}},
      {"file_name_index_docsize", {"id INTEGER pk", "sz BLOB", "origin INTEGER"}},
      {"file_name_terms", {"term ", "doc ", "cnt "}},
      {"smart_member",
       {"workspace_id TEXT NN pk", "folder_id TEXT NN pk", "file_id TEXT NN pk", "why TEXT NN", "added_at INTEGER NN"}},
      {"smart_member_count",
       {"workspace_id TEXT NN pk", "folder_id TEXT NN pk", "n INTEGER NN", "fresh INTEGER NN"}},
      {"batch_job_count", {"batch TEXT NN pk", "status TEXT NN pk", "n INTEGER NN"}},
      {"mail_account",
       {"id TEXT pk", "workspace_id TEXT NN", "user_id TEXT NN", "kind TEXT NN", "address TEXT NN", "host TEXT NN",
        "port INTEGER NN", "ai INTEGER NN =0", "status TEXT NN ='never'", "last_check INTEGER", "err TEXT",
        "source_id TEXT", "created_at INTEGER NN", "updated_at INTEGER NN", "deleted_at INTEGER", "err_key TEXT",
        "err_args TEXT"}},
      {"mail_cursor",
       {"workspace_id TEXT NN pk", "account_id TEXT NN pk", "folder TEXT NN pk", "uid_validity INTEGER NN",
        "last_uid INTEGER NN =0", "updated_at INTEGER NN"}},
      {"mail_message",
       {"workspace_id TEXT NN pk", "account_id TEXT NN pk", "msg_key TEXT NN pk", "folder TEXT NN",
        "uid_validity INTEGER NN", "uid INTEGER NN", "at INTEGER NN", "from_addr TEXT NN", "from_name TEXT NN",
        "to_addr TEXT NN =''", "subject TEXT NN", "level TEXT NN", "score INTEGER NN", "reasons TEXT NN",
        "summary TEXT NN", "forwarded INTEGER NN =0", "via TEXT", "attachments TEXT NN ='[]'", "saved_path TEXT",
        "sensitive INTEGER NN =0", "first_seen_at INTEGER NN", "check_id TEXT NN"}},
      {"mail_check",
       {"id TEXT pk", "workspace_id TEXT NN", "account_id TEXT NN", "address TEXT NN", "at INTEGER NN",
        "manual INTEGER NN", "days INTEGER NN", "found INTEGER NN =0", "fresh INTEGER NN =0", "saved INTEGER NN =0",
        "err TEXT", "fix TEXT", "err_key TEXT", "err_args TEXT", "fix_key TEXT", "fix_args TEXT"}},
      {"mail_run",
       {"id TEXT pk", "workspace_id TEXT NN", "account_id TEXT NN", "folder TEXT NN", "uid_validity INTEGER NN",
        "since_ms INTEGER NN", "manual INTEGER NN", "days INTEGER NN", "found INTEGER NN =0", "fresh INTEGER NN =0",
        "saved INTEGER NN =0", "bad INTEGER NN =0", "status TEXT NN ='pending'", "uid_reset INTEGER NN =0",
        "last_error TEXT", "created_at INTEGER NN", "updated_at INTEGER NN", "completed_at INTEGER"}},
      {"mail_run_item",
       {"run_id TEXT NN pk", "uid INTEGER NN pk", "size INTEGER NN", "flagged INTEGER NN", "received_ms INTEGER NN",
        "state TEXT NN ='pending'", "save_token TEXT NN", "saved_path TEXT", "updated_at INTEGER NN"}},
      {"mail_gmail_locator",
       {"workspace_id TEXT NN pk", "account_id TEXT NN pk", "msg_key TEXT NN pk", "message_id TEXT NN",
        "user_id TEXT NN ='local_user'"}},
      {"mail_saved_file",
       {"workspace_id TEXT NN pk", "user_id TEXT NN ='local_user'", "account_id TEXT NN pk", "msg_key TEXT NN pk",
        "path TEXT NN pk"}},
      {"mail_b_source",
       {"id TEXT pk", "workspace_id TEXT NN", "user_id TEXT NN", "account_id TEXT NN", "msg_key TEXT NN",
        "folder TEXT NN", "uid_validity INTEGER NN", "uid INTEGER NN", "subject TEXT NN", "from_addr TEXT NN",
        "at INTEGER NN", "message_id TEXT", "legacy_saved_path TEXT", "created_at INTEGER NN",
        "updated_at INTEGER NN", "deleted_at INTEGER"}},
      {"mail_b_target",
       {"id TEXT pk", "workspace_id TEXT NN", "user_id TEXT NN", "source_id TEXT NN", "kind TEXT NN",
        "part_id TEXT NN", "label TEXT NN", "ext TEXT NN", "state TEXT NN", "pages TEXT NN ='[]'", "error TEXT",
        "created_at INTEGER NN", "updated_at INTEGER NN", "deleted_at INTEGER"}},
      {"mail_b_copy",
       {"id TEXT pk", "workspace_id TEXT NN", "user_id TEXT NN", "source_id TEXT NN", "location_id TEXT NN",
        "status TEXT NN", "progress INTEGER NN =0", "manifest TEXT NN ='{}'", "dest_path TEXT", "error TEXT",
        "created_at INTEGER NN", "updated_at INTEGER NN"}},
  };
  // The composite primary keys are checked by position, not just by flag.
  EXPECT_EQ(scalar_int(db, "SELECT pk FROM pragma_table_info('mail_saved_file') WHERE name='path'"), 4);

  // SQLite creates sqlite_sequence on its own once a table uses AUTOINCREMENT, so it is not part
  // of the design and is filtered out. Virtual tables and the tables behind them are stored with
  // type 'table' too, which is why the name index shows up with several entries.
  auto tables = column_texts(db, "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'");
  std::map<std::string, std::vector<std::string>> got_tables;
  for (const auto& t : tables) got_tables[t] = describe_columns(db, t);
  // The sizes are compared without stopping the test, so that the loops below still run and name
  // the table that makes the difference.
  EXPECT_EQ(got_tables.size(), want_tables.size());
  for (const auto& [name, cols] : want_tables) {
    SCOPED_TRACE(name);
    // Stopping here matters because operator[] on the next line would insert an empty entry for a
    // missing table, and the failure would then read like a table without columns.
    ASSERT_TRUE(got_tables.count(name)) << "missing table";
    EXPECT_EQ(got_tables[name], cols);
  }
  // The reverse check: a table that exists but is not in the list is named here, which the loop
  // over want_tables cannot notice.
  for (const auto& [name, cols] : got_tables) EXPECT_TRUE(want_tables.count(name)) << "unexpected table " << name;

  // describe_indexes writes an expression column as "<expr>", so for idx_job_claim this test fixes
  // only that an expression stands second, after workspace_id. A change to the expression itself
  // passes unnoticed here.
  const std::string claim_rank = "<expr>";
  // SQLite numbers automatic indexes per table in the order of the constraints: file has _1 for
  // its id and _2 for UNIQUE(workspace_id, path). Reordering constraints in a script therefore
  // changes these names. Tables such as change_log have no entry because an INTEGER PRIMARY KEY is
  // the rowid itself and needs no index.
  const std::map<std::string, std::string> want_indexes = {
      // Primary keys and UNIQUE constraints.
      {"sqlite_autoindex_meta_1", "meta: UNIQUE (key)"},
      {"sqlite_autoindex_workspace_1", "workspace: UNIQUE (id)"},
      {"sqlite_autoindex_app_user_1", "app_user: UNIQUE (id)"},
      {"sqlite_autoindex_source_1", "source: UNIQUE (id)"},
      {"sqlite_autoindex_file_1", "file: UNIQUE (id)"},
      {"sqlite_autoindex_file_2", "file: UNIQUE (workspace_id, path)"},
      {"sqlite_autoindex_job_1", "job: UNIQUE (id)"},
      {"sqlite_autoindex_batch_1", "batch: UNIQUE (id)"},
      {"sqlite_autoindex_storage_location_1", "storage_location: UNIQUE (id)"},
      {"sqlite_autoindex_file_copy_1", "file_copy: UNIQUE (id)"},
      {"sqlite_autoindex_file_copy_2", "file_copy: UNIQUE (workspace_id, file_id, location_id)"},
      {"sqlite_autoindex_llm_profile_1", "llm_profile: UNIQUE (id)"},
      {"sqlite_autoindex_setting_1", "setting: UNIQUE (workspace_id, key)"},
      {"sqlite_autoindex_smart_folder_1", "smart_folder: UNIQUE (id)"},
      {"sqlite_autoindex_smart_exclude_1", "smart_exclude: UNIQUE (workspace_id, folder_id, file_id)"},
      {"sqlite_autoindex_smart_pin_1", "smart_pin: UNIQUE (workspace_id, folder_id, file_id)"},
      {"sqlite_autoindex_smart_folder_basis_1", "smart_folder_basis: UNIQUE (workspace_id, folder_id)"},
      {"sqlite_autoindex_smart_member_1", "smart_member: UNIQUE (workspace_id, folder_id, file_id)"},
      {"sqlite_autoindex_mail_account_1", "mail_account: UNIQUE (id)"},
      {"sqlite_autoindex_mail_cursor_1", "mail_cursor: UNIQUE (workspace_id, account_id, folder)"},
      {"sqlite_autoindex_mail_message_1", "mail_message: UNIQUE (workspace_id, account_id, msg_key)"},
      {"sqlite_autoindex_mail_check_1", "mail_check: UNIQUE (id)"},
      {"sqlite_autoindex_mail_run_1", "mail_run: UNIQUE (id)"},
      {"sqlite_autoindex_mail_run_item_1", "mail_run_item: UNIQUE (run_id, uid)"},
      {"sqlite_autoindex_mail_gmail_locator_1", "mail_gmail_locator: UNIQUE (workspace_id, account_id, msg_key)"},
      {"sqlite_autoindex_mail_saved_file_1", "mail_saved_file: UNIQUE (workspace_id, account_id, msg_key, path)"},
      {"sqlite_autoindex_mail_b_source_1", "mail_b_source: UNIQUE (id)"},
      {"sqlite_autoindex_mail_b_source_2", "mail_b_source: UNIQUE (workspace_id, account_id, msg_key)"},
      {"sqlite_autoindex_mail_b_target_1", "mail_b_target: UNIQUE (id)"},
      {"sqlite_autoindex_mail_b_target_2", "mail_b_target: UNIQUE (workspace_id, source_id, part_id)"},
      {"sqlite_autoindex_mail_b_copy_1", "mail_b_copy: UNIQUE (id)"},
      {"sqlite_autoindex_mail_b_copy_2", "mail_b_copy: UNIQUE (workspace_id, source_id, location_id)"},
      // Named indexes.
      {"idx_file_source", "file: (workspace_id, source_id)"},
      // Added for the UI snapshot: recent files, counts per source, a newer sibling by path.
      {"idx_file_recent", "file: (workspace_id, mtime, id) WHERE deleted_at IS NULL"},
      {"idx_file_source_state", "file: (workspace_id, source_id, state, retries) WHERE deleted_at IS NULL"},
      {"idx_file_path_lower", "file: (workspace_id, <expr>) WHERE deleted_at IS NULL"},
      // Added for the paged file list: its count, and the newest files of one source or one state.
      {"idx_file_live_count", "file: (workspace_id, deleted_at, source_id, state)"},
      {"idx_file_source_recent", "file: (workspace_id, source_id, mtime, id) WHERE deleted_at IS NULL"},
      {"idx_file_state_recent", "file: (workspace_id, state, mtime, id) WHERE deleted_at IS NULL"},
      {"idx_job_status", "job: (workspace_id, status, next_at)"},
      {"idx_job_batch", "job: (batch)"},
      {"idx_job_file", "job: (file_id, kind, status)"},
      {"vec_chunk_file", "vec_chunk: (workspace_id, file_id)"},
      {"smart_member_file", "smart_member: (workspace_id, file_id)"},
      {"smart_member_added", "smart_member: (workspace_id, folder_id, added_at)"},
      {"idx_smart_changed_file_seq", "smart_changed_file: (seq)"},
      {"idx_file_deleted", "file: (workspace_id, id) WHERE deleted_at IS NOT NULL"},
      {"idx_mail_message_uid", "mail_message: (workspace_id, account_id, folder, uid_validity, uid)"},
      {"idx_mail_message_at", "mail_message: (workspace_id, at)"},
      {"idx_mail_check_at", "mail_check: (workspace_id, at)"},
      {"idx_mail_run_pending", "mail_run: UNIQUE (workspace_id, account_id, folder) WHERE status='pending'"},
      {"idx_mail_run_pending_order", "mail_run: (workspace_id, status, created_at)"},
      {"idx_mail_run_item_pending", "mail_run_item: (run_id, state, uid)"},
      {"idx_mail_saved_file_lookup", "mail_saved_file: (workspace_id, path NOCASE)"},
      {"idx_mail_gmail_locator_account", "mail_gmail_locator: (workspace_id, account_id)"},
      {"idx_mail_message_saved_path", "mail_message: (workspace_id, saved_path NOCASE)"},
      {"idx_mail_b_source_account", "mail_b_source: (workspace_id, account_id, at)"},
      {"idx_mail_b_target_source", "mail_b_target: (workspace_id, source_id)"},
      {"idx_mail_b_target_state", "mail_b_target: (workspace_id, state, deleted_at)"},
      {"idx_mail_b_copy_source", "mail_b_copy: (workspace_id, source_id)"},
      // Added for the job queue at scale: the claim order over queued jobs, a
      // batch's jobs by status (the cancelled/active tests per batch), and the
      // newest batch of a kind.
      {"idx_job_claim", "job: (workspace_id, " + claim_rank + ", created_at, next_at, id, kind) WHERE status='queued'"},
      {"idx_job_batch_status", "job: (batch, status)"},
      {"idx_job_kind_status_updated", "job: (workspace_id, kind, status, updated_at)"},
      {"idx_batch_kind", "batch: (workspace_id, kind, created_at)"},
  };
  // The map is not const because operator[] is used on it below. As with the tables, the existence
  // check comes before that access, so a missing index is not silently inserted.
  auto got_indexes = describe_indexes(db);
  for (const auto& [name, d] : want_indexes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got_indexes.count(name)) << "missing index";
    // One string covers table, uniqueness, column order, collation and condition. An index that
    // lost its WHERE part, or had two columns swapped, fails here even though its name is right.
    EXPECT_EQ(got_indexes[name], d);
  }
  // The description is printed as well, so an index that was added without an entry here can be
  // understood from the failure text alone.
  for (const auto& [name, d] : got_indexes) EXPECT_TRUE(want_indexes.count(name)) << "unexpected index " << name << " " << d;

  // Each trigger is reduced to its name and table, and sorting by name allows one comparison with
  // a fixed list, so new entries must be put in name order. The trigger bodies are not compared; a
  // changed body with the same name passes here.
  auto triggers = column_texts(db, "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY name");
  EXPECT_EQ(triggers, (std::vector<std::string>{
                          "batch_job_count_delete ON job", "batch_job_count_insert ON job",
                          "batch_job_count_update ON job", "file_count_delete ON file", "file_count_insert ON file", "file_count_update ON file",
                          "file_name_index_delete ON file", "file_name_index_insert ON file",
                          "file_name_index_update ON file", "job_one_queued_read ON job", "job_one_queued_read_back ON job",
                          "mail_gmail_locator_delete ON mail_message",
                          "mail_gmail_locator_sensitive ON mail_message", "smart_changes_exclude_delete ON smart_exclude",
                          "smart_changes_exclude_insert ON smart_exclude", "smart_changes_file_delete ON file",
                          "smart_changes_file_insert ON file", "smart_changes_file_update ON file",
                          "smart_changes_pin_delete ON smart_pin", "smart_changes_pin_insert ON smart_pin",
                          "smart_member_count_delete ON smart_member",
                          "smart_member_count_folder_insert ON smart_folder",
                          "smart_member_count_folder_opened ON smart_folder",
                          "smart_member_count_insert ON smart_member", "smart_member_count_update ON smart_member"}));
  // The tables, indexes and triggers above would not reveal a view, since sqlite_master lists it
  // under its own type. This completes the check that nothing unplanned was created.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='view'"), 0);
}

// Uses open_db rather than open_migrated, so the state before the migration can be looked at first
// and migrate_library is called by the test itself.
TEST(MigrateFresh, VersionsAndIdentityRows) {
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  // An empty file reads as version 0, not as an error. The read is not free of side effects: it
  // leaves the meta table behind, which is checked below and on which other tests rely when they
  // write to meta.
  auto v0 = read_schema_version(db);
  ASSERT_TRUE(v0.has_value());
  EXPECT_EQ(*v0, 0);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='meta'"), 1) << "the version read creates meta";

  ASSERT_TRUE(migrate_library(db).has_value());
  // Versions are stored as text in meta, so the constant is turned into a string before the
  // comparison.
  EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='schema_version'"), std::to_string(kSupportedSchemaVersion));
  EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), "1");
  EXPECT_EQ(scalar_text(db, "SELECT name FROM workspace WHERE id='ws_personal'"), "个人资料库");
  // In SQL, joining with || gives NULL as soon as one part is NULL, so this single comparison
  // checks three columns and also that none of them is missing.
  EXPECT_EQ(scalar_text(db, "SELECT name || '/' || workspace_id || '/' || role FROM app_user WHERE id='local_user'"),
            "本机用户/ws_personal/owner");
  // The join finds a pair only if both rows carry the same created_at, so a count of 1 shows that
  // the workspace and its user were written with one shared time.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM workspace w JOIN app_user u ON u.created_at=w.created_at"), 1);
  // The join above would also match if both times were 0, so this shows that a real time was
  // stored.
  EXPECT_GT(scalar_int(db, "SELECT created_at FROM workspace"), 0);

  // The compatibility check must agree with the rows just read directly: same schema version, and
  // a smallest reader version of 1, which the current program satisfies.
  auto compat = check_library_compat(db);
  ASSERT_TRUE(compat.has_value());
  EXPECT_EQ(compat->verdict, CompatVerdict::Compatible);
  EXPECT_EQ(compat->schema_version, kSupportedSchemaVersion);
  EXPECT_EQ(compat->min_reader_version, 1);
}

// Guards the case of every ordinary start, where the library is already current. Running the
// migration must leave the schema, the meta rows and the creation times as they were, and must not
// ask for a backup.
TEST(MigrateFresh, SecondRunChangesNothing) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  // Joins the state into one string so that a single comparison covers it. COALESCE matters
  // because automatic indexes have NULL sql: without it the joined text of such a row would be
  // NULL, and group_concat skips NULL values, so the row would vanish from the snapshot. The inner
  // ORDER BY keeps the order stable between the two calls.
  auto snapshot = [&] {
    return *scalar_text(db, "SELECT group_concat(type || name || COALESCE(sql,''), '|') FROM (SELECT * FROM sqlite_master ORDER BY name)") +
           *scalar_text(db, "SELECT group_concat(key || '=' || value) FROM meta") +
           std::to_string(scalar_int(db, "SELECT created_at FROM workspace")) +
           std::to_string(scalar_int(db, "SELECT created_at FROM app_user"));
  };
  const auto before = snapshot();
  const int64_t schema_count = scalar_int(db, "SELECT COUNT(*) FROM sqlite_master");
  // The hook returns success, so if it were called the migration would simply go on. The flag is
  // the only sign that it ran, and it is checked after the call.
  bool hook_called = false;
  ASSERT_TRUE(migrate_library(db, [&](int64_t) -> DbResult<void> {
                hook_called = true;
                return {};
              }).has_value());
  EXPECT_FALSE(hook_called) << "an up-to-date library needs no backup";
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master"), schema_count);
  // One workspace and one user make 2. A second run that inserted its identity rows again would
  // raise the sum, which the snapshot could miss because it reads created_at as a single value
  // from each table.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM workspace") + scalar_int(db, "SELECT COUNT(*) FROM app_user"), 2);
}

}  // namespace
}  // namespace qv
