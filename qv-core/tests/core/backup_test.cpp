// Backups: naming, the one-day skip, pruning to the three newest, listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-base/clock.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/health.h"
#include "qv-core/core/helpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;


// Splits milliseconds into seconds and nanoseconds: 1'500 becomes 1 s and 500'000'000 ns. The time
// must not be negative, or the nanoseconds would be out of range. A link gets the time itself, not
// the file it names. A failed assertion here leaves only this helper; the calling test runs on.
void set_mtime(const fs::path& p, int64_t unix_ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(unix_ms % 1000) * 1'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keeps the order of the list, so a comparison checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<BackupEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path.filename().string());
  return out;
}

// Each test gets a scratch folder with a migrated library holding one source row, which lets a
// test tell a real copy from an empty database. The backup folder is made beforehand so that tests
// can plant files in it.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db db = testing::open_migrated(dir.db_path());
    testing::exec(db,
                  "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                  "VALUES('s1','ws_personal','文档','/docs','local_user',1)");
    fs::create_directories(dir.path() / "backup");
  }
  fs::path backup(std::string_view name) const { return dir.path() / "backup" / name; }
  ScratchDir dir;
};

TEST_F(BackupTest, ForcedBackupIsASoundCopyNamedByTheLocalTime) {
  // The first backup makes its folder, the owner's alone whatever the umask.
  fs::remove_all(dir.path() / "backup");
  // Under this umask a folder made with the usual mode would come out as 0755 and a file as 0644,
  // so the modes checked below must have been chosen by the backup. The umask belongs to the whole
  // process and is put back before any assertion can leave the test.
  const mode_t umask_before = ::umask(022);
  BackupOutcome out = backup_library_db(dir.path(), true);
  ::umask(umask_before);
  auto* created = std::get_if<BackupCreated>(&out);
  ASSERT_TRUE(created) << (std::holds_alternative<BackupFailed>(out) ? std::get<BackupFailed>(out).text : "skipped");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(created->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Eight digits for the date and six for the time, with nothing after them as long as the name is
  // free.
  EXPECT_TRUE(std::regex_match(created->path.filename().string(), std::regex(R"(library-\d{8}-\d{6}\.db)")))
      << created->path;
  EXPECT_EQ(check_library_file(created->path, true).verdict, LibraryFileCheck::Verdict::Sound);
  Db copy = testing::open_db(created->path);
  const DbValue none[] = {};
  // The single source row from SetUp must be in the copy, so a sound but empty database would not
  // pass.
  EXPECT_EQ(*query_count_dynamic(copy, "SELECT COUNT(*) FROM source", DbParams(none, 0)), 1);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir.path() / "backup"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

TEST_F(BackupTest, ATakenNameGetsTheProcessId) {
  // The name of the second the backup is stamped with is taken.
  const int64_t now = now_ms();
  const fs::path taken = backup("library-" + local_time_text(now, "%Y%m%d-%H%M%S") + ".db");
  write_text(taken, "taken");
  set_mtime(taken, now - 5'000);
  BackupOutcome out = backup_library_db(dir.path(), true, nullptr, now);
  auto* created = std::get_if<BackupCreated>(&out);
  ASSERT_TRUE(created);
  // The process id is added before the extension, so the name still begins with library- and ends
  // with .db.
  EXPECT_TRUE(std::regex_match(created->path.filename().string(),
                               std::regex("library-\\d{8}-\\d{6}-" + std::to_string(getpid()) + "\\.db")))
      << created->path;
}

TEST_F(BackupTest, UnforcedBackupSkipsWhileTheNewestIsYoungerThanADay) {
  struct Case {
    int64_t age_ms;  // of the newest backup; negative: in the future
    bool skipped;
  };
  // One second short of a day still skips, and exactly a day does not. A newest backup dated in
  // the future does not hold back a new one either, so a clock that was once wrong cannot stop the
  // backups.
  const Case cases[] = {
      {0, true}, {86'399'000, true}, {86'400'000, false}, {-60'000, false},
  };
  for (const auto& c : cases) {
    // Also clears away the backup made in the previous round, which would otherwise be the newest
    // one.
    for (const auto& e : fs::directory_iterator(dir.path() / "backup")) fs::remove(e.path());
    write_text(backup("library-20240101-000000.db"), "older");
    // Ten days old in every round: it would call for a backup by itself, so a skip shows that the
    // newest file decides.
    set_mtime(backup("library-20240101-000000.db"), now_ms() - 10 * 86'400'000LL);
    write_text(backup("library-20240105-000000.db"), "newest");
    // The clock moves on before the backup looks at the age, so the case just under a day leaves a
    // whole second to spare.
    set_mtime(backup("library-20240105-000000.db"), now_ms() - c.age_ms);
    BackupOutcome out = backup_library_db(dir.path(), false);
    EXPECT_EQ(std::holds_alternative<BackupSkipped>(out), c.skipped) << c.age_ms;
    if (!c.skipped) {
      EXPECT_TRUE(std::holds_alternative<BackupCreated>(out)) << c.age_ms;
    }
  }
  // Forced ignores the age.
  EXPECT_TRUE(std::holds_alternative<BackupCreated>(backup_library_db(dir.path(), true)));
}

TEST_F(BackupTest, PrunesToTheThreeNewestAndNeverThroughALink) {
  ScratchDir outside;
  write_text(outside.path() / "precious.db", "not ours");
  // The link has the name of a backup and, by the time set next, is the oldest of all, so pruning
  // that counted links would pick it first.
  fs::create_symlink(outside.path() / "precious.db", backup("library-00000000-000000.db"));
  set_mtime(backup("library-00000000-000000.db"), 1'000);
  const int64_t day = 86'400'000;
  const int64_t now = now_ms();
  // The files are 9, 8, 7 and 6 days old for i from 1 to 4. The newest is well past a day, so the
  // unforced backup below does run.
  for (int i = 1; i <= 4; ++i) {
    std::string name = "library-2024010" + std::to_string(i) + "-000000.db";
    write_text(backup(name), "old " + std::to_string(i));
    set_mtime(backup(name), now - (10 - i) * day);
  }
  // Leftovers of a copy that never finished: the partial file and the journal beside it.
  write_text(backup(".library-20240101-000000.part"), "unfinished");
  write_text(backup(".library-20240101-000000.part-journal"), "its journal");

  BackupOutcome out = backup_library_db(dir.path(), false);
  auto* created = std::get_if<BackupCreated>(&out);
  ASSERT_TRUE(created);
  auto list = list_backups(dir.path());
  // The new backup joins four old ones, and the two oldest of these five have to go.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, created->path);
  EXPECT_EQ(names(list)[1], "library-20240104-000000.db");
  EXPECT_EQ(names(list)[2], "library-20240103-000000.db");
  EXPECT_FALSE(fs::exists(backup("library-20240101-000000.db")));
  // The link is neither listed nor pruned, and what it names is untouched.
  EXPECT_TRUE(fs::is_symlink(backup("library-00000000-000000.db")));
  // Removing through the link would have deleted this file, which lies outside the library's
  // folder.
  EXPECT_TRUE(fs::exists(outside.path() / "precious.db"));
  // An unfinished copy an earlier backup left behind is removed.
  EXPECT_FALSE(fs::exists(backup(".library-20240101-000000.part")));
  EXPECT_FALSE(fs::exists(backup(".library-20240101-000000.part-journal")));
}

TEST_F(BackupTest, AfterFiveBackupsThreeRemain) {
  // Each backup is aged by a day once made, as if they had been made on five
  // days in a row, so none is skipped or named like another.
  const int64_t day = 86'400'000;
  std::vector<fs::path> made;
  // A new backup is given an age of one day and the earlier ones move back another day, so the
  // order by time follows the order of making. The fourth run pushes out the first backup and the
  // fifth the second.
  for (int i = 0; i < 5; ++i) {
    BackupOutcome out = backup_library_db(dir.path(), false);
    auto* created = std::get_if<BackupCreated>(&out);
    ASSERT_TRUE(created) << i;
    for (auto& p : made) {
      auto t = file_mtime_ms(p);
      // The list of made files also keeps paths that pruning has since deleted, and those have no
      // time to read.
      if (t) set_mtime(p, *t - day);
    }
    fs::path aged = backup("library-2024010" + std::to_string(i + 1) + "-000000.db");
    // The new name still has the form of a backup, so later runs go on counting and pruning the
    // file.
    fs::rename(created->path, aged);
    // An age of exactly one day is enough for the next unforced run not to skip.
    set_mtime(aged, now_ms() - day);
    made.push_back(aged);
  }
  std::vector<std::string> left;
  // Reads the folder directly instead of asking list_backups, so a file that was left but not
  // listed would show up.
  for (const auto& e : fs::directory_iterator(dir.path() / "backup")) {
    std::string n = e.path().filename().string();
    if (n.starts_with("library-") && n.ends_with(".db")) left.push_back(n);
  }
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"library-20240103-000000.db", "library-20240104-000000.db",
                                            "library-20240105-000000.db"}));
}

TEST_F(BackupTest, ListingOrderAndFilter) {
  // Listing goes by the name and kind of the entry, so these two are listed though they hold no
  // database.
  const std::string not_a_database(600, 'x');
  write_text(backup("library-a.db"), not_a_database);
  write_text(backup("library-b.db"), not_a_database);
  write_text(backup("library-c.txt"), "c");
  write_text(backup("other-d.db"), "d");
  // A folder whose name fits is still not a backup.
  fs::create_directories(backup("library-dir.db"));
  set_mtime(backup("library-a.db"), 2'000'000);
  set_mtime(backup("library-b.db"), 3'000'000);
  // The text file has the wrong ending, other-d.db the wrong beginning, and the newer b comes
  // before a.
  EXPECT_EQ(names(list_backups(dir.path())), (std::vector<std::string>{"library-b.db", "library-a.db"}));
  EXPECT_EQ(list_backups(dir.path())[0].mtime_ms, 3'000'000);
  // Neither listed file is a database, so the search for a sound one comes back empty.
  EXPECT_FALSE(first_sound_backup(list_backups(dir.path())));
}

TEST_F(BackupTest, AMissingLibraryFailsAndIsNotCreated) {
  fs::remove(dir.db_path());
  // The write-ahead log and its shared-memory file go too, so nothing of the library is left.
  // Removing a file that is not there is no error.
  for (const char* side : {"-wal", "-shm"}) fs::remove(dir.db_path().string() + side);
  BackupOutcome out = backup_library_db(dir.path(), true);
  ASSERT_TRUE(std::holds_alternative<BackupFailed>(out));
  // SQLite creates a missing file when it opens a database in its default mode. An empty library
  // made that way would hide the loss and could then be backed up as if it were real.
  EXPECT_FALSE(fs::exists(dir.db_path()));
  EXPECT_TRUE(list_backups(dir.path()).empty());
  // Any entry at all fails the test and is named, so an unfinished copy would be caught as well.
  for (const auto& e : fs::directory_iterator(dir.path() / "backup")) ADD_FAILURE() << e.path();
}

TEST_F(BackupTest, AStopEndsTheCopyAndLeavesNothing) {
  // The flag is set before the call, so the backup meets it at its first check. A stop has a
  // result of its own, distinct from a failure.
  std::atomic<bool> stop{true};
  BackupOutcome out = backup_library_db(dir.path(), true, &stop);
  EXPECT_TRUE(std::holds_alternative<BackupStopped>(out));
  for (const auto& e : fs::directory_iterator(dir.path() / "backup")) ADD_FAILURE() << e.path();
}

// A link planted for the backup folder: no copy of the library is written
// through it, and what lies at its target is neither listed nor pruned.
TEST_F(BackupTest, ALinkPlantedForTheFolderIsNotFollowed) {
  ScratchDir outside;
  fs::remove_all(dir.path() / "backup");
  fs::create_directory_symlink(outside.path(), dir.path() / "backup");
  // Four names that fit, one more than pruning keeps, so pruning through the link would have to
  // delete at least one.
  for (int i = 0; i < 4; ++i) write_text(outside.path() / ("library-2024010" + std::to_string(i) + "-000000.db"), "x");
  EXPECT_TRUE(list_backups(dir.path()).empty());
  // Forced, because these files are fresh and an unforced run could end as a skip without ever
  // touching the link.
  BackupOutcome out = backup_library_db(dir.path(), true);
  EXPECT_TRUE(std::holds_alternative<BackupFailed>(out));
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(outside.path())) {
    // A copy written through the link would carry the current date and fail this check, while the
    // count below shows that none of the four was deleted.
    EXPECT_TRUE(e.path().filename().string().starts_with("library-2024010")) << e.path();
    ++n;
  }
  EXPECT_EQ(n, 4u);
}

TEST_F(BackupTest, FailureLeavesNothingBehind) {
  fs::remove_all(dir.path() / "backup");
  // A plain file holds the folder's name, so the folder cannot be made, and the failure has to
  // come back with a text.
  write_text(dir.path() / "backup", "a file where the folder should be");
  BackupOutcome out = backup_library_db(dir.path(), true);
  auto* failed = std::get_if<BackupFailed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->text.empty());
}

}  // namespace
}  // namespace qv
