// The parse step through the real claim: what a file ends as, its retries on
// the test's clock, and the files that are never read.
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "qv-core/core/settings.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/tests/jobs/jobs_fixture.h"
#include "qv-parser/reader_process.h"

namespace qv::testing {
namespace {

using parser::ParseError;

class ParseStepTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    src = add_source(root());
  }
  std::filesystem::path root() { return dir.path() / "docs"; }
  // A live file row in state "queued" with its parse job; the file id.
  std::string seed(const std::filesystem::path& p, std::string_view text) {
    put(p, text);
    std::string id = new_id();
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,?5,0,0,'queued',1,1)",
         {id, src, p.string(), p.filename().string(), p.extension().string().substr(1)});
    job = queue_job("parse", id, src);
    return id;
  }
  std::string col(std::string_view column, const std::string& id) {
    return scalar_text(db(), "SELECT CAST(" + std::string(column) + " AS TEXT) FROM file WHERE id=?1", {id})
        .value_or("NULL");
  }
  std::string src, job;
};

TEST_F(ParseStepTest, FilesEndInTheirStates) {
  struct Case {
    const char* name;
    const char* text;
    const char* state;
    const char* err_code;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "papaya pancake", "keyword", "NULL"},
      {"notes.md", "# heading\nquince", "keyword", "NULL"},
      {"old.xls", "whatever", "legacy", "NULL"},
      {"broken.docx", "not a zip", "failed", "E_CORRUPT"},
      {"damaged.pdf", "%PDF-1.4 garbage", "failed", "E_CORRUPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = seed(root() / c.name, c.text);
    ASSERT_TRUE(run_one_job(core));
    EXPECT_EQ(col("state", id), c.state);
    EXPECT_EQ(col("err_code", id), c.err_code);
    // Whatever the outcome, the file is found by its name.
    EXPECT_EQ(search(std::filesystem::path(c.name).stem().string()).size(), 1u);
  }
  EXPECT_EQ(search("quince").size(), 1u);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind IN ('ocr','embed')"), 0);
}

TEST_F(ParseStepTest, ALockedFileIsRetriedAfter5And30SecondsThenFails) {
  services->jobs.parse_document = [](const std::string&) -> parser::ParseResult<parser::ParsedDocument> {
    return std::unexpected(ParseError::locked());
  };
  const std::string id = seed(root() / "busy.txt", "x");
  const int64_t start = clock;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "queued");
  EXPECT_EQ(scalar_int(db(), "SELECT next_at FROM job WHERE id=?1", {job}), start + 5000);
  EXPECT_EQ(col("state", id), "queued");
  EXPECT_EQ(col("err_code", id), "E_LOCKED");
  EXPECT_EQ(col("error_key", id), "msg.fail.retrySoon");
  // Not due yet: nothing is claimed.
  clock += 4999;
  EXPECT_FALSE(run_one_job(core));
  clock += 1;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(scalar_int(db(), "SELECT next_at FROM job WHERE id=?1", {job}), clock + 30000);
  EXPECT_EQ(col("retries", id), "2");
  clock += 30000;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "failed");
  EXPECT_EQ(col("state", id), "failed");
  EXPECT_EQ(col("retries", id), "3");
  EXPECT_EQ(col("error_key", id), "msg.parse.locked");
  EXPECT_EQ(log_codes(), (std::vector<std::string>{"warn:E_LOCKED", "warn:E_LOCKED", "error:E_LOCKED"}));
}

TEST_F(ParseStepTest, ALockedFileOfACancelledTaskEndsCancelled) {
  services->jobs.parse_document = [](const std::string&) -> parser::ParseResult<parser::ParsedDocument> {
    return std::unexpected(ParseError::locked());
  };
  const std::string id = seed(root() / "busy.txt", "x");
  exec(db(), "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) SELECT 'c','ws_personal',batch,"
             "'parse','cancelled',1,1 FROM job WHERE id=?1",
       {job});
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "cancelled");
  EXPECT_EQ(col("state", id), "cancelled");
}

TEST_F(ParseStepTest, AMissingPdfLibraryFailsAtOnceInItsOwnWords) {
  services->jobs.parse_document = [](const std::string&) -> parser::ParseResult<parser::ParsedDocument> {
    return std::unexpected(ParseError::io("找不到 PDF 组件 pdfium：程序文件夹里没有 libpdfium.so"));
  };
  const std::string id = seed(root() / "a.pdf", "%PDF-1.4");
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(col("state", id), "failed");
  EXPECT_EQ(col("error_key", id), "msg.parse.io");
}

