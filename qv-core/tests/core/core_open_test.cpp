// Opening the core on temporary data folders: first start, unclean exits,
// damaged libraries, upgrades, version verdicts, start-up repair and flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/core.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/health.h"
#include "qv-core/core/helpers.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/core/private_files.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/start_steps.h"

namespace qv {
namespace {

// Default services with these open hooks.
std::shared_ptr<const CoreServices> services_with(const CoreHooks& hooks) {
  // Copies the default services into a new object and replaces the hooks alone, so a test can make
  // one start-up step fail while the other services stay as they are in a normal open.
  auto s = std::make_shared<CoreServices>(default_core_services());
  s->hooks = hooks;
  return s;
}

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::write_text;



// A failed query marks the test as failed but does not stop it; the -1 returned then is a value
// that no COUNT(*) yields, so the caller's comparison fails too instead of passing by chance.
int64_t count(Db& db, std::string_view sql) {
  auto n = query_count_dynamic(db, sql, {});
  EXPECT_TRUE(n.has_value()) << sql;
  return n ? *n : -1;
}

// Reads the first column of the first row. A NULL there comes back as the word "NULL", while a
// failed query or an empty result records a failure and gives "", so the two cases stay apart.
std::string text_of(Db& db, std::string_view sql) {
  auto row = db_query_row(db, sql, {}, [](DbRow& r) { return r.opt_text(0).value_or("NULL"); });
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? **row : "";
}

// Entries of the core's log as "level|src|code|msg".
std::vector<std::string> log_lines(const CoreState& core) {
  // An entry without a code leaves its field empty, which is why expected lines such as
  // "info|core||..." have two bars in a row.
  std::vector<std::string> out;
  for (const auto& e : core.log.entries()) out.push_back(e.level + "|" + e.src + "|" + e.code.value_or("") + "|" + e.msg);
  return out;
}

class CoreOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value has to be saved before it is overwritten. The fixed language matters because
    // many tests compare Chinese log lines and error texts word for word.
    save("QV_SYS_LANG");
    setenv("QV_SYS_LANG", "zh-CN", 1);
  }
  void TearDown() override {
    // A saved nullopt means that the variable did not exist before the test. It is unset again
    // then, since setting it to an empty string would leave a different environment behind.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void save(const char* name) {
    // The value is copied into a string at once, because the pointer from getenv may no longer
    // hold the old text after a later setenv of the same name.
    const char* v = getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value;
  // callers must check the pointer for null themselves. Dropping the returned pointer closes the
  // library but leaves the ".running" marker, so the next open in the same test counts as one
  // after an unclean exit unless remove_running_marker is called in between.
  std::shared_ptr<CoreState> open_ok(const CoreHooks& hooks = default_core_hooks()) {
    auto core = open_core(data, services_with(hooks));
    EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().code + " " + core.error().msg);
    return core ? *core : nullptr;
  }
  // A library whose notes were never read again, with a notes source at
  // "/notes" holding note n1 (mtime 5).
  static void unmark_notes_with_note(Db& db) {
    // With this setting gone, the next open takes the notes as not yet read again and resets them.
    // A failing ASSERT in this helper ends the helper alone, not the test that called it.
    testing::exec(db, "DELETE FROM setting WHERE key='notes_title_dedupe_v1'");
    ASSERT_TRUE(setting_put_string(db, kSettingNotesDir, "/notes"));
    testing::exec(db,
                  "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                  "VALUES('sn','ws_personal','我的笔记','/notes','local_user',1)");
    testing::exec(db,
                  "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES"
                  "('n1','ws_personal','sn','/notes/a.md','a.md','md',1,5,1,1)");
  }
  // Opens and closes the core once, leaving a current library behind.
  void first_start() { ASSERT_TRUE(open_ok()); }
  // A direct connection that runs none of the open steps, used to prepare or inspect the state
  // between two opens. The tests keep it in a block of its own so that it is closed before the
  // core opens the library.
  Db library() { return testing::open_db(data / "library.db"); }

  // Must stay declared before data, whose initializer calls dir.path(); members are built in the
  // order of declaration. The "data" subfolder is not created here, so a first start has to make
  // it itself.
  ScratchDir dir;
  fs::path data = dir.path() / "data";
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(CoreOpen, FirstStartCreatesACurrentLibraryAndLogsTheStart) {
  auto core = open_ok();
  ASSERT_TRUE(core);
  // The marker is there while the core is open. A later open that still finds it treats the run
  // before as an unclean exit.
  EXPECT_EQ(slurp(data / ".running"), "1");
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT COUNT(*) FROM workspace WHERE id='ws_personal'"), 1);
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT COUNT(*) FROM app_user WHERE id='local_user'"), 1);
  // The current schema version is written out here and in several expected texts further down. A
  // new schema script changes all of them, including the "too new" cases, which use 20 and 21 as
  // versions above this one.
  EXPECT_EQ(*read_schema_version(LibraryLock(*core).db()), 19);
  EXPECT_EQ(count(LibraryLock(*core).db(),
                  "SELECT COUNT(*) FROM storage_location WHERE kind='local' AND is_default=1 AND status='ok' "
                  "AND label='本机资料库' AND deleted_at IS NULL"),
            1);
  EXPECT_TRUE(core->keyword_index);
  EXPECT_FALSE(core->restored_at);
  EXPECT_EQ(core->restored_jobs, 0);
  EXPECT_FALSE(core->db_recovered);
  EXPECT_FALSE(core->english);
  EXPECT_TRUE(core->ai_on);
  EXPECT_FALSE(core->paused);
  EXPECT_FALSE(fs::exists(data / "backup"));  // version 0: no backup

  const std::string start = "启动：览匣 " + version_label() + "，数据库结构版本 v19（这个程序支持到 v19），恢复 0 个未完成任务";
  EXPECT_EQ(log_lines(*core), (std::vector<std::string>{"info|core||" + start}));
  std::string file = slurp(data / "logs" / "quarvel.log");
  // The file line is time, level, source, code and message with tabs between, and the empty code
  // gives two tabs in a row. ASCII brackets in the version label are escaped, "(" becoming "\(",
  // because they would otherwise form a regex group. regex_match must cover the whole file, so a
  // second line would fail here.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d+\tinfo\tcore\t\t)" + std::regex_replace(start, std::regex(R"([()])"), R"(\$&)") + "\n")))
      << file;

  // A second start keeps the one local storage location and logs in English
  // when the interface is English.
  core.reset();
  // The language is taken up when the core opens, so the change is made between the two opens.
  // TearDown puts the variable back.
  setenv("QV_SYS_LANG", "en", 1);
  core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->english);
  // Counts without a filter, so that a second row of whatever kind or status would show up:
  // seeding the storage location must not repeat on later starts.
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT COUNT(*) FROM storage_location"), 1);
  EXPECT_EQ(log_lines(*core), (std::vector<std::string>{"info|core||Start: Morvanta AI File Manager " +
                                                        version_label_en() +
                                                        ", database schema v19 (this program supports up to v19), 0 "
                                                        "unfinished tasks resumed"}));
}

// What a crash left in the data folder's temporary areas: saved mail parts,
// and the copies of pictures OCR read from another drive.
TEST_F(CoreOpen, TemporaryAreasAreEmptied) {
  // One leftover sits in a nested folder and one lies directly in its area, so the clean-up has to
  // remove whole trees as well as single files.
  const fs::path left[] = {data / "mail-b-tmp" / "call" / "part-1.pdf", data / "ocr-copy" / "4242-0.png"};
  for (const auto& f : left) {
    fs::create_directories(f.parent_path());
    write_text(f, "x");
  }
  ASSERT_TRUE(open_ok());
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(data / "mail-b-tmp"));
}

