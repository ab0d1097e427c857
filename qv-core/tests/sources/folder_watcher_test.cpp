// The folder watcher on real folders with real inotify: bursts of changes fold
// into one scan after a quiet period, a folder that never goes quiet is
// scanned within the longest delay all the same once a change a scan takes in
// arrived, changes go to the innermost source and,
// after a folder moved from one source to another, to the one it is in now,
// ignored names and the data folder start nothing, nor does a path the rules
// leave out or a change the running scan still takes in, watching off
// releases every watch, new folders cost one mount table read and one drive
// look per batch of events, and a watch refused by the system limit is
// reported and made up for by scans.
#include <poll.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/core/settings.h"
#include "qv-core/sources/folder_watcher.h"
#include "qv-core/sources/sources_ops.h"
#include "qv-core/sources/sources_state.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exec;
using testing::scalar_int;
using testing::write_text;

// Kernel watches this process holds, as /proc reports them.
size_t inotify_watches_held() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("inotify wd:")) ++n;
  }
  return n;
}

class FolderWatcherTest : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    root = dir.path() / "lib";
    fs::create_directories(root / "A" / "Inner");
    fs::create_directories(dir.path() / "data");
    core->data_dir = root / "A" / "qv-data";
    fs::create_directories(core->data_dir);
  }
  void TearDown() override {
    stop();
    CommandsTest::TearDown();
  }
  void source(const std::string& id, const fs::path& path) {
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES(?1,'ws_personal',?1,?2,"
               "'ok','local_user',1)",
         {id, path.string()});
  }
  void start(FolderWatcherOptions opt = {}) {
    std::lock_guard lk(core->threads_mu);
    core->threads.emplace_back("qv-live", std::thread([c = core, opt] { run_folder_watcher(c, ReadySender{}, opt); }));
  }
  void stop() {
    core->stop.store(true);
    std::lock_guard lk(core->threads_mu);
    for (auto& t : core->threads)
      if (t.thread.joinable()) t.thread.join();
    core->threads.clear();
  }
  int64_t batches(const char* key) {
    return scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key=?1", {key});
  }
  int64_t batches(const char* key, const char* source) {
    return scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key=?1 AND source_id=?2", {key, source});
  }
  // Waits until the condition holds, at most `limit`.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
  // Lets the start-of-watching scans count as done, so changes queue their own.
  void settle_start() {
    ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") > 0; }, 60s));
    exec(db(), "UPDATE job SET status='done'");
  }

  // The watcher with no quiet period: a change it counts is acted on in the
  // turn that took it, so once a turn has taken a path, whether that path
  // started a scan is known without waiting on a clock.
  FolderWatcherOptions turn_by_turn() {
    FolderWatcherOptions opt;
    opt.timing.quiet = 0ms;
    opt.on_turn = [this](const std::vector<std::string>& paths) {
      std::lock_guard lk(turns_mu);
      taken.insert(taken.end(), paths.begin(), paths.end());
      turns_cv.notify_all();
    };
    return opt;
  }
  // Writes a file in the sentinel source's folder and waits until a turn has
  // taken it: every change made before it has been acted on by then (one
  // inotify queue keeps their order). Bounded, so a lost event fails the test
  // instead of hanging it.
  void sync(const fs::path& folder) {
    const fs::path p = folder / ("sentinel-" + std::to_string(++sentinels) + ".txt");
    write_text(p, "x");
    std::unique_lock lk(turns_mu);
    ASSERT_TRUE(turns_cv.wait_for(lk, 30s, [&] { return std::ranges::find(taken, p.string()) != taken.end(); }))
        << "the watcher never took " << p;
  }

  fs::path root;
  std::mutex turns_mu;
  std::condition_variable turns_cv;
  std::vector<std::string> taken;
  int sentinels = 0;
};

