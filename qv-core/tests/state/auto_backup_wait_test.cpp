// The automatic backup waits while the library is at work and copies once the
// work is quiet, with a bound on the wait; driven by a clock whose every sleep
// moves time on and lets the test change the job queue of a real library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qv-base/clock.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/backup_wait.h"
#include "qv-core/state/broadcaster.h"
#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

using std::chrono::milliseconds;

class SteppedClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t_; }
  void sleep(milliseconds d) override {
    t_ += d;
    if (on_sleep) on_sleep(elapsed_s());
  }
  int64_t elapsed_s() const { return std::chrono::duration_cast<std::chrono::seconds>(t_ - start_).count(); }
  std::function<void(int64_t)> on_sleep;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point t_{start_};
};

class AutoBackupWaitTest : public SnapshotTest {
 protected:
  void job(const std::string& id, const std::string& kind, const std::string& status, int64_t next_at) {
    exec(db(),
         "INSERT INTO job(id,workspace_id,batch,kind,status,next_at,created_at,updated_at)"
         " VALUES(?1,'ws_personal','b-wait',?2,?3,?4,1,1)",
         {id, kind, status, next_at});
  }
  void set_status(const std::string& id, const std::string& status) {
    exec(db(), "UPDATE job SET status=?2 WHERE id=?1", {id, status});
  }
};

TEST_F(AutoBackupWaitTest, TheCopyWaitsWhileWorkIsDueAndStartsOnceItIsQuiet) {
  const int64_t later = now_ms() + 24 * 3600 * 1000ll;
  const int64_t max_s = kBackupWorkWaitMax.count();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Fake seconds at which the work goes quiet (or never: -1).
    int64_t quiet_at;
    std::function<void()> quieten;
    bool paused;
    std::vector<int64_t> copies;  // fake seconds of the copies, up to the run's end
    int64_t run_s;
  };
  const Case cases[] = {
      {"nothing queued: at two minutes", [] {}, -1, [] {}, false, {120}, 200},
      {"a queued job: once it is done",
       [&] { job("j1", "parse", "queued", 0); }, 600, [&] { set_status("j1", "done"); }, false, {600}, 700},
      {"a scan running: once it is done",
       [&] { job("j1", "scan", "running", 0); }, 1000, [&] { set_status("j1", "done"); }, false, {1020}, 1100},
      {"a job put back for later: not work now",
       [&] { job("j1", "parse", "queued", later); }, -1, [] {}, false, {120}, 200},
      {"paused work: at two minutes", [&] { job("j1", "parse", "queued", 0); }, -1, [] {}, true, {120}, 200},
      {"never quiet: once the wait's bound has passed",
       [&] { job("j1", "parse", "running", 0); }, -1, [] {}, false, {120 + max_s}, 120 + max_s + 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db(), "DELETE FROM job");
    c.arrange();
    core->paused.store(c.paused);
    core->stop.store(false);
    std::vector<int64_t> copies;
    SteppedClock clock;
    bool quietened = false;
    clock.on_sleep = [&](int64_t t) {
      if (c.quiet_at >= 0 && t >= c.quiet_at && !quietened) {
        quietened = true;
        c.quieten();
      }
      if (t >= c.run_s) core->stop.store(true);
    };
    run_auto_backup(*core, clock, [&](const std::filesystem::path&, bool) {
      copies.push_back(clock.elapsed_s());
      return BackupOutcome(BackupSkipped{});
    });
    EXPECT_EQ(copies, c.copies);
  }
  core->paused.store(false);
}

// A due backup waits only while the work goes on: once a backup has been made
// within the day, work going on holds nothing (the attempt is skipped at once).
TEST_F(AutoBackupWaitTest, ABackupNotDueDoesNotWait) {
  std::filesystem::create_directories(dir.path() / "backup");
  write_bytes(dir.path() / "backup" / "library-20000101-000000.db", "recent");
  job("j1", "parse", "running", 0);
  std::vector<int64_t> attempts;
  SteppedClock clock;
  clock.on_sleep = [&](int64_t t) {
    if (t >= 200) core->stop.store(true);
  };
  run_auto_backup(*core, clock, [&](const std::filesystem::path&, bool) {
    attempts.push_back(clock.elapsed_s());
    return BackupOutcome(BackupSkipped{});
  });
  EXPECT_EQ(attempts, (std::vector<int64_t>{120}));
}

// The wait's bound holds across starts: a library at work whenever it is open
// (each session shorter than the bound) still gets its backup once it has
// been due longer than the bound, counted from the newest backup's time. The
// wall clock is moved by moving that time back as the run's time goes on. The
// log says once that a due backup waits.
TEST_F(AutoBackupWaitTest, ABackupDueLongerThanTheBoundAcrossStartsCopiesAtItsFirstLook) {
  const int64_t bound_s = kBackupWorkWaitMax.count();
  const int64_t day_s = kBackupMinAgeSeconds;
  struct Case {
    const char* name;
    int64_t due_for_s;  // how long the backup had been due when this run began
    std::vector<int64_t> copies;
    int64_t run_s;
  };
  const Case cases[] = {
      {"due longer than the bound: at the first look", bound_s + 60, {120}, 600},
      {"due an hour: once the bound is reached", 3600, {bound_s - 3600}, bound_s},
      {"due a moment: once the bound is reached", 0, {bound_s}, bound_s + 60},
  };
  const std::filesystem::path backup = dir.path() / "backup" / "library-20000101-000000.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db(), "DELETE FROM job");
    job("j1", "parse", "running", 0);
    core->stop.store(false);
    std::filesystem::create_directories(backup.parent_path());
    write_bytes(backup, "older");
    const auto newest_at = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(day_s + c.due_for_s);
    std::filesystem::last_write_time(backup, newest_at);
    const size_t logged_before = core->log.entries().size();
    std::vector<int64_t> copies;
    SteppedClock clock;
    int64_t moved_s = 0;
    clock.on_sleep = [&](int64_t t) {
      // The wall clock moves with the run's: the newest backup grows older.
      if (t != moved_s) {
        moved_s = t;
        std::filesystem::last_write_time(backup, newest_at - std::chrono::seconds(t));
      }
      if (t >= c.run_s) core->stop.store(true);
    };
    run_auto_backup(*core, clock, [&](const std::filesystem::path&, bool) {
      copies.push_back(clock.elapsed_s());
      core->stop.store(true);  // the first copy is the one looked at
      return BackupOutcome(BackupSkipped{});
    });
    // Within the look that found it due (every 30 s).
    ASSERT_EQ(copies.size(), c.copies.size());
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_NEAR(copies[i], c.copies[i], kBackupWorkLook.count());
    int waits = 0;
    const auto entries = core->log.entries();
    for (size_t i = logged_before; i < entries.size(); ++i)
      waits += entries[i].msg.find("自动备份到期了") != std::string::npos ||
               entries[i].msg.find("automatic backup is due") != std::string::npos;
    EXPECT_EQ(waits, c.copies[0] == 120 ? 0 : 1);
  }
  std::filesystem::remove(backup);
}

}  // namespace
}  // namespace qv::testing
