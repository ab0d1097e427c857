// The start-up health check, moving a damaged library aside and restoring the
// newest sound backup; the mail temporary area and the data-folder check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/unprivileged.h"
#include "qv-base/clock.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/health.h"
#include "qv-core/db/library.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::write_text;
using Verdict = LibraryFileCheck::Verdict;



// A migrated library holding one source row labelled `label`; closed on return.
void make_library(const fs::path& path, std::string_view label) {
  Db db = testing::open_migrated(path);
  testing::exec(db,
                "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                "VALUES('s1','ws_personal',?1,'/docs','local_user',1)",
                {label});
}

// A library whose schema page reads fine but one of whose index pages is
// garbage: only the full integrity check finds the damage.
void make_library_with_damaged_index(const fs::path& path) {
  // Both values outlive the inner block because the file may only be overwritten once the
  // connection that supplied them is closed.
  int64_t root = 0;
  int64_t page_size = 0;
  {
    Db db = testing::open_migrated(path);
    testing::exec(db, "CREATE TABLE filler(x TEXT); CREATE INDEX filler_x ON filler(x);");
    // Each value is 40 random bytes written as 80 hex digits, so the index receives 16,000
    // characters of distinct text.
    for (int i = 0; i < 200; ++i) testing::exec(db, "INSERT INTO filler(x) VALUES(hex(randomblob(40)))");
    const DbValue none[] = {};
    root = *query_count_dynamic(db, "SELECT rootpage FROM sqlite_master WHERE name='filler_x'", DbParams(none, 0));
    page_size = *query_count_dynamic(db, "PRAGMA page_size", DbParams(none, 0));
    // Brings the WAL content into the main file and empties the WAL. Otherwise a copy of the page
    // left in the WAL could hide the garbage written below.
    testing::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page N begins at (N - 1) * page_size: with 4096-byte pages,
  // root page 5 begins at byte 16384. Page 1 holds the schema table and is never an index root,
  // which is why the schema still reads fine.
  f.seekp((root - 1) * page_size);
  std::string junk(static_cast<size_t>(page_size), '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Gives nullopt both when the query fails and when there is no row 's1': the outer test covers the
// query's result, the inner one the optional row in it. Opening the library may create WAL files
// beside it, so callers check for those first.
std::optional<std::string> source_label(const fs::path& library) {
  Db db = testing::open_db(library);
  const DbValue none[] = {};
  auto row = db_query_row(db, "SELECT label FROM source WHERE id='s1'", DbParams(none, 0),
                          [](DbRow& r) { return r.text(0); });
  return row && *row ? std::optional<std::string>(**row) : std::nullopt;
}

// Splits milliseconds into whole seconds and a nanosecond rest: 1500 becomes 1 s and 500,000,000
// ns. Times must not be negative, as the remainder would then be a negative nanosecond count. A
// failed ASSERT leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& p, int64_t unix_ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(unix_ms % 1000) * 1'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LibraryFile, VerdictByWhatTheCheckFinds) {
  ScratchDir dir;
  make_library(dir.path() / "sound.db", "x");
  make_library_with_damaged_index(dir.path() / "index.db");
  write_text(dir.path() / "text.db", "this is no database, just some text that is long enough to look at");
  fs::create_directories(dir.path() / "folder.db");
  struct Case {
    const char* name;
    bool full;
    Verdict want;
  };
  // The same damaged index appears twice to pin what `full` changes. A missing file and a folder
  // must give Failed, not Damaged, because Damaged is what lets the health check move a library
  // away.
  const Case cases[] = {
      {"sound.db", true, Verdict::Sound},
      {"index.db", false, Verdict::Sound},  // only the schema is counted
      {"index.db", true, Verdict::Damaged},
      {"text.db", false, Verdict::Damaged},
      {"missing.db", false, Verdict::Failed},
      {"folder.db", false, Verdict::Failed},
  };
  for (const auto& c : cases) {
    LibraryFileCheck got = check_library_file(dir.path() / c.name, c.full);
    EXPECT_EQ(got.verdict, c.want) << c.name << " full=" << c.full << ": " << got.detail;
    // The detail text is filled exactly when the verdict is not Sound, so a caller always has
    // something to report.
    EXPECT_EQ(got.detail.empty(), c.want == Verdict::Sound) << c.name;
  }
}

TEST(Health, FirstStartWritesTheMarker) {
  ScratchDir dir;
  auto r = check_library_health(dir.path());
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the outer one says whether the check itself worked, the inner
  // optional is set only when a library was moved aside. A folder without library.db counts as
  // nothing to recover.
  EXPECT_FALSE(*r);
  EXPECT_EQ(slurp(dir.path() / ".running"), "1");
  remove_running_marker(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / ".running"));
  remove_running_marker(dir.path());  // a missing marker is fine
}

TEST(Health, FullCheckRunsOnlyAfterAnUncleanExit) {
  ScratchDir dir;
  // Index damage is chosen because the schema count passes over it; the two calls below differ
  // only in whether the marker exists, and so show which check ran.
  make_library_with_damaged_index(dir.path() / "library.db");
  auto clean = check_library_health(dir.path());  // no marker: schema count only
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_FALSE(*clean);
  EXPECT_TRUE(fs::exists(dir.path() / "library.db"));

  // The marker written by that check is still there: the next start is unclean.
  auto unclean = check_library_health(dir.path());
  ASSERT_TRUE(unclean) << unclean.error();
  ASSERT_TRUE(*unclean);
  // There is no backup folder here, so nothing can be restored: the kind is "reset", backup_at
  // stays empty and no library.db is left in place.
  EXPECT_EQ((*unclean)->kind, "reset");
  EXPECT_FALSE((*unclean)->backup_at);
  EXPECT_FALSE((*unclean)->detail.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "library.db"));
  EXPECT_TRUE(fs::exists(fs::path((*unclean)->broken_dir) / "library.db"));
  // Recovery keeps the marker, so this run still counts as unclean until remove_running_marker is
  // called.
  EXPECT_EQ(slurp(dir.path() / ".running"), "1");
}