TEST_F(FolderWatcherTest, ABurstOfWritesGivesOneScanAfterTheQuietPeriod) {
  source("a", root / "A");
  start();
  settle_start();
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 20; ++i) {
    write_text(root / "A" / (std::to_string(i) + ".txt"), "x");
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.changed") > 0; }, 60s));
  const auto after = std::chrono::steady_clock::now() - last;
  EXPECT_GE(after, 2s);
  // Acted on once quiet, far sooner than the longest delay that acts on a
  // source that never goes quiet.
  EXPECT_LT(after, kLongestScanDelay / 2);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(batches("msg.batch.changed"), 1);
}

TEST_F(FolderWatcherTest, AFolderThatNeverGoesQuietIsScannedOnlyForWhatAScanTakesIn) {
  // A file written every 0.3 s keeps the folder from going quiet. A file the
  // rules leave out never makes a scan on its own, nor holds back one a scan
  // takes in; a collected file that keeps changing is scanned within the
  // longest delay. The quiet period is far above the writer's turns, so a
  // loaded machine's pause never makes a folder quiet, and each bound is set
  // by what the watcher may not do: scan before the quiet period or the
  // longest delay has passed, or hold a scan past the longest delay.
  constexpr auto kQuiet = 5s;
  constexpr auto kLongest = 20s;
  enum class Scan { AtTheLongestDelay, OnceQuiet, Never };
  const struct {
    const char* what;
    const char* busy;     // written again and again, below the source
    const char* dropped;  // written once, 1 s in; none: nothing new
    Scan scan;
  } rows[] = {
      {"a document written again and again", "notes.txt", nullptr, Scan::AtTheLongestDelay},
      {"a log alone", "app.log", nullptr, Scan::Never},
      {"a document in a developer folder", "node_modules/pkg/readme.md", nullptr, Scan::Never},
      {"a new document beside a busy log", "app.log", "new.pdf", Scan::OnceQuiet},
  };
  // A source per row, all watched by one watcher and written side by side.
  FolderWatcherOptions opt;
  opt.timing.quiet = kQuiet;
  opt.timing.longest_delay = kLongest;
  constexpr size_t n = std::size(rows);
  for (size_t r = 0; r < n; ++r) {
    const fs::path folder = root / ("R" + std::to_string(r));
    fs::create_directories(folder / fs::path(rows[r].busy).parent_path());
    source("r" + std::to_string(r), folder);
  }
  start(opt);
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") == static_cast<int64_t>(n); }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::optional<Clock::time_point> dropped_at[n];
  std::optional<Clock::time_point> queued_at[n];
  auto settled = [&] {
    // Past the longest delay and the quiet period, a row still to be scanned
    // never will be; the rows to be scanned are waited for longer still.
    if (Clock::now() - began < kLongest + kQuiet + 1s) return false;
    for (size_t r = 0; r < n; ++r)
      if (rows[r].scan != Scan::Never && !queued_at[r]) return Clock::now() - began > 2 * kLongest + kQuiet;
    return true;
  };
  for (int i = 0; !settled(); ++i) {
    for (size_t r = 0; r < n; ++r) {
      const fs::path folder = root / ("R" + std::to_string(r));
      if (rows[r].dropped && !dropped_at[r] && Clock::now() - began >= 1s) {
        dropped_at[r] = Clock::now();
        write_text(folder / rows[r].dropped, "x");
      }
      write_text(folder / rows[r].busy, std::string(static_cast<size_t>(i % 50 + 1) * 100, 'x'));
    }
    std::this_thread::sleep_for(300ms);
    for (size_t r = 0; r < n; ++r)
      if (!queued_at[r] && batches("msg.batch.changed", ("r" + std::to_string(r)).c_str()) > 0) queued_at[r] = Clock::now();
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (size_t r = 0; r < n; ++r) {
    const auto& row = rows[r];
    SCOPED_TRACE(row.what);
    switch (row.scan) {
      case Scan::AtTheLongestDelay:
        ASSERT_TRUE(queued_at[r].has_value()) << "no scan while the folder kept changing";
        // Its first change came after `began`.
        EXPECT_GE(*queued_at[r] - began, kLongest) << ms(*queued_at[r] - began) << " ms";
        break;
      case Scan::OnceQuiet:
        ASSERT_TRUE(dropped_at[r].has_value());
        ASSERT_TRUE(queued_at[r].has_value()) << "no scan for the new document";
        EXPECT_GE(*queued_at[r] - *dropped_at[r], kQuiet) << ms(*queued_at[r] - *dropped_at[r]) << " ms";
        EXPECT_LT(*queued_at[r] - *dropped_at[r], kLongest) << "the busy log held the scan back";
        break;
      case Scan::Never:
        EXPECT_FALSE(queued_at[r].has_value())
            << "a scan after " << ms(*queued_at[r] - began) << " ms for changes no scan takes in";
        break;
    }
  }
}

TEST_F(FolderWatcherTest, APathTheRulesLeaveOutStartsNoScanHoweverOftenItIsWritten) {
  const struct {
    const char* what;
    const char* written;  // again and again, below the source
    int64_t scans;
  } rows[] = {
      {"an application's log", "app.log", 0},
      {"a build writing into a developer folder", "node_modules/pkg/index.js", 0},
      {"a hidden file", ".notes.txt", 0},
      {"a document", "notes.txt", 1},
  };
  const int n = static_cast<int>(std::size(rows));
  for (int r = 0; r < n; ++r) {
    const fs::path folder = root / ("R" + std::to_string(r));
    fs::create_directories(folder / fs::path(rows[r].written).parent_path());
    source("r" + std::to_string(r), folder);
  }
  fs::create_directories(root / "Z");
  source("z", root / "Z");
  start(turn_by_turn());
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") == n + 1; }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE(rows[r].what);
    const fs::path file = root / ("R" + std::to_string(r)) / rows[r].written;
    for (int i = 0; i < 5; ++i) {
      std::ofstream out(file, std::ios::app);
      out << "line " << i << "\n";
    }
    sync(root / "Z");
    EXPECT_EQ(batches("msg.batch.changed", ("r" + std::to_string(r)).c_str()), rows[r].scans);
  }
}