// Damages an index page of the library: the schema still counts, the full
// integrity check fails.
void damage_an_index(const fs::path& library) {
  int64_t root = 0, page_size = 0;
  {
    Db db = testing::open_db(library);
    // Each value is 80 hex characters, so 200 of them come to about 16,000 bytes, which do not fit
    // on one page of the usual 4096 bytes. The table is the test's own, so the damage hits no page
    // that the schema check needs.
    testing::exec(db, "CREATE TABLE filler(x TEXT); CREATE INDEX filler_x ON filler(x);");
    for (int i = 0; i < 200; ++i) testing::exec(db, "INSERT INTO filler(x) VALUES(hex(randomblob(40)))");
    root = count(db, "SELECT rootpage FROM sqlite_master WHERE name='filler_x'");
    page_size = count(db, "PRAGMA page_size");
    // Moves everything from the write-ahead log into the main file and empties the log. Otherwise
    // the page might exist only in the log, or a newer copy there might hide the bytes written
    // below.
    testing::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::fstream f(library, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page N starts at (N-1) times the page size: root page 5 with
  // 4096-byte pages begins at byte 16384. The connection is closed by now, so no cached page can
  // be written back over the junk.
  f.seekp((root - 1) * page_size);
  std::string junk(static_cast<size_t>(page_size), '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// The same damage is met twice. After a clean exit the open does not look for it and goes through;
// after a run that left its marker the full check finds it, and as no backup exists the library is
// replaced by a new one, reported as "reset".
TEST_F(CoreOpen, AnUncleanExitRunsTheIntegrityCheck) {
  first_start();
  damage_an_index(data / "library.db");

  // A clean exit removed the marker: only the schema is counted, no repair.
  remove_running_marker(data);
  {
    auto core = open_ok();
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->db_recovered);
  }
  // That run did not shut down: its marker is still there.
  auto core = open_ok();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->db_recovered_info);
  EXPECT_EQ(core->db_recovered_info->kind, "reset");
  ASSERT_TRUE(core->db_recovered);
  EXPECT_TRUE(core->db_recovered->starts_with("资料库的索引文件损坏了，而且还没有可用的备份，只能重新开始")) << *core->db_recovered;
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT COUNT(*) FROM sqlite_master WHERE name='filler'"), 0);  // a new, empty library
  auto lines = log_lines(*core);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "warn|db|E_DB_RECOVERED|" + *core->db_recovered);
}

TEST_F(CoreOpen, ADamagedLibraryIsReplacedByTheNewestSoundBackup) {
  // A day-old backup holding one source.
  {
    ScratchDir other;
    auto old = open_core(other.path());
    ASSERT_TRUE(old);
    testing::exec(LibraryLock(**old).db(),
                  "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                  "VALUES('s1','ws_personal','文档','/docs','local_user',1)");
    // Resets the shared pointer inside the expected, which closes that core. When the last
    // connection closes, SQLite moves its write-ahead log into library.db, and that one file is
    // all that gets copied below.
    old->reset();
    fs::create_directories(data / "backup");
    ASSERT_TRUE(copy_file_durably(other.path() / "library.db", data / "backup" / "library-20240101-080000.db"));
  }
  // This is 2024-01-01 08:00:00 UTC, the same moment as in the backup's file name. It is a whole
  // number of seconds, so setting the file times from it loses nothing and backup_at can be
  // compared exactly.
  const int64_t backup_ms = 1'704'096'000'000;
  struct timespec times[2] = {{backup_ms / 1000, 0}, {backup_ms / 1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (data / "backup" / "library-20240101-080000.db").c_str(), times, 0), 0);
  // These bytes do not begin with a SQLite header, so the file counts as damaged as soon as it is
  // read, even though no ".running" marker asks for the full check.
  write_text(data / "library.db", std::string(4096, '\x13'));
  // The log of the damaged library has to move away together with it, as checked below through
  // broken_dir. Left in place, it would lie beside the restored library, to which it does not
  // belong.
  write_text(data / "library.db-wal", "wal");

  std::vector<RescanReason> rescans;
  CoreHooks hooks = default_core_hooks();
  // Records the reason and scans nothing, because the restored source points at /docs, which the
  // test does not provide. The list is captured by reference and must outlive the open that calls
  // the hook.
  hooks.rescan_all_sources = [&](CoreState&, RescanReason r) -> std::expected<void, ApiError> {
    rescans.push_back(r);
    return {};
  };
  auto core = open_ok(hooks);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->db_recovered_info);
  EXPECT_EQ(core->db_recovered_info->kind, "restored");
  EXPECT_EQ(core->db_recovered_info->backup_at, backup_ms);
  EXPECT_TRUE(fs::exists(fs::path(core->db_recovered_info->broken_dir) / "library.db-wal"));
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT COUNT(*) FROM source WHERE id='s1'"), 1);
  // The time passes through local_time_text here as well, so the comparison holds in whatever time
  // zone the test runs. The folder and the technical detail are taken from the result because they
  // differ between runs and library builds.
  const std::string expected =
      "资料库的索引文件损坏了（可能是上次突然断电或强行关机），已自动用 " + local_time_text(backup_ms, "%m月%d日 %H:%M") +
      " 的备份恢复，并重新扫描补齐之后的变化。你的原文件没有受影响。损坏的文件留在 " +
      core->db_recovered_info->broken_dir + "。（技术细节：" + core->db_recovered_info->detail + "）";
  EXPECT_EQ(core->db_recovered, expected);
  auto lines = log_lines(*core);
  // Searches the log for the line instead of checking a fixed position, so other start-up messages
  // may come before or after it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warn|db|E_DB_RECOVERED|" + expected), lines.end());
  // The restored library has a live source: a restore time and a start-up rescan.
  EXPECT_TRUE(core->restored_at);
  EXPECT_EQ(rescans, (std::vector<RescanReason>{RescanReason::Startup}));
}

// A directory in place of the library makes SQLite fail to open it, which says nothing about
// damage. Recovery must then move nothing and create nothing, even with the marker present and a
// backup folder at hand; taking this for damage would put aside a library that may be whole.
TEST_F(CoreOpen, ALibraryThatCannotBeOpenedIsLeftAlone) {
  fs::create_directories(data / "library.db");  // cannot be opened, but is not damage
  fs::create_directories(data / "backup");
  write_text(data / ".running", "1");
  auto core = open_core(data);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().code, "E_DB_RECOVER");
  // Without a text key the message box opens with a general line followed by the raw message.
  // Errors with a key, as in the tests below, begin with their own message.
  EXPECT_FALSE(core.error().key);
  EXPECT_TRUE(fs::is_directory(data / "library.db"));
  EXPECT_FALSE(fs::exists(data / "broken-wal-shm"));
  EXPECT_TRUE(startup_failure_text(core.error(), data).starts_with("览匣打不开资料库：" + core.error().msg));
}