// Without the reader program every file fails alike; each failure's log line,
// in either language, names the missing program and where it was looked for,
// while the file keeps its own plain message.
TEST_F(ParseStepTest, WithoutTheReaderProgramEachFailuresLogLineNamesItAndWhereItWasLookedFor) {
  services->jobs.parse_document = [](const std::string&) -> parser::ParseResult<parser::ParsedDocument> {
    return std::unexpected(ParseError::io(parser::reader_program_missing_text()));
  };
  const std::vector<std::string> folders = parser::reader_program_folders();
  ASSERT_FALSE(folders.empty());
  for (const bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Chinese");
    core->english.store(english);
    const size_t logged_before = core->log.entries().size();
    const std::string id = seed(root() / (english ? "report.pdf" : "报告.pdf"), "%PDF-1.4");
    for (int attempt = 0; attempt < 3; ++attempt) {
      clock += 60'000;
      ASSERT_TRUE(run_one_job(core));
    }
    EXPECT_EQ(col("state", id), "failed");
    EXPECT_EQ(col("error_key", id), "msg.fail.busy");
    const auto entries = core->log.entries();
    ASSERT_EQ(entries.size(), logged_before + 3);
    for (size_t i = logged_before; i < entries.size(); ++i) {
      EXPECT_NE(entries[i].msg.find("qv-doc-reader"), std::string::npos) << entries[i].msg;
      for (const std::string& folder : folders) EXPECT_NE(entries[i].msg.find(folder), std::string::npos) << entries[i].msg;
    }
  }
}

TEST_F(ParseStepTest, AFaultInsideTheParserIsADamagedFileAndTheWorkerGoesOn) {
  services->jobs.parse_document = [](const std::string&) -> parser::ParseResult<parser::ParsedDocument> {
    throw std::runtime_error("boom");
  };
  const std::string id = seed(root() / "a.txt", "x");
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(col("state", id), "failed");
  EXPECT_EQ(col("err_code", id), "E_CORRUPT");
  EXPECT_EQ(col("error_key", id), "msg.fail.parseCorrupt");
  EXPECT_EQ(scalar_text(db(), "SELECT error_args FROM job WHERE id=?1", {job}).value_or("").find("解析时程序出错") !=
                std::string::npos,
            true);
}

TEST_F(ParseStepTest, AFileTurnedLinkOutOfItsSourceIsNeverRead) {
  put(dir.path() / "secret.txt", "zucchini");
  std::filesystem::create_directories(root());
  const std::string id = seed(root() / "link.txt", "");
  std::filesystem::remove(root() / "link.txt");
  std::filesystem::create_symlink(dir.path() / "secret.txt", root() / "link.txt");
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(col("state", id), "failed");
  EXPECT_EQ(col("err_code", id), "E_CORRUPT");
  EXPECT_TRUE(search("zucchini").empty());
}

TEST_F(ParseStepTest, AFileDeletedWhileItWasReadLeavesNoDocumentBehind) {
  const std::string id = seed(root() / "a.txt", "walnut");
  services->jobs.parse_document = [this, id](const std::string& path) {
    exec(db(), "UPDATE file SET deleted_at=5 WHERE id=?1", {id});
    return parser::parse_with_worker_limits(path);
  };
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "done");
  EXPECT_TRUE(search("walnut").empty());
  EXPECT_EQ(col("state", id), "parsing");  // the deleted row is not written
}

TEST_F(ParseStepTest, WithTheEngineInstalledTheFollowUpIsQueuedUnlessAiIsOff) {
  services->jobs.engine_installed = [](CoreState&) { return true; };
  const std::string a = seed(root() / "a.txt", "a");
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='embed' AND file_id=?1", {a}), 1);
  ASSERT_TRUE(setting_put_bool(db(), kSettingAiOn, false));
  const std::string b = seed(root() / "b.txt", "b");
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='embed' AND file_id=?1", {b}), 0);
}