TEST_F(FolderWatcherTest, AChangeBringsAScanAfterTheRunningOneOnlyWhenThatOneHasReadItsFolder) {
  fs::create_directories(root / "A" / "Read");
  fs::create_directories(root / "A" / "Unread");
  fs::create_directories(root / "Z");
  source("a", root / "A");
  source("z", root / "Z");
  start(turn_by_turn());
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") == 2; }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  ScanReads& reads = core->sources.get().scan_reads;
  enum class Scan { Running, EndsUnwalked, Walked };
  const struct {
    const char* what;
    Scan scan;           // what the scan of "a" does before the change
    const char* change;  // none: no change
    int64_t scans;       // scans of "a" queued since the previous row
  } rows[] = {
      {"a folder the running scan is still to list", Scan::Running, "Unread/new.txt", 0},
      {"a folder the running scan has listed", Scan::Running, "Read/new.txt", 1},
      {"the scan ends before its walk did: what was left to it is owed", Scan::EndsUnwalked, nullptr, 1},
      {"a folder not listed before the walk ended", Scan::Walked, "Unread/late.txt", 1},
  };
  reads.begin("a");
  reads.reading("a", (root / "A").string());
  reads.reading("a", (root / "A" / "Read").string());
  int64_t before = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.scan == Scan::EndsUnwalked) reads.end("a");
    if (row.scan == Scan::Walked) {
      reads.begin("a");
      reads.walked("a");
    }
    if (row.change) write_text(root / "A" / row.change, "x");
    sync(root / "Z");
    const int64_t now = batches("msg.batch.changed", "a");
    EXPECT_EQ(now - before, row.scans);
    before = now;
    exec(db(), "UPDATE job SET status='done'");
  }
  reads.end("a");
}

