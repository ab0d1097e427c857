// The scan job on real folders: what it records, what it queues, and how the
// queued parses end, through the real claim and steps.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "qv-core/commands/dispatch.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/tests/jobs/jobs_fixture.h"
#include "qv-core/tests/unprivileged.h"

namespace qv::testing {
namespace {

class ScanJobTest : public JobsTest {
 protected:
  std::filesystem::path root() { return dir.path() / "docs"; }
  std::string scan(const std::string& source_id) {
    std::string job = queue_job("scan", std::nullopt, source_id, clock);
    clock += 10;
    EXPECT_TRUE(run_one_job(core));
    return job;
  }
  int64_t count(std::string_view sql, std::initializer_list<DbValue> params = {}) {
    return scalar_int(db(), sql, params);
  }
};

TEST_F(ScanJobTest, NewChangedMovedInAndVanishedFilesThenASecondScanWritesNothing) {
  const std::string src = add_source(root());
  put(root() / "a.txt", "alpha apricot");
  put(root() / "sub" / "b.md", "# bravo\nbanana");
  put(root() / "gone.txt", "golf");
  put(root() / "old.doc", "legacy");
  put(root() / "scan.png", "not really an image");
  put(root() / "notes.bin", "ignored");
  // A file first recorded under another source moves in with its id.
  const std::string other = add_source(dir.path() / "elsewhere", "旧");
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
       "VALUES('moved','ws_personal',?1,?2,'m.txt','txt',0,0,'keyword',1,1)",
       {other, (root() / "m.txt").string()});
  put(root() / "m.txt", "");
  struct stat sb;
  ASSERT_EQ(::stat((root() / "m.txt").c_str(), &sb), 0);
  exec(db(), "UPDATE file SET mtime=?1 WHERE id='moved'",
       {static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1'000'000});