TEST_F(CoreOpen, AnOlderLibraryIsBackedUpAndUpgraded) {
  {
    fs::create_directories(data);
    Db db = testing::open_db(data / "library.db");
    // Running scripts 1 to 11 leaves a library at v11, so the open has eight more versions to go
    // to reach v19.
    ASSERT_TRUE(apply_schema_scripts(db, 1, 11));
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(*read_schema_version(LibraryLock(*core).db()), 19);
  auto backups = list_backups(data);
  ASSERT_EQ(backups.size(), 1u);
  auto lines = log_lines(*core);
  ASSERT_GE(lines.size(), 2u);
  std::smatch m;
  // The durations vary and are matched as digits. The one capture group picks out the backup's
  // name, which must be that of the single file really found in the backup folder, not merely a
  // plausible one.
  ASSERT_TRUE(std::regex_match(lines[1], m,
                               std::regex(R"(info\|db\|\|数据库升级：v11 → v19，用时 \d+ 毫秒；升级前备份：(.+)（用时 \d+ 毫秒）)")))
      << lines[1];
  EXPECT_EQ(m[1].str(), backups[0].path.filename().string());
}

// A pure schema upgrade goes on without a backup and logs a warning with the reason. The next test
// shows the opposite rule: rebuilding the keyword index is refused when no backup can be made.
TEST_F(CoreOpen, AFailedBackupDoesNotStopASchemaUpgrade) {
  {
    fs::create_directories(data);
    Db db = testing::open_db(data / "library.db");
    ASSERT_TRUE(apply_schema_scripts(db, 1, 11));
  }
  // A current keyword index: only the schema needs scripts.
  ASSERT_TRUE(search::search_index_open((data / "library.db").string()));
  // A plain file under this name keeps the backup folder from being created, so the backup fails
  // whatever rights the test runs with.
  write_text(data / "backup", "a file where the backup folder should be");
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(*read_schema_version(LibraryLock(*core).db()), 19);
  auto lines = log_lines(*core);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(warn\|db\|W_DB_BACKUP\|数据库升级：v11 → v19，用时 \d+ 毫秒；升级前备份：失败（.+），照常升级)")))
      << lines[1];
}

TEST_F(CoreOpen, AKeywordIndexRebuildNeedsABackup) {
  first_start();
  {
    Db db = library();
    // Lowers the stored version of the keyword index, so the next open finds it out of date and
    // wants to rebuild it. The schema itself is already current, which leaves the rebuild as the
    // one reason for a backup.
    testing::exec(db, "UPDATE search_meta SET value='3' WHERE key='version'");
  }
  write_text(data / "backup", "a file where the backup folder should be");
  auto core = open_core(data);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().code, "E_DB_BACKUP");
  EXPECT_EQ(core.error().key, std::optional<std::string>("err.core.dbBackupRequired"));
  // The cause comes from the system and its wording can differ, so the test takes it from the
  // arguments and checks that the same text was put into the Chinese message and into the English
  // half of the message box.
  const Json* e = core.error().args.find("e");
  ASSERT_TRUE(e && e->as_string());
  EXPECT_EQ(core.error().msg, "升级前备份失败（" + *e->as_string() + "）。这次升级会改动已有数据，为了安全没有升级。你的资料没有改动。");
  std::string box = startup_failure_text(core.error(), data);
  EXPECT_NE(box.find("The backup before the upgrade failed (" + *e->as_string() + "). This upgrade changes existing "
                     "data, so it was not done."),
            std::string::npos)
      << box;
  EXPECT_TRUE(box.ends_with((data / "logs").string()));
}