TEST_F(FolderWatcherTest, NewFoldersAreWatchedWithOneMountTableReadAndOneDriveLookABatch) {
  auto made = make_inotify_watcher();
  ASSERT_TRUE(made.has_value()) << made.error().text;
  FsWatcher& w = **made;
  const fs::path top = root / "A";
  ASSERT_TRUE(w.watch(top.string()).has_value());
  const size_t watches = w.watch_count();
  const FsWatcherCosts before = w.costs();
  constexpr int kFolders = 2000;
  for (int i = 0; i < kFolders; ++i) fs::create_directory(top / ("d" + std::to_string(i)));
  // Every event is queued before the watcher reads: one batch.
  std::vector<FsChange> changes = w.wait_changes(30s, -1);
  size_t paths = 0;
  for (const auto& c : changes) paths += c.paths.size();
  EXPECT_EQ(paths, static_cast<size_t>(kFolders));
  EXPECT_EQ(w.watch_count(), watches + kFolders);
  const FsWatcherCosts after = w.costs();
  EXPECT_EQ(after.mount_table_reads - before.mount_table_reads, 1u);
  EXPECT_EQ(after.drive_looks - before.drive_looks, 1u);
  // And each is watched: a file made in the last one is seen.
  const fs::path in_last = top / ("d" + std::to_string(kFolders - 1)) / "x.pdf";
  write_text(in_last, "x");
  changes = w.wait_changes(30s, -1);
  bool seen = false;
  for (const auto& c : changes) seen = seen || std::ranges::find(c.paths, in_last.string()) != c.paths.end();
  EXPECT_TRUE(seen);
}

// Turn by turn, with a sentinel source: once a turn has taken the sentinel,
// what every earlier change started is known, with no wait on a clock.
TEST_F(FolderWatcherTest, ChangesGoToTheInnerSourceAndIgnoredPlacesStartNothing) {
  fs::create_directories(root / "Z");
  source("a", root / "A");
  source("inner", root / "A" / "Inner");
  source("z", root / "Z");
  start(turn_by_turn());
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") == 3; }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  write_text(root / "A" / "~$x.docx", "x");
  write_text(core->data_dir / "library.db-wal", "x");
  fs::create_directories(root / "A" / ".cache");
  write_text(root / "A" / ".cache" / "y.pdf", "x");
  sync(root / "Z");
  EXPECT_EQ(batches("msg.batch.changed", "a"), 0);
  EXPECT_EQ(batches("msg.batch.changed", "inner"), 0);
  // A folder made after watching began is watched too: its watch is added
  // once the turn that took the folder has read its batch.
  fs::create_directories(root / "A" / "Inner" / "new");
  sync(root / "Z");
  exec(db(), "UPDATE job SET status='done'");
  const int64_t inner_before = batches("msg.batch.changed", "inner");
  const fs::path late = root / "A" / "Inner" / "new" / "b.pdf";
  write_text(late, "x");
  sync(root / "Z");
  {
    std::lock_guard lk(turns_mu);
    EXPECT_NE(std::ranges::find(taken, late.string()), taken.end()) << "the new folder is not watched";
  }
  EXPECT_EQ(batches("msg.batch.changed", "inner") - inner_before, 1);
  EXPECT_EQ(batches("msg.batch.changed", "a"), 0);
}

TEST_F(FolderWatcherTest, AnEditInAFolderMovedToAnotherSourceGoesToThatSource) {
  fs::create_directories(root / "B");
  fs::create_directories(root / "A" / "Moving" / "Deep");
  source("a", root / "A");
  source("b", root / "B");
  start();
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.autoStart") == 2; }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  fs::rename(root / "A" / "Moving", root / "B" / "Moving");
  // The move itself changes both sources.
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.changed", "a") == 1 && batches("msg.batch.changed", "b") == 1; },
                         60s));
  exec(db(), "UPDATE job SET status='done'");
  write_text(root / "B" / "Moving" / "Deep" / "edit.pdf", "x");
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.changed") > 2; }, 60s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(batches("msg.batch.changed", "b"), 2);
  EXPECT_EQ(batches("msg.batch.changed", "a"), 1);
}

