// The read-only library check on libraries made by the test (healthy, an odd
// table name, an overwritten page, none at all) and opening the data folder
// with a recording opener.
#include "qv-core/maintenance/library_diagnosis.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// Runs statements on a plain rollback-journal database, so every page lives in the main file.
void make_db(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns 0 when no row has that name. SQLite numbers pages from 1 and page 1 holds the schema, so
// a table's own root is always above 1. The statement is finalized first because sqlite3_close
// refuses a connection that still has one open.
int64_t root_page(const fs::path& file, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name=?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  int64_t page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return page;
}

TEST(LibraryDiagnosis, HealthyLibraryOddNamesAndVirtualTablesPass) {
  ScratchDir dir;
  { auto db = open_migrated(dir.db_path()); }
  // The quote inside the name breaks any per-table SQL that pastes the name in without escaping
  // it. This runs after the block above has ended the life of the migrated handle on the same
  // file.
  make_db(dir.db_path(), "CREATE TABLE \"it's\"(x); INSERT INTO \"it's\" VALUES (1), ('two');");
  auto r = check_library_db(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->database, (dir.path() / "library.db").string());
  EXPECT_EQ(r->result, "ok");

  // The full-text table itself is skipped; its ordinary shadow tables are checked.
  ScratchDir fts;
  make_db(fts.db_path(), "CREATE VIRTUAL TABLE t USING fts5(body); INSERT INTO t VALUES ('hello');");
  ScratchDir empty;
  // Setting user_version makes SQLite write the file header, which gives a real database file
  // without a single table to check.
  make_db(empty.db_path(), "PRAGMA user_version=1;");
  for (const ScratchDir* d : {&fts, &empty}) {
    auto v = check_library_db(d->path());
    EXPECT_TRUE(v.has_value()) << v.error().text;
  }
}

TEST(LibraryDiagnosis, OverwrittenPageFailsNamingItsTableAndWritesNothing) {
  ScratchDir dir;
  // Tables a and c stay intact around b, so an error that names b shows the check found the right
  // table and did not just fail as a whole.
  std::string fill = "BEGIN; CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x);";
  // 400 rows of 300 random bytes are about 120,000 bytes, far more than one 4096-byte page, so the
  // root page of b leads to many others.
  for (int i = 0; i < 400; ++i) fill += "INSERT INTO b VALUES (randomblob(300));";
  fill += "COMMIT;";
  make_db(dir.db_path(), fill);
  int64_t page = root_page(dir.db_path(), "b");
  // A 0 (table not found) would give a negative offset below, and a 1 would destroy the schema
  // page, so that no table could be named at all.
  ASSERT_GT(page, 1);
  {
    // Opening for both in and out keeps the existing content; out alone would truncate the
    // database. The enclosing block closes the stream, and so flushes the junk, before the check
    // reads the file.
    std::fstream f(dir.db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1 and use SQLite's default size of 4096 bytes, so page 3, for example,
    // starts at byte 8192.
    f.seekp((page - 1) * 4096);
    // 0x5A is the letter Z, which is not a valid b-tree page type, so SQLite cannot take this page
    // for a table page. The same letter is looked for again at the end.
    std::string junk(4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto r = check_library_db(dir.path());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().key.has_value());
  // Either key is accepted; what is fixed is that both the name argument and the message point to
  // b.
  EXPECT_TRUE(*r.error().key == "msg.diag.checkFailed" || *r.error().key == "msg.diag.checkInvalid") << *r.error().key;
  EXPECT_EQ(*r.error().args.find("name")->as_string(), "b");
  EXPECT_NE(r.error().text.find("表“b”"), std::string::npos) << r.error().text;
  // Nothing was written to the damaged file.
  std::ifstream in(dir.db_path(), std::ios::binary);
  in.seekg((page - 1) * 4096);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  EXPECT_EQ(head, "ZZZZ");
}

TEST(LibraryDiagnosis, MissingLibraryIsReportedAndNeverCreated) {
  ScratchDir dir;
  auto r = check_library_db(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key.value_or(""), "msg.diag.openReadOnly");
  std::string shown = (dir.path() / "library.db").string();
  EXPECT_EQ(*r.error().args.find("path")->as_string(), shown);
  // Only the start of the message is compared, up to the colon; the reason after it is left open.
  EXPECT_EQ(r.error().text.rfind("不能以只读方式打开 " + shown + "：", 0), 0u) << r.error().text;
  // A plain sqlite3_open would create the missing file, so its absence shows that the check opened
  // without the create flag.
  EXPECT_FALSE(fs::exists(dir.path() / "library.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "library.db-wal"));
}

TEST(LibraryDiagnosis, OpenDataFolderOpensOnlyTheCanonicalFolder) {
  ScratchDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::create_symlink(data, dir.path() / "link");
  std::vector<fs::path> opened;
  int fail_code = 0;
  // Records each path it is asked to open, then succeeds while fail_code is 0 and fails with that
  // code otherwise. It captures by reference, so the test changes its behaviour between calls by
  // setting fail_code.
  FolderOpener opener = [&](const fs::path& p) -> std::expected<void, ShellOpenError> {
    opened.push_back(p);
    if (fail_code) return std::unexpected(ShellOpenError{fail_code});
    return {};
  };
  auto ok = open_data_folder(dir.path() / "link", opener);
  ASSERT_TRUE(ok.has_value());
  // The expected path is canonicalized too, because the scratch folder may itself lie behind a
  // link.
  EXPECT_EQ(*ok, fs::canonical(data).string());
  EXPECT_EQ(opened.back(), fs::canonical(data));

  fail_code = 5;
  auto denied = open_data_folder(data, opener);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().second.key.value_or(""), "msg.open.denied");

  std::ofstream(dir.path() / "file") << "x";
  // fail_code is still 5 here. Getting noDataDir instead of denied, with the count of opened paths
  // unchanged, shows that both paths are refused before the opener is reached. The error carries
  // the path as it was given.
  for (const fs::path& p : {dir.path() / "missing", dir.path() / "file"}) {
    size_t before = opened.size();
    auto r = open_data_folder(p, opener);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().second.key.value_or(""), "msg.diag.noDataDir");
    EXPECT_EQ(*r.error().second.args.find("path")->as_string(), p.string());
    EXPECT_EQ(opened.size(), before);  // nothing asked to open
  }
}

}  // namespace
}  // namespace qv::testing