  const std::string job = scan(src);
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "ok");
  EXPECT_EQ(count("SELECT discovered FROM source WHERE id=?1", {src}), 6);
  EXPECT_EQ(count("SELECT ignored FROM source WHERE id=?1", {src}), 1);
  EXPECT_EQ(file_state(root() / "a.txt"), "queued");
  EXPECT_EQ(file_state(root() / "old.doc"), "legacy");
  EXPECT_EQ(file_state(root() / "scan.png"), "needs_ocr");
  EXPECT_EQ(count("SELECT needs_ocr FROM file WHERE path=?1", {(root() / "scan.png").string()}), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT source_id || ':' || state FROM file WHERE id='moved'"), src + ":keyword");
  // One parse batch for the three readable new files; the moved-in file keeps its state.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'"), 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT batch) FROM job WHERE kind='parse'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='parse'"), "msg.batch.parse");
  // Name-only files are found by name at once.
  EXPECT_EQ(search("old").size(), 1u);
  EXPECT_TRUE(core->scan_progress.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE entity='scan_job' AND detail='added=5,changed=0,removed=0'"),
            1);

  EXPECT_EQ(drain(), 3);
  EXPECT_EQ(file_state(root() / "a.txt"), "keyword");
  EXPECT_EQ(file_state(root() / "sub" / "b.md"), "keyword");
  EXPECT_EQ(search("apricot").size(), 1u);
  EXPECT_EQ(search("banana").size(), 1u);
  EXPECT_TRUE(scalar_text(db(), "SELECT sha256 FROM file WHERE path=?1", {(root() / "a.txt").string()}).has_value());

  // Change one, remove one: the changed file is parsed again, the gone one leaves the index.
  std::filesystem::remove(root() / "gone.txt");
  put(root() / "a.txt", "alpha apricot avocado and more");
  const int64_t rows_before = count("SELECT COUNT(*) FROM job");
  scan(src);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job") - rows_before, 2);  // the scan and one parse
  EXPECT_EQ(count("SELECT deleted_at IS NOT NULL FROM file WHERE path=?1", {(root() / "gone.txt").string()}), 1);
  EXPECT_TRUE(search("golf").empty());
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(search("avocado").size(), 1u);

  // Nothing changed: no file row, job, batch or change-log row; the source still "ok".
  const int64_t files_changed = count("SELECT MAX(updated_at) FROM file");
  const int64_t batches = count("SELECT COUNT(*) FROM batch");
  const int64_t changes = count("SELECT COUNT(*) FROM change_log");
  scan(src);
  EXPECT_EQ(count("SELECT MAX(updated_at) FROM file"), files_changed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batch"), batches + 1);  // the scan's own batch only
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), changes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE status='queued'"), 0);
  EXPECT_NE(core->log.entries().back().msg.find("新增 0、变更 0、移除 0"), std::string::npos);
}

// A folder larger than the chunks new rows are written in: every file gets
// its row as the walk saw it, every readable one exactly one parse job of the
// one batch, and the name-only ones are found by name, whichever chunk they fell in.
TEST_F(ScanJobTest, ManyNewFilesAcrossWriteChunksEachGetTheirRowAndJob) {
  const std::string src = add_source(root());
  constexpr int kFiles = 2345;
  int images = 0;
  for (int i = 0; i < kFiles; ++i) {
    const bool image = i % 3 == 0;
    images += image;
    put(root() / ("d" + std::to_string(i / 400)) / ((image ? "pic" : "doc") + std::to_string(i) + (image ? ".png" : ".txt")),
        std::string(static_cast<size_t>(i % 7 + 1), 'x'));
  }
  const std::string job = scan(src);
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {src}), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE size<>CAST(substr(name,4) AS INTEGER)%7+1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE state='needs_ocr' AND ext='png' AND needs_ocr=1"), images);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE state='queued' AND ext='txt' AND needs_ocr=0"), kFiles - images);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE created_at<>updated_at OR workspace_id<>'ws_personal'"), 0);
  // One queued parse job per readable file, all in one batch, none for an image.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job j JOIN file f ON f.id=j.file_id WHERE j.kind='parse' AND "
                  "j.status='queued' AND f.ext='txt' AND j.source_id=?1",
                  {src}),
            kFiles - images);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_id) FROM job WHERE kind='parse'"), kFiles - images);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT batch) FROM job WHERE kind='parse'"), 1);
  for (int i : {0, 999, 1002, 2343}) EXPECT_EQ(search("pic" + std::to_string(i)).size(), 1u) << i;
  EXPECT_EQ(count("SELECT COUNT(*) FROM change_log WHERE entity='scan_job' AND detail=?1",
                  {"added=" + std::to_string(kFiles) + ",changed=0,removed=0"}),
            1);
}

// A file recorded by name only has its row committed with the scan and its
// keyword document written after: until that is written it is work under way
// in the snapshot's counts, not settled in the state its row already shows.
TEST_F(ScanJobTest, FilesWhoseNameOnlyDocumentsAreStillOwedCountAsQueued) {
  const std::string src = add_source(root());
  constexpr int kImages = 30;
  for (int i = 0; i < kImages; ++i) put(root() / ("pic" + std::to_string(i) + ".png"), "x");
  put(root() / "doc.txt", "words");
  EXPECT_EQ(job_status(scan(src)), "done");
  // Every document the scan owed was paid as it was written.
  EXPECT_TRUE(core->name_only_owed.by_source().empty());
  struct Expected {
    const char* when;
    int64_t owed;
    uint32_t needs_ocr, queued;
  };
  for (const Expected& e : {Expected{"documents written", 0, kImages, 1}, Expected{"documents owed", kImages, 0, kImages + 1}}) {
    SCOPED_TRACE(e.when);
    // As a scan's commit leaves it, before its documents are written.
    core->name_only_owed.owe(src, "needs_ocr", e.owed);
    auto snapshot = build_gui_snapshot(*core);
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ(snapshot->sources.size(), 1u);
    ASSERT_TRUE(snapshot->sources[0].file_summary.has_value());
    for (const FileSummary& summary : {snapshot->file_summary, *snapshot->sources[0].file_summary}) {
      EXPECT_EQ(summary.total, static_cast<uint32_t>(kImages + 1));
      EXPECT_EQ(summary.needs_ocr, e.needs_ocr);
      EXPECT_EQ(summary.queued, e.queued);
    }
  }
}

