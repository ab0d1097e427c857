// Opening the read-write and read-only library connections, on sound and on
// faulty files, and the change log that never fails its caller.
#include <gtest/gtest.h>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/db/library.h"

namespace qv {
namespace {

using testing::exec;
using testing::read_bytes;
using testing::scalar_int;
using testing::scalar_text;
using testing::ScratchDir;
using testing::write_bytes;

TEST(DbConnection, ReadWriteConnectionIsConfigured) {
  ScratchDir dir;
  ASSERT_FALSE(std::filesystem::exists(dir.db_path()));
  Db db = testing::open_db(dir.db_path());
  ASSERT_TRUE(db.is_open());
  EXPECT_TRUE(std::filesystem::exists(dir.db_path()));
  EXPECT_EQ(scalar_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(db, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar_int(db, "PRAGMA busy_timeout"), 10000);
  EXPECT_FALSE(db.in_transaction());
}

// A file that is no library must give a clear error and stay byte for byte as it was.
TEST(DbConnection, FaultyFilesGiveClearErrorsAndStayUntouched) {
  // A sound library cut short: the header promises pages that are not there.
  std::string sound;
  {
    ScratchDir src;
    {
      Db db = testing::open_migrated(src.db_path());
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      exec(db, "PRAGMA journal_mode=DELETE");
    }
    sound = read_bytes(src.db_path());
    ASSERT_GT(sound.size(), 8192u);
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain text", "this is a shopping list, not a database\n" + std::string(5000, 'x')},
      {"truncated header", sound.substr(0, 60)},
      {"truncated pages", sound.substr(0, sound.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_bytes(dir.db_path(), c.bytes);
    std::optional<DbError> err;
    {
      auto db = open_library_db(dir.db_path());
      if (!db) {
        err = db.error();
      } else {
        // Some damage shows only when pages are read: the version check is the
        // first read the core makes, and the migration must not run over it.
        auto compat = check_library_compat(*db);
        auto migrated = migrate_library(*db);
        if (!compat) err = compat.error();
        else if (!migrated) err = migrated.error();
        else if (auto n = db_execute(*db, "SELECT COUNT(*) FROM file", {}); !n) err = n.error();
      }
    }
    ASSERT_TRUE(err.has_value()) << "a damaged file opened and migrated without complaint";
    const int primary = err->primary_code();
    EXPECT_TRUE(primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) << primary << " " << err->msg;
    EXPECT_FALSE(err->msg.empty());
    EXPECT_EQ(db_error_to_api_error(*err).code, "E_DB");
    EXPECT_EQ(read_bytes(dir.db_path()), c.bytes);
  }
}

TEST(DbConnection, FileOpenableOnlyForReadingIsRefused) {
  ScratchDir dir;
  { Db db = testing::open_migrated(dir.db_path()); }
  // The tests may run as root, for whom file modes mean nothing; the URI form
  // makes SQLite open the file read-only just as a write-protected file would.
  const std::string uri = "file:" + dir.db_path().string() + "?mode=ro";
  auto db = open_library_db(uri);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().primary_code(), SQLITE_READONLY);
  EXPECT_EQ(db.error().msg, "attempt to write a readonly database");
}

TEST(DbConnection, ALibraryWithoutWalIsRefused) {
  // A database kept in memory cannot take the WAL mode, as a file system
  // without shared memory cannot either: SQLite answers with the mode it kept.
  auto db = open_library_db("file:library?mode=memory");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().msg, "资料库无法使用 WAL 日志模式（得到的是 memory），不能打开");
  EXPECT_EQ(db_error_to_api_error(db.error()).code, "E_DB");
  // A library file on an ordinary folder opens in WAL.
  ScratchDir dir;
  auto file = open_library_db(dir.db_path());
  ASSERT_TRUE(file.has_value()) << file.error().msg;
}

TEST(DbConnection, ReadOnlyConnectionReadsAndNeverWrites) {
  ScratchDir dir;
  {
    auto missing = open_library_db_readonly(dir.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "E_DB");
    EXPECT_FALSE(missing.error().key.has_value());
    EXPECT_EQ(missing.error().msg, "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir.db_path())) << "a read-only open must never create the file";
  }
  Db rw = testing::open_migrated(dir.db_path());
  exec(rw, "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','k','1')");
  auto ro = open_library_db_readonly(dir.path());
  ASSERT_TRUE(ro.has_value()) << ro.error().msg;
  EXPECT_EQ(scalar_int(*ro, "SELECT COUNT(*) FROM setting"), 1);
  EXPECT_EQ(scalar_int(*ro, "PRAGMA busy_timeout"), 10000);
  auto w = db_execute(*ro, "DELETE FROM setting", {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().primary_code(), SQLITE_READONLY);
  EXPECT_EQ(scalar_int(rw, "SELECT COUNT(*) FROM setting"), 1);
}

TEST(DbConnection, BusyFailureIsMappedByPrimaryCode) {
  ScratchDir dir;
  Db a = testing::open_migrated(dir.db_path());
  Db b = testing::open_db(dir.db_path());
  sqlite3_busy_timeout(b.handle(), 0);  // fail at once instead of waiting 10 s
  exec(a, "BEGIN IMMEDIATE");
  auto r = db_execute(b, "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','k','1')", {});
  exec(a, "ROLLBACK");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(r.error().primary_code(), SQLITE_BUSY);
  ApiError e = db_error_to_api_error(r.error());
  EXPECT_EQ(e.code, "E_DB");
  EXPECT_EQ(e.msg, "database is locked");
  EXPECT_FALSE(e.key.has_value());
  EXPECT_TRUE(e.args.empty());
}

TEST(DbConnection, CommitFailureLeavesNoTransactionOpen) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  auto none = db_commit(db);
  ASSERT_FALSE(none.has_value());  // nothing to commit
  EXPECT_FALSE(db.in_transaction());

  exec(db, "BEGIN IMMEDIATE");
  exec(db, "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','k','1')");
  ASSERT_TRUE(db_commit(db).has_value());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM setting"), 1);
}

TEST(ChangeLog, RecordsRowsAndNeverFailsItsCaller) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  record_change(db, "source", "s1", "add", "/home/u/Documents");
  record_change(db, "source", "s1", "remove", "");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM change_log WHERE workspace_id='ws_personal' AND user_id='local_user'"), 2);
  EXPECT_EQ(scalar_text(db, "SELECT detail FROM change_log WHERE action='add'"), "/home/u/Documents");
  EXPECT_EQ(scalar_text(db, "SELECT detail FROM change_log WHERE action='remove'"), "");
  EXPECT_GT(scalar_int(db, "SELECT MIN(at) FROM change_log"), 0);

  // On a connection that cannot write, the change is dropped without a fuss.
  auto ro = open_library_db_readonly(dir.path());
  ASSERT_TRUE(ro.has_value());
  record_change(*ro, "source", "s2", "add", "x");
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM change_log"), 2);
}

}  // namespace
}  // namespace qv
