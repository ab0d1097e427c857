// The automatic backup waits while the library is at work and copies once the
// work is quiet, with a bound on the wait; driven by a clock whose every sleep
// moves time on and lets the test change the job queue of a real library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qv-base/clock.h"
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

}  // namespace
}  // namespace qv::testing