// The kept file counts are checked against the files only at the open after
// an unclean exit, and put right there.
TEST_F(CoreOpen, AnUncleanExitHasTheFileCountsCheckedAtTheNextOpen) {
  first_start();
  const std::string kept = "SELECT group_concat(source_id||'/'||state||'='||n) FROM file_count WHERE n<>0";
  {
    Db db = library();
    testing::exec(db, "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                      "VALUES('f1','ws_personal','s1','/a/1','a','pdf',1,1,'keyword',1,1),"
                      "('f2','ws_personal','s1','/a/2','b','pdf',1,1,'failed',1,1)");
    // Counts gone astray (as a replacing write leaves them).
    testing::exec(db, "UPDATE file_count SET n=n+5 WHERE state='keyword'");
  }
  remove_running_marker(data);
  {
    auto core = open_ok();
    ASSERT_TRUE(core);
    EXPECT_EQ(text_of(LibraryLock(*core).db(), kept), "s1/failed=1,s1/keyword=6") << "a clean exit is trusted";
  }
  // Written by hand so that the unclean exit is plain to see and does not hang on what the block
  // above left behind.
  write_text(data / ".running", "1");
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(text_of(LibraryLock(*core).db(), kept), "s1/failed=1,s1/keyword=1");
}

TEST_F(CoreOpen, VersionVerdicts) {
  first_start();
  {
    Db db = library();
    // The schema is still v19, which this program knows. The refusal comes solely from the
    // required reader version: 20 is more than 19.
    testing::exec(db, "INSERT OR REPLACE INTO meta(key,value) VALUES('min_reader_version','20')");
  }
  auto refused = open_core(data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "E_DB_TOO_NEW");
  // The numbers are passed as strings, and the comparison is exact: a number in place of a string,
  // or an extra argument, fails it.
  EXPECT_EQ(refused.error().args,
            Json::object({{"db_version", "19"}, {"min_reader", "20"}, {"schema_version", "19"}}));
  std::string box = startup_failure_text(refused.error(), data);
  EXPECT_TRUE(box.starts_with(refused.error().msg + "\n\n你的资料没有被改动。\n\nThis library was created by a newer"));
  // This message does not name the log folder, unlike the one for the failed backup above.
  EXPECT_EQ(box.find((data / "logs").string()), std::string::npos);

  {
    Db db = library();
    testing::exec(db, "DELETE FROM meta WHERE key='min_reader_version'");
    // Now the schema is newer, 21 against 19, but no least reader version is set. Such a library
    // is opened with a warning, and its version must still read 21 afterwards: writing 19 back
    // would make a newer program run its upgrade scripts again.
    testing::exec(db, "UPDATE meta SET value='21' WHERE key='schema_version'");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(*read_schema_version(LibraryLock(*core).db()), 21);
  auto lines = log_lines(*core);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "warn|db|W_DB_NEWER|数据库结构是 v21，比这个程序（v19）新：按兼容方式打开，新版本加的功能这里用不了；建议安装最新版览匣");
}