TEST_F(ScanJobTest, UnreachableFoldersTouchNoFileRow) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> break_folder;
    const char* level_code;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path& p) { std::filesystem::remove_all(p); }, "warn:E_NOT_FOUND"},
      {"turned link",
       [this](const std::filesystem::path& p) {
         std::filesystem::remove_all(p);
         std::filesystem::create_directories(dir.path() / "target");
         std::filesystem::create_directory_symlink(dir.path() / "target", p);
       },
       "error:E_LINK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / c.name;
    const std::string src = add_source(folder);
    put(folder / "x.txt", "x");
    scan(src);
    drain();
    ASSERT_EQ(file_state(folder / "x.txt"), "keyword");
    c.break_folder(folder);
    const std::string job = scan(src);
    EXPECT_EQ(job_status(job), "done");
    EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "offline");
    EXPECT_EQ(file_state(folder / "x.txt"), "keyword");
    EXPECT_EQ(count("SELECT deleted_at IS NULL FROM file WHERE path=?1", {(folder / "x.txt").string()}), 1);
    EXPECT_EQ(log_codes().back(), c.level_code);
  }
}

TEST_F(ScanJobTest, ARemovedSourceEndsTheJobWithoutALogEntry) {
  const size_t before = core->log.entries().size();
  const std::string job = scan("no-such-source");
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(core->log.entries().size(), before);
}

TEST_F(ScanJobTest, ACancelledTaskDropsTheParseJobsItsScanQueued) {
  const std::string src = add_source(root());
  put(root() / "a.txt", "a");
  put(root() / "b.txt", "b");
  // The scan shares its batch with a job the user already cancelled.
  auto b = insert_batch(db(), "scan", src, new_keyed_text("msg.test", "测试"), clock);
  ASSERT_TRUE(insert_job(db(), *b, "scan", std::nullopt, src, std::nullopt, clock));
  ASSERT_TRUE(insert_job(db(), *b, "scan", std::nullopt, src, std::nullopt, clock + 1));
  exec(db(), "UPDATE job SET status='cancelled' WHERE batch=?1 AND created_at=?2", {*b, clock + 1});
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='cancelled'"), 2);
  EXPECT_EQ(file_state(root() / "a.txt"), "cancelled");
  EXPECT_EQ(drain(), 0);
}

TEST_F(ScanJobTest, ANameThatIsNotUtf8IsLeftOutAndToldNeverTheScan) {
  // Kept as text, such a name would name no file: every read of it would fail.
  const std::string src = add_source(root());
  put(root() / "good.txt", "kilo");
  put(root() / std::string("bad\xff\xfe.txt"), "lima");
  put(root() / std::string("worse\xfe.txt"), "mike");
  const std::string job = scan(src);
  EXPECT_EQ(job_status(job), "done");
  drain();
  EXPECT_EQ(file_state(root() / "good.txt"), "keyword");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file"), 1);
  const auto codes = log_codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "warn:E_UNSUPPORTED"), 1) << "one line for the folder";
}

TEST_F(ScanJobTest, AFailureInsideTheComparisonLeavesNoRowAndNoProgressBehind) {
  const std::string src = add_source(root());
  put(root() / "a.txt", "a");
  put(root() / "b.txt", "b");
  exec(db(), "CREATE TRIGGER no_parse_batch BEFORE INSERT ON batch WHEN NEW.kind='parse' BEGIN SELECT RAISE(ABORT,'disk full'); END");
  const std::string job = scan(src);
  EXPECT_EQ(job_status(job), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file"), 0);
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "scanning");
  EXPECT_TRUE(core->scan_progress.empty());
  EXPECT_EQ(log_codes().back(), "error:E_DB");
}