TEST_F(FolderWatcherTest, WatchingOffReleasesEveryWatch) {
  const size_t before = inotify_watches_held();
  source("a", root / "A");
  start();
  settle_start();
  EXPECT_GT(inotify_watches_held(), before);
  ASSERT_TRUE(call("settings.set_watch", R"({"on":false})").has_value());
  // The pass the switch asks for lets go of them at once.
  EXPECT_TRUE(eventually([&] { return inotify_watches_held() == before; }, 60s)) << inotify_watches_held() << " vs " << before;
  write_text(root / "A" / "late.pdf", "x");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(batches("msg.batch.changed"), 0);
}

TEST_F(FolderWatcherTest, AnAddedSourceIsConfirmedWithoutASecondScan) {
  start();
  std::this_thread::sleep_for(100ms);
  Candidate c;
  c.label = "Inner";
  c.path = (root / "A" / "Inner").string();
  const auto asked = std::chrono::steady_clock::now();
  auto r = add_source(*core, c);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_TRUE(*r);
  // Answered, not timed out: a call that waited its answer out took all of
  // kWatchAnswerWait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kWatchAnswerWait);
  std::this_thread::sleep_for(3500ms);                      // past the next pass
  EXPECT_EQ(batches("msg.batch.scan"), 1);
  EXPECT_EQ(batches("msg.batch.autoStart"), 0);
}

// Refuses every watch as the kernel does when the user's watch limit is used up.
class FullWatcher final : public FsWatcher {
 public:
  std::expected<std::vector<std::string>, WatchFailure> watch(const std::string&) override {
    return std::unexpected(WatchFailure{ENOSPC, os_error_text(ENOSPC)});
  }
  std::expected<std::vector<std::string>, WatchFailure> watch_part(const std::string&, const std::string&) override {
    return std::unexpected(WatchFailure{ENOSPC, os_error_text(ENOSPC)});
  }
  void unwatch(const std::string&) override {}
  std::vector<FsChange> wait_changes(std::optional<std::chrono::milliseconds> wait, int wake_fd) override {
    struct pollfd p{wake_fd, POLLIN, 0};
    (void)::poll(&p, 1, wait ? static_cast<int>(wait->count()) : -1);
    return {};
  }
  size_t watch_count() const override { return 0; }
};

TEST_F(FolderWatcherTest, AWatchLimitIsReportedOnceAndMadeUpForByScans) {
  source("a", root / "A");
  FolderWatcherOptions opt;
  opt.timing.retry = 1s;
  opt.make_watcher = [] { return std::expected<std::unique_ptr<FsWatcher>, WatchFailure>(std::make_unique<FullWatcher>()); };
  start(opt);
  // The first refusal, then two retries (each with its own change scan).
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.changed") >= 1; }, 60s));
  exec(db(), "UPDATE job SET status='done'");
  ASSERT_TRUE(eventually([&] { return batches("msg.batch.changed") >= 2; }, 60s));
  stop();
  size_t lines = 0;
  for (const auto& e : logs())
    if (e.msg.find("fs.inotify.max_user_watches") != std::string::npos && e.msg.starts_with("没能自动监听")) ++lines;
  EXPECT_GE(lines, 2u);
  size_t limit_notices = 0;
  for (const auto& n : notices)
    if (n.key.value_or("") == "msg.watch.limit") ++limit_notices;
  EXPECT_EQ(limit_notices, 1u);
  EXPECT_EQ(batches("msg.batch.autoStart"), 0);
}

}  // namespace
}  // namespace qv