// A stop that comes once a text is read, while it is prepared for the index,
// ends the step there: nothing is written on the way out, and the file is read
// again at the next start.
TEST_F(ParseStepTest, AStopWhileALongTextIsPreparedEndsTheStepWritingNothing) {
  std::string text;
  while (text.size() < (1u << 20)) text += "quince jam and pear cider\n";
  const std::string id = seed(root() / "long.txt", text);
  // Asked as the step takes its text in, after its last look at the stop: the stop comes here.
  services->jobs.engine_installed = [](CoreState& c) {
    c.stop.store(true);
    return false;
  };
  const auto claimed = [&] {
    LibraryLock lk(*core);
    return claim_next_job(lk.db(), clock);
  }();
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  const auto r = run_job_step(core, **claimed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CANCELLED");
  EXPECT_NE(col("state", id), "keyword");
  EXPECT_TRUE(search("quince").empty());
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM job WHERE id=?1", {job}).value_or(""), "running")
      << "left to the next start's repair";
}

TEST_F(ParseStepTest, AFileOnADriveThatDoesNotAnswerWaitsUntouchedAndUncountedWhileOthersAreRead) {
  // /dev/shm, a drive of its own, stands in for a hung one: a look there is
  // held stuck, as a look at a hung mount is, until released.
  const std::string mount = "/dev/shm";
  if (mount_point_of(mount + "/x") != mount) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  std::string tmpl = mount + "/qv-hung-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto release = std::make_shared<std::atomic<bool>>(false);
  struct Cleanup {
    std::string dir;
    std::shared_ptr<std::atomic<bool>> release;
    ~Cleanup() {
      release->store(true);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl, release};
  const std::filesystem::path hung = tmpl;
  const std::string local_src = src;
  src = add_source(hung, "hung");
  const std::string a = seed(hung / "a.txt", "apricot"), job_a = job;
  const std::string b = seed(hung / "b.txt", "blueberry"), job_b = job;
  src = local_src;
  const std::string c = seed(root() / "c.txt", "cherry");
  ASSERT_EQ(look_at_mount<int>(mount, [release] {
              while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return 0;
            }, std::chrono::milliseconds(10)),
            std::nullopt);
  ASSERT_TRUE(drive_look_stuck(mount));

  const int64_t start = clock;
  ASSERT_TRUE(run_one_job(core));
  for (const auto& [file, file_job] : {std::pair(a, job_a), std::pair(b, job_b)}) {
    EXPECT_EQ(job_status(file_job), "queued");
    EXPECT_EQ(scalar_int(db(), "SELECT next_at FROM job WHERE id=?1", {file_job}), start + 10'000)
        << "the source's other files wait as long";
    EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {file_job}), 0) << "not counted as a try";
    EXPECT_EQ(col("state", file), "queued");
    EXPECT_EQ(col("err_code", file), "NULL");
  }
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(col("state", c), "keyword") << "the other drive's file is read meanwhile";
  EXPECT_FALSE(run_one_job(core));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE status='failed'"), 0);

  // The drive answers again: its files are read at their next turn.
  release->store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (drive_look_stuck(mount) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock += 10'000;
  while (run_one_job(core)) {
  }
  EXPECT_EQ(col("state", a), "keyword");
  EXPECT_EQ(col("state", b), "keyword");
  EXPECT_EQ(search("apricot").size(), 1u);
}

TEST_F(ParseStepTest, AFileReadWhileTheLibraryIsHeldPastTheLockWaitIsReadLaterNotFailed) {
  // Another connection holds the library's write lock for as long as the file
  // is read, as a long write (a scan's comparison) does. The library's waits
  // for it are cut short so the test need not sit through them; the hold
  // itself outlasts them whatever their length. A file read for its text and
  // one kept by its name only alike.
  struct Case {
    const char* name;
    const char* text;
    const char* state;
    const char* word;  // what finds it afterwards
  };
  const Case cases[] = {
      {"held.txt", "tamarind tart", "keyword", "tamarind"},
      {"quillwort.doc", "legacy", "legacy", "quillwort"},
  };
  {
    LibraryLock lk(*core);
    sqlite3_busy_timeout(lk.db().handle(), 20);
  }
  sqlite3_busy_timeout(core->keyword_index->db(), 20);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "data" / "library.db").c_str(), &holder), SQLITE_OK);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{holder};
  const auto real_step = services->jobs.run_step;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = seed(root() / c.name, c.text);
    bool held = false;
    services->jobs.run_step = [&](const std::shared_ptr<CoreState>& on, const ClaimedJob& j) -> Answer<void> {
      held = sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      Answer<void> r = real_step(on, j);
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    };
    const int64_t start = clock;
    ASSERT_TRUE(run_one_job(core));
    ASSERT_TRUE(held);
    services->jobs.run_step = real_step;
    // Back in the queue, untouched and uncounted, once the library answers.
    EXPECT_FALSE(run_one_job(core)) << "claimed again before its wait was over";
    EXPECT_EQ(job_status(job), "queued");
    EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {job}), 0) << "not counted as a try";
    EXPECT_EQ(scalar_int(db(), "SELECT next_at FROM job WHERE id=?1", {job}), start + 5'000);
    EXPECT_EQ(col("state", id), "queued");
    EXPECT_EQ(col("err_code", id), "NULL");
    clock += 5'000;
    ASSERT_TRUE(run_one_job(core));
    EXPECT_EQ(job_status(job), "done");
    EXPECT_EQ(col("state", id), c.state);
    EXPECT_EQ(search(c.word), std::vector<std::string>{id});
  }
}