TEST_F(ScanJobTest, AWalkEndedByShutdownIsQueuedAgainAndComparesNothing) {
  const std::string src = add_source(root());
  put(root() / "a.txt", "a");
  core->stop.store(true);
  const std::string job = queue_job("scan", std::nullopt, src);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "queued");
  EXPECT_EQ(count("SELECT attempts FROM job WHERE id=?1", {job}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file"), 0);
}

// The program stops while a large comparison writes its new rows (here: as
// the first chunk of rows lands, a trigger on the library connection raises
// the stop flag). The comparison ends at the next entry instead of writing the
// rest under the library lock; its transaction is rolled back whole and the
// scan waits for the next start, exactly as after a stop during the walk.
TEST_F(ScanJobTest, AStopDuringTheComparisonRollsItBackAndQueuesTheScanAgain) {
  const std::string src = add_source(root());
  for (int i = 0; i < 2500; ++i) put(root() / ("d" + std::to_string(i / 500)) / ("doc" + std::to_string(i) + ".txt"), "x");
  {
    LockedDb held = db();
    ASSERT_EQ(sqlite3_create_function_v2(
                  held->handle(), "raise_stop", 0, SQLITE_UTF8, core.get(),
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    static_cast<CoreState*>(sqlite3_user_data(ctx))->stop.store(true);
                    sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  exec(db(), "CREATE TEMP TRIGGER stop_on_first_rows AFTER INSERT ON file BEGIN SELECT raise_stop(); END");
  const std::string job = queue_job("scan", std::nullopt, src, clock);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_TRUE(core->stop.load());
  EXPECT_EQ(job_status(job), "queued");
  EXPECT_EQ(count("SELECT attempts FROM job WHERE id=?1", {job}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM batch WHERE kind='parse'"), 0);
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "scanning");
  EXPECT_TRUE(core->scan_progress.empty());

  // The next start's scan brings every file in.
  exec(db(), "DROP TRIGGER temp.stop_on_first_rows");
  core->stop.store(false);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {src}), 2500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'"), 2500);
}

// A rescan that finds many files changed commits its rows, then queues their
// reads in slices with the library let go between them: the page is answered
// while the first slice is held, before any read is queued. A stop there
// leaves the mark of what is owed; the next start's workers queue the rest,
// one read a file (a file whose read was queued meanwhile keeps that one).
TEST_F(ScanJobTest, ARescanQueuesItsReadsInSlicesAfterItsCommitAndTheNextStartFinishesThem) {
  const std::string src = add_source(root());
  constexpr int kFiles = 1200;
  auto doc = [&](int i) { return root() / ("d" + std::to_string(i / 300)) / ("doc" + std::to_string(i) + ".txt"); };
  for (int i = 0; i < kFiles; ++i) put(doc(i), "x");
  scan(src);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'"), kFiles);
  // As if read; then every file changes.
  exec(db(), "UPDATE job SET status='done' WHERE kind='parse'");
  exec(db(), "UPDATE file SET state='keyword'");
  for (int i = 0; i < kFiles; ++i) put(doc(i), "changed");

  ThreadHold hold;
  services->jobs.queueing_slice_begins = [&hold](CoreState&) { hold.at(); };
  const std::string job = queue_job("scan", std::nullopt, src, clock);
  clock += 10;
  std::thread rescan([&] { run_one_job(core); });
  const bool held = hold.wait_reached();
  EXPECT_TRUE(held) << "no slice after the comparison's commit";
  // The rows are committed, the reads owed, and the library free meanwhile.
  const std::string marks = "SELECT COUNT(*) FROM setting WHERE key LIKE 'queueing.pending.%'";
  const std::string queued = "SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'";
  if (held) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE state='queued' AND size=7"), kFiles);
    EXPECT_EQ(count(queued), 0);
    EXPECT_EQ(count(marks), 1);
  }
  const std::string one = *scalar_text(db(), "SELECT id FROM file WHERE path=?1", {doc(7).string()});
  queue_job("parse", one, src, clock);
  core->stop.store(true);
  hold.let_go();
  rescan.join();
  services->jobs.queueing_slice_begins = nullptr;
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(count(marks), 1);
  EXPECT_EQ(count(queued), 1);

  core->stop.store(false);
  for (int turn = 0; turn < 1000 && continue_owed_queueing(*core); ++turn) {
  }
  EXPECT_EQ(count(marks), 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_id) FROM job WHERE kind='parse' AND status='queued'"), kFiles);
  EXPECT_EQ(count(queued), kFiles) << "a file with two queued reads";
}

TEST_F(ScanJobTest, ASourceRemovedDuringItsScanGetsNothingBack) {
  const std::string src = add_source(root());
  put(root() / "a.txt", "quokka");
  put(root() / "sub" / "b.md", "quokka notes");
  // The person removes the folder while its first scan is under way (the scan
  // asks whether the folder is on a cloud drive just before it walks).
  services->command.is_cloud_drive_path = [&](const std::string&) {
    auto r = dispatch_command(core, services->command, "index.remove_source",
                              Json::object({{"id", Json(src)}}));
    EXPECT_TRUE(r.has_value());
    return false;
  };
  const std::string job = scan(src);
  services->command.is_cloud_drive_path = [](const std::string&) { return false; };
  EXPECT_EQ(job_status(job), "done");
  drain();
  EXPECT_EQ(count("SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {src}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE kind='parse'"), 0);
  EXPECT_EQ(count("SELECT discovered FROM source WHERE id=?1", {src}), 0);
  EXPECT_TRUE(search("quokka").empty());
}

// The walk as an ordinary user, whom file modes bind: a folder it cannot list
// keeps the rows under it, and each such folder is logged once. Run in a child
// process that drops root's privileges, with a core of its own.
TEST(ScanUnreadableFolders, RowsUnderAFolderThatCannotBeListedStayAndItIsLoggedOnce) {
  ScratchDir dir;
  const auto root = dir.path() / "docs";
  put_file(root / "open.txt", "open");
  put_file(root / "shut" / "kept.txt", "kept");
  put_file(root / "shut" / "deeper" / "also.txt", "also");
  std::filesystem::create_directories(dir.path() / "data");
  const int status = run_unprivileged(dir.path(), [&] {
    std::shared_ptr<CoreServices> services;
    auto core = open_jobs_core(dir.path() / "data", services);
    const std::string src = new_id();
    exec(LibraryLock(*core).db(),
         "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES(?1,'ws_personal','资料',?2,"
         "'local_user',1)",
         {src, root.string()});
    auto scan = [&] {
      auto b = insert_batch(LibraryLock(*core).db(), "scan", src, new_keyed_text("msg.test", "测试"), 1);
      EXPECT_TRUE(b && insert_job(LibraryLock(*core).db(), *b, "scan", std::nullopt, src, std::nullopt, 1));
      EXPECT_TRUE(run_one_job(core));
      while (run_one_job(core)) {
      }
    };
    auto live = [&](const std::filesystem::path& p) {
      return scalar_int(LibraryLock(*core).db(), "SELECT COUNT(*) FROM file WHERE path=?1 AND deleted_at IS NULL",
                        {p.string()});
    };
    auto unreadable_lines = [&] {
      int n = 0;
      for (const auto& e : core->log.entries())
        if (e.code.value_or("") == "E_IO" && e.msg.find("读不了") != std::string::npos) ++n;
      return n;
    };
    scan();
    EXPECT_EQ(live(root / "shut" / "deeper" / "also.txt"), 1);

    struct Case {
      const char* name;
      std::filesystem::path shut;
      int lines;
    };
    const Case cases[] = {{"a subfolder", root / "shut", 1}, {"the source folder itself", root, 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int before = unreadable_lines();
      ::chmod(c.shut.c_str(), 0);
      scan();
      ::chmod(c.shut.c_str(), 0755);
      for (const auto& p : {root / "open.txt", root / "shut" / "kept.txt", root / "shut" / "deeper" / "also.txt"})
        EXPECT_EQ(live(p), 1) << p;
      EXPECT_EQ(unreadable_lines() - before, c.lines);
      EXPECT_EQ(scalar_int(LibraryLock(*core).db(), "SELECT discovered FROM source WHERE id=?1", {src}), 3);
    }
    // Readable again, a file that did go is noticed.
    std::filesystem::remove(root / "shut" / "kept.txt");
    scan();
    EXPECT_EQ(live(root / "shut" / "kept.txt"), 0);
    return !::testing::Test::HasFailure();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qv::testing
