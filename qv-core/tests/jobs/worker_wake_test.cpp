// What wakes whom at rest: each idle thread's sleeper is rung only by what it
// waits for. A change the page shows (a drive's free space moving) wakes no
// worker, and with no page nothing at all; a write to the job queue wakes the
// workers as it commits, whichever code wrote it; a page's sink installed
// wakes the resting broadcaster. An idle worker takes a job queued at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/state/events.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

class WorkerWakeTest : public JobsTest {};

TEST_F(WorkerWakeTest, EachIdleThreadIsWokenOnlyByWhatItWaitsFor) {
  // The sleepers of the threads at rest, as they sleep: a worker, the
  // broadcaster while no page listens and while one does, the availability monitor.
  StopFlag::Sleeper worker(core->stop, kWorkerWakes);
  StopFlag::Sleeper broadcaster_alone(core->stop, kWakeOnListener);
  StopFlag::Sleeper broadcaster_heard(core->stop, kWakeOnChange);
  StopFlag::Sleeper monitor(core->stop, kWakeOnDriveQuestion);
  const std::string src = add_source(dir.path() / "d");
  const std::string other = add_source(dir.path() / "e");
  const std::string running = queue_job("reindex");
  exec(db(), "UPDATE job SET status='running' WHERE id=?1", {running});
  struct Case {
    const char* what;
    std::function<void()> act;
    uint64_t worker, alone, heard, monitor;
  };
  const std::vector<Case> cases = {
      {"the state marked changed (a drive's free space moved)", [&] { mark_state_changed(*core); }, 0, 0, 1, 0},
      {"a setting written", [&] { exec(db(), "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','t.wake','1')"); }, 0, 0, 0, 0},
      {"a scan queued", [&] {
         LibraryLock lk(*core);
         ASSERT_TRUE(enqueue_scan(lk.db(), src, new_keyed_text("msg.test", "测试")).has_value());
       }, 1, 0, 0, 0},
      {"a job queued in a transaction that is rolled back", [&] {
         LibraryLock lk(*core);
         exec(lk.db(), "BEGIN");
         ASSERT_TRUE(enqueue_scan(lk.db(), other, new_keyed_text("msg.test", "测试")).has_value());
         exec(lk.db(), "ROLLBACK");
       }, 0, 0, 0, 0},
      {"a claimed job put back for later (the library was busy)", [&] {
         ClaimedJob job{running, "reindex", std::nullopt, std::nullopt, std::nullopt, 1};
         ASSERT_TRUE(put_back_for_busy_library(*core, job).has_value());
       }, 1, 0, 1, 0},
      {"a page's sink installed", [&] { set_state_sink(core, [](const GuiSnapshot&) {}); }, 0, 1, 1, 0},
      {"the page's sink taken out", [&] { set_state_sink(core, {}); }, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t w = worker.woken(), a = broadcaster_alone.woken(), h = broadcaster_heard.woken(),
                   m = monitor.woken();
    c.act();
    EXPECT_EQ(worker.woken() - w, c.worker);
    EXPECT_EQ(broadcaster_alone.woken() - a, c.alone);
    EXPECT_EQ(broadcaster_heard.woken() - h, c.heard);
    EXPECT_EQ(monitor.woken() - m, c.monitor);
  }
}

// A worker asleep with nothing to do takes a job queued by any code that
// writes the queue, at once: the bell rings on the commit, not on a turn.
TEST_F(WorkerWakeTest, AnIdleWorkerTakesAQueuedJobWhenTheQueueIsWritten) {
  std::mutex mu;
  std::condition_variable cv;
  std::string ran;
  services->jobs.run_step = [&](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
    {
      LibraryLock lk(*core);
      (void)mark_job_done(lk.db(), job.id, clock);
    }
    std::lock_guard lk(mu);
    ran = job.id;
    cv.notify_all();
    return {};
  };
  // The worker's mail pass and its look for due jobs come first; it is asleep
  // (or about to be) once the queue has been looked at and found empty.
  StopFlag::Sleeper watch(core->stop, kWorkerWakes);
  std::thread worker([c = core] { run_next_job(c); });
  const std::string id = queue_job("reindex");
  {
    std::unique_lock lk(mu);
    // Far past any turn a worker might take on its own (its mail pass is two
    // minutes away); only the bell brings it this soon.
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return ran == id; })) << "the queued job was not taken";
  }
  core->stop.store(true);
  worker.join();
  EXPECT_GE(watch.woken(), 1u);
}

}  // namespace
}  // namespace qv::testing