TEST(Health, DamagedLibraryIsMovedAsideWithItsWalFilesAndTheNewestSoundBackupRestored) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "backup");
  make_library(dir.path() / "backup" / "library-20240101-080000.db", "older");
  write_text(dir.path() / "backup" / "library-20240102-080000.db", "damaged newer backup, not a database at all...");
  const int64_t older_ms = 1'704'096'000'000;
  set_mtime(dir.path() / "backup" / "library-20240101-080000.db", older_ms);
  // The damaged backup is made one day (86,400,000 ms) newer. Taking the newest file without
  // checking it would pick this one, so the expected "older" label proves that unsound backups are
  // passed over.
  set_mtime(dir.path() / "backup" / "library-20240102-080000.db", older_ms + 86'400'000);
  write_text(dir.path() / "library.db", "garbage where the library was, long enough to be read as a header");
  write_text(dir.path() / "library.db-wal", "wal");
  write_text(dir.path() / "library.db-shm", "shm");
  write_text(dir.path() / ".running", "1");

  auto r = check_library_health(dir.path());
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const DbRecoveredInfo& info = **r;
  EXPECT_EQ(info.kind, "restored");
  EXPECT_EQ(info.backup_at, older_ms);
  fs::path broken(info.broken_dir);
  // Each recovery gets its own folder inside broken-wal-shm, so the library lies two levels below
  // the data folder.
  EXPECT_EQ(broken.parent_path(), dir.path() / "broken-wal-shm");
  // SQLite may have reset the unreadable WAL files while looking; they are
  // moved aside all the same.
  EXPECT_TRUE(fs::exists(broken / "library.db-wal"));
  EXPECT_TRUE(fs::exists(broken / "library.db-shm"));
  EXPECT_FALSE(fs::exists(dir.path() / "library.db-shm"));
  EXPECT_TRUE(slurp(broken / "library.db").starts_with("garbage"));
  // Checked before source_label opens the restored library, since opening a database in WAL mode
  // can create this file again. A stale WAL left here would sit beside a restored file it does not
  // belong to.
  EXPECT_FALSE(fs::exists(dir.path() / "library.db-wal"));
  EXPECT_EQ(source_label(dir.path() / "library.db"), "older");
  // Backups are never deleted by a recovery; the damaged one stays too.
  EXPECT_TRUE(fs::exists(dir.path() / "backup" / "library-20240101-080000.db"));
  EXPECT_TRUE(fs::exists(dir.path() / "backup" / "library-20240102-080000.db"));
}