TEST_F(CoreOpen, StartUpRepairSettlesInterruptedWork) {
  first_start();
  {
    Db db = library();
    // j2 is there to make b1 a cancelled batch, which decides the fate of j1. j7 finished the same
    // kind of work on f3 at 200, after j6 failed at 100, so j6 need not run again. j6 has the
    // shutdown text but no error key, and it must be recognised all the same.
    const char* jobs =
        "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,attempts,next_at,error,error_key,created_at,updated_at) "
        "VALUES"
        "('j1','ws_personal','b1','parse','f9','running',1,0,NULL,NULL,1,1),"
        "('j2','ws_personal','b1','parse','f8','cancelled',0,0,NULL,NULL,1,1),"
        "('j3','ws_personal','b2','scan',NULL,'running',0,0,NULL,NULL,1,1),"
        "('j4','ws_personal','b2','parse','f1','failed',3,999,'软件正在关闭','err.ai.appShuttingDown',1,1),"
        "('j5','ws_personal','b3','ocr','f2','failed',0,999,'软件正在关闭','err.ai.appShuttingDown',1,1),"
        "('j6','ws_personal','b4','parse','f3','failed',1,0,'软件正在关闭',NULL,1,100),"
        "('j7','ws_personal','b5','parse','f3','done',0,0,NULL,NULL,1,200)";
    testing::exec(db, jobs);
    // f4 was cancelled while still waiting for recognition, so it goes back to needs_ocr and loses
    // its error code. f5 was caught in the middle of parsing and returns to the queue.
    const char* files =
        "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,err_code,needs_ocr,created_at,"
        "updated_at) VALUES"
        "('f4','ws_personal','s','/a/4.png','4.png','png',1,1,'failed','E_CANCELLED',1,1,1),"
        "('f5','ws_personal','s','/a/5.txt','5.txt','txt',1,1,'parsing',NULL,0,1,1)";
    testing::exec(db, files);
    testing::exec(db,
                  "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) "
                  "VALUES('c1','ws_personal','f5','l1','uploading')");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  // Held to the end of the test, because db refers to the connection that this lock guards and
  // must not be used after the lock is gone.
  LibraryLock lib(*core);
  Db& db = lib.db();
  struct Case {
    const char* id;
    const char* want;  // status|attempts|next_at|error
  };
  const Case cases[] = {
      {"j1", "cancelled|1|0|NULL"},  // running in a cancelled batch
      {"j3", "queued|0|0|NULL"},     // running elsewhere: queued again
      {"j4", "queued|2|0|NULL"},     // failed at shutdown: requeued, attempt not counted
      {"j5", "queued|0|0|NULL"},     // attempts never below 0
      {"j6", "done|1|0|NULL"},       // a newer job of its kind finished the file
  };
  for (const auto& c : cases) {
    // In SQL, joining text with NULL gives NULL for the whole string, so the error column goes
    // through IFNULL. Without it each cleared error would make the row read as "NULL".
    EXPECT_EQ(text_of(db, std::string("SELECT status||'|'||attempts||'|'||next_at||'|'||IFNULL(error,'NULL') FROM job "
                                      "WHERE id='") +
                              c.id + "'"),
              c.want)
        << c.id;
  }
  EXPECT_EQ(text_of(db, "SELECT state||'|'||IFNULL(err_code,'NULL') FROM file WHERE id='f4'"), "needs_ocr|NULL");
  EXPECT_EQ(text_of(db, "SELECT state FROM file WHERE id='f5'"), "queued");
  EXPECT_EQ(text_of(db, "SELECT status FROM file_copy WHERE id='c1'"), "queued");
  // Counts the jobs that are queued again: j3, j4 and j5. The second log line speaks of 2, because
  // j3 was still marked running and not failed; j1 and j6 reach a final state and count in neither
  // number.
  EXPECT_EQ(core->restored_jobs, 3);
  auto lines = log_lines(*core);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("恢复 3 个未完成任务"));
  EXPECT_EQ(lines[1], "info|core||关闭时被打断、以前记成失败的 2 个任务退回排队；1 个扫描件改回等待识别");
  EXPECT_EQ(lines[2], "info|core||关闭时被打断、以前记成失败的 1 个任务后来已经做完，直接标成完成，不再重算");
}

// A killed run can leave a file with a read running and one queued (the file
// changed during its read), or a read failed by the closing beside a newer
// queued one. The start puts those reads back; each file keeps one queued read,
// and the kept job counts still agree with the jobs.
TEST_F(CoreOpen, ReadsPutBackAtTheStartJoinNoQueuedReadOfTheirFile) {
  // f1 and f2 each have an interrupted read beside a newer queued one, so r1 and r2 disappear and
  // q1 and q2 stay. f3 has no second read: o3 is of another kind and must not stop r3 from being
  // queued again.
  first_start();
  {
    Db db = library();
    testing::exec(db,
                  "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,attempts,next_at,error,error_key,created_at,"
                  "updated_at) VALUES"
                  "('r1','ws_personal','b1','parse','f1','running',1,0,NULL,NULL,1,1),"
                  "('q1','ws_personal','b2','parse','f1','queued',0,0,NULL,NULL,2,2),"
                  "('r2','ws_personal','b1','parse','f2','failed',1,0,'软件正在关闭','err.ai.appShuttingDown',1,1),"
                  "('q2','ws_personal','b2','parse','f2','queued',0,0,NULL,NULL,2,2),"
                  "('r3','ws_personal','b1','parse','f3','running',1,0,NULL,NULL,1,1),"
                  "('o3','ws_personal','b1','ocr','f3','queued',0,0,NULL,NULL,1,1)");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  LibraryLock lib(*core);
  Db& db = lib.db();
  // Lists each file that has more than one open read. Both queued and running count, since either
  // would read the file a second time.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM (SELECT file_id FROM job WHERE kind='parse' AND status IN "
                      "('queued','running') GROUP BY file_id HAVING COUNT(*)>1)"),
            0);
  // The newer queued read stays for the files that had one; a file without one
  // keeps its own read, put back.
  EXPECT_EQ(text_of(db, "SELECT group_concat(id||':'||status, ' ') FROM (SELECT id, status FROM job ORDER BY id)"),
            "o3:queued q1:queued q2:queued r3:queued");
  // The full join keeps batches found on just one side, and IS NOT treats a NULL as a difference,
  // so a count without jobs and jobs without a count both show up. Zero counts are left out
  // because no group of jobs matches them.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM (SELECT batch, status, COUNT(*) AS n FROM job GROUP BY batch, status) j "
                      "FULL JOIN (SELECT batch, status, n FROM batch_job_count WHERE n<>0) c USING(batch, status) "
                      "WHERE j.n IS NOT c.n"),
            0)
      << "the kept job counts differ from the jobs";
  // Any other put-back keeps the rule too: a retry of a failed step, a busy drive.
  testing::exec(db, "UPDATE job SET status='running' WHERE id='q1'");
  testing::exec(db,
                "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,attempts,next_at,created_at,updated_at) "
                "VALUES('n1','ws_personal','b3','parse','f1','queued',0,0,3,3)");
  // No core step runs here, just a plain UPDATE, so the rule is kept by the database itself. q1
  // had to be running when n1 was added; putting it back would make two queued reads of f1, and
  // the older q1 gives way.
  testing::exec(db, "UPDATE job SET status='queued', next_at=99 WHERE id='q1'");
  EXPECT_EQ(text_of(db, "SELECT group_concat(id) FROM job WHERE file_id='f1'"), "n1");
}