TEST_F(ParseStepTest, AHoldOfAnotherProgramPastTheBoundFailsTheJobAsBeforeAndIsSaidOnceWhileThePageIsAnswered) {
  // Another program (here a connection of the test's own) takes the
  // library's write lock as the step runs and keeps it through every turn
  // that follows: the job's step, its put-backs and the claims all meet it.
  // The library's waits are cut short and the bound made small, so the test
  // need not sit through the real ones; the hold outlasts them all.
  const std::string id = seed(root() / "held.txt", "tamarind tart");
  services->jobs.busy_library_put_backs = 3;
  services->jobs.busy_library_delay = std::chrono::milliseconds(0);
  {
    LibraryLock lk(*core);
    sqlite3_busy_timeout(lk.db().handle(), 20);
  }
  sqlite3_busy_timeout(core->keyword_index->db(), 20);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "data" / "library.db").c_str(), &holder), SQLITE_OK);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{holder};
  const auto real_step = services->jobs.run_step;
  bool held = false;
  services->jobs.run_step = [&](const std::shared_ptr<CoreState>& c, const ClaimedJob& j) -> Answer<void> {
    held = sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    return real_step(c, j);
  };
  ASSERT_TRUE(run_one_job(core));
  ASSERT_TRUE(held);
  services->jobs.run_step = real_step;
  // Turns of a worker while the hold lasts: past the bound the job's failure
  // waits for the library, never its file's read.
  for (int turn = 0; turn < 8; ++turn) EXPECT_FALSE(run_one_job(core)) << turn;
  EXPECT_EQ(job_status(job), "running") << "nothing can be written while the library is held";
  auto said = [&] {
    size_t n = 0;
    for (const auto& e : core->log.entries()) n += e.code == std::optional<std::string>("E_DB_BUSY");
    return n;
  };
  EXPECT_EQ(said(), 1u) << "said once in the log";
  size_t told = 0;
  for (const auto& n : notices) told += n.key == std::optional<std::string>("msg.index.libraryHeld");
  EXPECT_EQ(told, 1u) << "said once on the page";

  // The page is answered while a worker holds the connection waiting out the
  // hold: the snapshot reads what is committed on a connection of its own.
  std::promise<void> answered;
  std::promise<void> taken;
  std::thread waiting_worker([&] {
    LibraryLock lk(*core);
    taken.set_value();
    answered.get_future().wait();
  });
  taken.get_future().wait();
  auto page = std::async(std::launch::async, [&] { return build_gui_snapshot(*core); });
  const bool in_time = page.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  answered.set_value();
  waiting_worker.join();
  ASSERT_TRUE(in_time) << "the page waited on the library's holder";
  auto snapshot = page.get();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().msg;
  EXPECT_EQ(snapshot->sources.size(), 1u);

  // The other program lets go: the failure is recorded as any other, its file
  // failed with it, and a later hold would be said again.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  EXPECT_FALSE(run_one_job(core));
  EXPECT_EQ(job_status(job), "failed");
  EXPECT_EQ(col("state", id), "failed");
}

}  // namespace
}  // namespace qv::testing