// Only real damage moves a library aside: a library that is locked, or that
// cannot be opened for another reason, stays exactly where it is.
TEST(Health, ALockedLibraryIsHealthy) {
  ScratchDir dir;
  const fs::path library = dir.path() / "library.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(library.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  Db holder(raw);
  // A database created through the plain SQLite call uses a rollback journal, where an exclusive
  // transaction also shuts out readers. In WAL mode readers would still get in and the check would
  // never meet the lock. The table is committed before BEGIN, so the file already has content.
  testing::exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);");
  write_text(dir.path() / ".running", "1");
  auto r = check_library_health(dir.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(dir.path() / "broken-wal-shm"));
  testing::exec(holder, "COMMIT");
}

TEST(Health, ALibraryThatCannotBeOpenedIsReportedAndLeftInPlace) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "backup");
  // A sound backup is at hand, so a check that wrongly took the failed open for damage would have
  // something to restore and the assertions below would notice.
  make_library(dir.path() / "backup" / "library-20240101-080000.db", "day-old");
  // A folder where the file should be: open fails without saying the file is damaged.
  fs::create_directories(dir.path() / "library.db");
  write_text(dir.path() / ".running", "1");
  auto r = check_library_health(dir.path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "library.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "broken-wal-shm"));
}

TEST(Health, APermissionErrorLeavesTheLibraryInPlace) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "backup");
  make_library(dir.path() / "backup" / "library-20240101-080000.db", "day-old");
  make_library(dir.path() / "library.db", "today");
  write_text(dir.path() / ".running", "1");
  fs::permissions(dir.path() / "library.db", fs::perms::none);
  // Root ignores permission bits, so the check has to run without privileges for the open to fail.
  // The outcome comes back only as a status, 0 when the lambda returns true.
  const int status = testing::run_unprivileged(dir.path(), [&] {
    auto r = check_library_health(dir.path());
    return !r && !r.error().empty();
  });
  // Access must be given back before source_label can read the library.
  fs::permissions(dir.path() / "library.db", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(status, 0) << "the unreadable library was not reported as a failure";
  EXPECT_FALSE(fs::exists(dir.path() / "broken-wal-shm"));
  EXPECT_EQ(source_label(dir.path() / "library.db"), "today");
}

TEST(MailTemp, RemovedWithoutFollowingLinksOutOfTheDataFolder) {
  ScratchDir dir;
  ScratchDir outside;
  write_text(outside.path() / "keep.txt", "keep");
  const fs::path tmp = dir.path() / "mail-b-tmp";
  fs::create_directories(tmp / "call" / "deep");
  write_text(tmp / "call" / "part-1.pdf", "x");
  // Removal that followed this link would delete keep.txt in the other folder.
  fs::create_directory_symlink(outside.path(), tmp / "call" / "link-dir");
  fs::create_symlink(outside.path() / "keep.txt", tmp / "link-file");
  ASSERT_TRUE(remove_mail_temp_dir(dir.path()));
  // symlink_status looks at the link itself; a plain exists() follows it and would report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(slurp(outside.path() / "keep.txt"), "keep");

  // The area itself replaced by a link: the link goes, the folder it names stays.
  fs::create_directory_symlink(outside.path(), tmp);
  ASSERT_TRUE(remove_mail_temp_dir(dir.path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(slurp(outside.path() / "keep.txt"), "keep");

  EXPECT_TRUE(remove_mail_temp_dir(dir.path()));  // missing: success
}

TEST(DataDir, DiagnoseGivesTheCanonicalPathOrTheProblem) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via-link");
  auto ok = diagnose_data_dir(dir.path() / "via-link");
  ASSERT_TRUE(ok);
  // The expected path is made canonical too, because the scratch folder may itself be reached
  // through a link.
  EXPECT_EQ(*ok, fs::canonical(dir.path() / "real").string());

  const fs::path missing = dir.path() / "missing";
  auto problem = diagnose_data_dir(missing);
  ASSERT_FALSE(problem);
  EXPECT_EQ(problem.error().key, std::optional<std::string>("msg.diag.noDataDir"));
  EXPECT_EQ(problem.error().text, "览匣数据目录不存在：" + missing.string());
  EXPECT_EQ(problem.error().args, Json::object({{"path", missing.string()}}));
}

}  // namespace
}  // namespace qv