TEST_F(CoreOpen, StoredFlagsAndHeldAiWork) {
  first_start();
  struct Case {
    std::optional<bool> ai_on;
    bool want_ai;
    const char* want_ocr_status;
  };
  // No stored value means that AI is on. Switching it off holds the ocr and embed jobs, while
  // parse stays queued because it does not depend on that switch.
  const Case cases[] = {{std::nullopt, true, "queued"}, {true, true, "queued"}, {false, false, "held"}};
  for (const auto& c : cases) {
    {
      Db db = library();
      // Each round uses the same three job ids, so the jobs of the round before must go first.
      // Both settings are cleared as well, or the case without a stored value would still see the
      // earlier one.
      testing::exec(db, "DELETE FROM job; DELETE FROM setting WHERE key IN ('ai_on','paused')");
      testing::exec(db,
                    "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) VALUES"
                    "('o','ws_personal','b','ocr','queued',1,1),('e','ws_personal','b','embed','queued',1,1),"
                    "('p','ws_personal','b','parse','queued',1,1)");
      if (c.ai_on) {
        ASSERT_TRUE(setting_put_bool(db, kSettingAiOn, *c.ai_on));
      }
      ASSERT_TRUE(setting_put_bool(db, kSettingPaused, true));
    }
    auto core = open_ok();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->ai_on, c.want_ai);
    EXPECT_TRUE(core->paused);
    EXPECT_EQ(text_of(LibraryLock(*core).db(), "SELECT status FROM job WHERE id='o'"), c.want_ocr_status);
    EXPECT_EQ(text_of(LibraryLock(*core).db(), "SELECT status FROM job WHERE id='e'"), c.want_ocr_status);
    EXPECT_EQ(text_of(LibraryLock(*core).db(), "SELECT status FROM job WHERE id='p'"), "queued");
  }
}

// The open has a note read again by setting its stored mtime to 0. That must reach the files of
// the notes source alone, so o1 from another source keeps its 5, and it must happen once, for
// which the marker setting is stored.
TEST_F(CoreOpen, NotesAreReadAgainOnce) {
  first_start();
  {
    Db db = library();
    unmark_notes_with_note(db);
    testing::exec(db,
                  "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES"
                  "('o1','ws_personal','other','/x/b.md','b.md','md',1,5,1,1)");
  }
  {
    auto core = open_ok();
    ASSERT_TRUE(core);
    EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT mtime FROM file WHERE id='n1'"), 0);
    EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT mtime FROM file WHERE id='o1'"), 5);
    EXPECT_EQ(setting_get_bool(LibraryLock(*core).db(), kSettingNotesTitleDedupe), true);
    // Puts back the time that reading the note would have stored. If the next open did the reset
    // again, the 5 would turn into 0.
    testing::exec(LibraryLock(*core).db(), "UPDATE file SET mtime=5 WHERE id='n1'");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT mtime FROM file WHERE id='n1'"), 5);
}

TEST_F(CoreOpen, StartUpRepairIsAllOrNothing) {
  first_start();
  {
    Db db = library();
    testing::exec(db,
                  "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) VALUES"
                  "('r1','ws_personal','b','parse','running',1,1)");
    // The last repair statement fails: what the earlier ones changed must not stay.
    testing::exec(db,
                  "CREATE TRIGGER no_requeue BEFORE UPDATE OF status ON file_copy BEGIN SELECT RAISE(ABORT,'disk "
                  "I/O error'); END;"
                  "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES"
                  "('c1','ws_personal','f1','l1','uploading')");
  }
  auto failed = open_core(data, services_with(default_core_hooks()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E_DB");
  {
    Db db = library();
    EXPECT_EQ(text_of(db, "SELECT status FROM job WHERE id='r1'"), "running");
    // The trigger is still there, so this is the same library: the failure was passed on as an
    // error and not mistaken for damage, which would have replaced the file.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='no_requeue'"), 1);
    testing::exec(db, "DROP TRIGGER no_requeue");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(text_of(LibraryLock(*core).db(), "SELECT status FROM job WHERE id='r1'"), "queued");
  EXPECT_EQ(text_of(LibraryLock(*core).db(), "SELECT status FROM file_copy WHERE id='c1'"), "queued");
}

// The library, its backups and the logs hold the text of every document:
// another account on the machine reads none of it. A new data folder is made
// the owner's alone, and one an earlier program left open is closed at the
// start; a link inside it is not followed.
TEST_F(CoreOpen, TheDataFolderIsTheOwnersAlone) {
  // Uses lstat, so a link is judged by itself and not by its target. The result is -1 when the
  // path does not exist, which equals no wanted mode.
  auto mode = [](const fs::path& p) -> int {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  struct Case {
    fs::path path;
    int want;
  };
  auto expect_modes = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(mode(c.path), c.want) << c.path;
  };
  // Lies beside the data folder and is later linked from inside it. Changing modes by path follows
  // links, so a walk that did not skip them would turn this file from 0644 to 0600.
  const fs::path outside = dir.path() / "outside.txt";
  write_text(outside, "x");
  ::chmod(outside.c_str(), 0644);
  {
    auto core = open_ok();
    ASSERT_TRUE(core);
    // Checked while the core is open, because SQLite normally deletes the write-ahead log when the
    // last connection closes.
    expect_modes({{data, 0700},
                  {data / "library.db", 0600},
                  {data / "library.db-wal", 0600},
                  {data / "logs", 0700},
                  {data / "logs" / "quarvel.log", 0600},
                  {data / ".running", 0600}});
    auto made = backup_library_db(data, true);
    ASSERT_TRUE(std::holds_alternative<BackupCreated>(made));
    expect_modes({{std::get<BackupCreated>(made).path, 0600}});
  }
  const auto backups = list_backups(data);
  ASSERT_EQ(backups.size(), 1u);
  // Opens up what the first run had closed, as if an earlier program had created the folder. The
  // next start has to bring each of these modes back, the existing backup's included.
  for (const fs::path& p : {data, data / "logs", data / "backup"}) ::chmod(p.c_str(), 0755);
  for (const fs::path& p : {data / "library.db", data / "logs" / "quarvel.log", backups[0].path}) ::chmod(p.c_str(), 0644);
  ::chmod((data / "backup").c_str(), 0775);
  fs::create_symlink(outside, data / "linked.txt");

  auto core = open_ok();
  ASSERT_TRUE(core);
  expect_modes({{data, 0700},
                {data / "library.db", 0600},
                {data / "logs", 0700},
                {data / "logs" / "quarvel.log", 0600},
                {data / "backup", 0700},
                {backups[0].path, 0600},
                {outside, 0644}});
}

// The start's first step closes the folder itself, which shuts other accounts
// out of everything inside; the walk over its entries (thousands of engine
// files among them) runs once, when the core is open.
TEST_F(CoreOpen, TheFirstStepClosesTheDataFolderWithoutWalkingIt) {
  fs::create_directories(data / "engine");
  write_text(data / "engine" / "lib.so", "x");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "engine").c_str(), 0755);
  ::chmod((data / "engine" / "lib.so").c_str(), 0644);
  // Calls the first step by itself instead of open_core, so the modes seen below are its work
  // alone: the folder is closed, while the file inside keeps 0644.
  ASSERT_TRUE(check_and_repair_library(data).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data / "engine" / "lib.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "left for the one walk after the open";
  // The engine folder and its file are both still open, which makes at least 2 changes. The lower
  // bound leaves room for files that the first step itself may have created.
  EXPECT_GE(tighten_data_folder(data), 2u);
}

// Tightening the folder while the library is open keeps the locks its
// connection holds: were they dropped, another process opening the library
// would reset the shared index under the running program.
TEST_F(CoreOpen, TighteningTheOpenDataFolderKeepsTheLibrarysLocks) {
  auto core = open_ok();
  ASSERT_TRUE(core);
  { LibraryLock(*core).db();  // the connection is open and has read
  }
  struct stat shm{};
  ASSERT_EQ(::stat((data / "library.db-shm").c_str(), &shm), 0);
  // Counts this process's locks on the shared index as Linux lists them in /proc/locks. The spaces
  // around the process id and the colon and space around the inode make whole numbers match, so 12
  // is not found inside 123.
  auto locks_held = [&] {
    std::ifstream in("/proc/locks");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    const std::string inode = ":" + std::to_string(shm.st_ino) + " ";
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(pid) != std::string::npos && line.find(inode) != std::string::npos) ++n;
    return n;
  };
  // SQLite holds POSIX file locks, and a process loses all its locks on a file as soon as it
  // closes any descriptor of that file. Tightening must therefore not open and close the library's
  // files. The count must be above 0 first, or comparing 0 with 0 would prove nothing.
  const int before = locks_held();
  ASSERT_GT(before, 0) << "the connection holds its lock on the shared index";
  ::chmod((data / "library.db-shm").c_str(), 0644);
  ::chmod((data / "library.db").c_str(), 0644);
  EXPECT_GT(tighten_data_folder(data), 0u);
  EXPECT_EQ(locks_held(), before);
}

TEST_F(CoreOpen, AFailedNotesResetIsLoggedAndTriedAgain) {
  first_start();
  {
    Db db = library();
    unmark_notes_with_note(db);
    // Makes the reset fail at the mtime update. The open must still succeed, and the marker must
    // stay unset; were it stored anyway, the note would not be read again at a later start.
    testing::exec(db,
                  "CREATE TRIGGER no_reset BEFORE UPDATE OF mtime ON file BEGIN SELECT RAISE(ABORT,'disk full'); END");
  }
  {
    auto core = open_ok();
    ASSERT_TRUE(core);
    LibraryLock lk(*core);
    Db& db = lk.db();
    EXPECT_EQ(setting_get_bool(db, kSettingNotesTitleDedupe), std::nullopt);
    EXPECT_EQ(count(db, "SELECT mtime FROM file WHERE id='n1'"), 5);
    const auto lines = log_lines(*core);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
      return l == "warn|db||笔记没能重新读取，下次启动再试：disk full";
    })) << ::testing::PrintToString(lines);
  }
  // A lookup of the notes folder that fails leaves the marker unset as well.
  CoreHooks failing = default_core_hooks();
  // Fails one step earlier, before it is known which source holds the notes. An error here must
  // not be taken for "there is no notes source", which would count the work as done.
  failing.notes_source_id = [](Db&) -> DbResult<std::optional<std::string>> {
    return std::unexpected(DbError{DbErrorKind::Sqlite, SQLITE_IOERR, "disk I/O error"});
  };
  {
    auto core = open_ok(failing);
    ASSERT_TRUE(core);
    EXPECT_EQ(setting_get_bool(LibraryLock(*core).db(), kSettingNotesTitleDedupe), std::nullopt);
  }
  {
    Db db = library();
    testing::exec(db, "DROP TRIGGER no_reset");
  }
  auto core = open_ok();
  ASSERT_TRUE(core);
  EXPECT_EQ(count(LibraryLock(*core).db(), "SELECT mtime FROM file WHERE id='n1'"), 0);
  EXPECT_EQ(setting_get_bool(LibraryLock(*core).db(), kSettingNotesTitleDedupe), true);
}

TEST_F(CoreOpen, FailuresOfLaterSubsystems) {
  first_start();
  {
    Db db = library();
    // Gives the start a source to scan, which the last part of this test needs for its failing
    // rescan hook to be called.
    testing::exec(db,
                  "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                  "VALUES('s1','ws_personal','文档','/docs','local_user',1)");
  }
  CoreHooks hooks = default_core_hooks();
  // This error and the next one come from steps the program can do without: each becomes a warning
  // in the log and the open goes on. The rescan further down is different, as its error ends the
  // open.
  hooks.recover_interrupted_copies = [](CoreState&) -> std::expected<void, ApiError> {
    return std::unexpected(api_error_no_key("E_DB", "database is locked"));
  };
  hooks.seed_preset_smart_folders = [](CoreState&) -> std::expected<void, ApiError> {
    return std::unexpected(api_error("E_DUP_NAME", "err.smart.smartFolderNameTaken",
                                     "已经有一个叫「最近 7 天新加入」的智能文件夹了，换个名字吧",
                                     Json::object({{"name", "最近 7 天新加入"}})));
  };
  setenv("QV_SYS_LANG", "en", 1);
  {
    auto core = open_ok(hooks);
    ASSERT_TRUE(core);
    auto lines = log_lines(*core);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "warn|core|E_DB|Restoring saved emails is not finished yet; you can retry later");
    // The hook's message was Chinese, yet the log line is English: the text is built again from
    // the error's key, with the folder name filled in from its arguments.
    EXPECT_EQ(lines[2],
              "warn|smart|E_DUP_NAME|Pre-building smart folders failed: A smart folder named \"最近 7 天新加入\" "
              "already exists. Choose another name");
  }
  // A failed rescan stops the open with its own error.
  hooks.rescan_all_sources = [](CoreState&, RescanReason) -> std::expected<void, ApiError> {
    return std::unexpected(api_error_no_key("E_DB", "disk I/O error"));
  };
  // The two earlier hooks still fail here as well, so the message checked below shows that the
  // rescan's error is the one handed to the caller.
  auto stopped = open_core(data, services_with(hooks));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().msg, "disk I/O error");
}

TEST(CoreTexts, EnglishBuildLabel) {
  struct Case {
    const char* label;
    const char* want;
  };
  // The Chinese stage name is translated only when a plain number follows it to the end of the
  // label. Without a number, with "3a" or with another word, the label stays as it is.
  const Case cases[] = {
      {"V1.9", "V1.9"},
      {"V1.9 测试版 3", "V1.9 Beta 3"},
      {"V2.0 候选版 12", "V2.0 RC 12"},
      {"V1.9 测试版", "V1.9 测试版"},
      {"V1.9 测试版 3a", "V1.9 测试版 3a"},
      {"V1.9 正式版", "V1.9 正式版"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_label_en_of(c.label), c.want) << c.label;
  // The two calls pass a signed and an unsigned count, so both kinds must be accepted. Zero takes
  // the plural.
  EXPECT_EQ(count_phrase(int64_t{1}, "task", "tasks"), "1 task");
  EXPECT_EQ(count_phrase(uint64_t{0}, "task", "tasks"), "0 tasks");
}

TEST(CoreTexts, UpgradeFailuresByResultCode) {
  struct Case {
    int code;
    const char* want_code;
    const char* want_key;
  };
  // Codes with advice of their own get their own error, and read-only and cannot-open share one.
  // SQLITE_IOERR_WRITE stands for the remaining codes, which all end in the general upgrade error.
  const Case cases[] = {
      {SQLITE_READONLY, "E_DB_READONLY", "err.core.dbReadOnly"}, {SQLITE_CANTOPEN, "E_DB_READONLY", "err.core.dbReadOnly"},
      {SQLITE_BUSY, "E_DB_BUSY", "err.core.dbBusy"},             {SQLITE_LOCKED, "E_DB_BUSY", "err.core.dbBusy"},
      {SQLITE_CORRUPT, "E_DB_CORRUPT", "err.core.dbCorrupt"},    {SQLITE_FULL, "E_DB_FULL", "err.core.dbDiskFull"},
      {SQLITE_IOERR_WRITE, "E_DB_UPGRADE", "err.core.dbUpgradeFailed"},
  };
  for (const auto& c : cases) {
    ApiError e = upgrade_error_to_api_error(DbError{DbErrorKind::Sqlite, c.code, "database or disk is full"});
    EXPECT_EQ(e.code, c.want_code) << c.code;
    EXPECT_EQ(e.key, std::optional<std::string>(c.want_key)) << c.code;
  }
  ApiError full = upgrade_error_to_api_error(DbError{DbErrorKind::Sqlite, SQLITE_FULL, "database or disk is full"});
  EXPECT_TRUE(full.args.empty());
  EXPECT_TRUE(startup_failure_text(full, "/d").starts_with(
      full.msg + "\n如果还是这样，请把下面这个文件夹里的日志发给开发者：\n\nThere is not enough disk space"));
  // An error that did not come from SQLite has no result code to choose by, so it falls to the
  // general upgrade error. Its detail fills both the Chinese message and the English text of the
  // box.
  ApiError other = upgrade_error_to_api_error(DbError{DbErrorKind::NoRow, 0, "no row"});
  EXPECT_EQ(other.code, "E_DB_UPGRADE");
  EXPECT_EQ(other.msg, "资料库升级失败：no row。你的资料没有改动。");
  EXPECT_EQ(other.args, Json::object({{"detail", "no row"}}));
  EXPECT_NE(startup_failure_text(other, "/d").find("The library could not be upgraded: no row. Your data"),
            std::string::npos);
}

TEST(CoreTexts, RecoveryMessageWithoutBackupTime) {
  // Without a backup time the sentence keeps its form with an empty place, hence the two spaces in
  // a row in the expected text.
  DbRecoveredInfo info{"restored", std::nullopt, "/d/broken-wal-shm/x", "malformed"};
  EXPECT_EQ(db_recovered_message(info),
            "资料库的索引文件损坏了（可能是上次突然断电或强行关机），已自动用  的备份恢复，并重新扫描补齐之后的变化。"
            "你的原文件没有受影响。损坏的文件留在 /d/broken-wal-shm/x。（技术细节：malformed）");
  EXPECT_EQ(db_repaired_text("中").pick(true),
            "The library index file was damaged and was repaired automatically at startup (details on the Home page)");
}

}  // namespace
}  // namespace qv
