// The worker: a failing or throwing step never ends it, failures are recorded
// on the job and the file, shutdown puts engine work back, the pause holds
// claims, and a job claimed is one being run.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Tests replace the step hook and then either run the worker on its own thread or call the failure
// handling directly. Threads that run run_next_job go on until core->stop is set, so each test
// sets it before joining.
class WorkerTest : public JobsTest {
 protected:
  // A step that throws for the first job and succeeds (marking done) for the rest.
  void throwing_first_step() {
    // Runs on the worker's thread, so it takes the library lock for its write. The step marks its
    // own job done, and the waiting test looks for that status.
    services->jobs.run_step = [this](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
      if (++steps == 1) throw std::runtime_error("step blew up");
      LibraryLock lk(*core);
      (void)mark_job_done(lk.db(), job.id, clock);
      return {};
    };
  }
  // Counts the steps begun; the first call sees 1 and throws.
  std::atomic<int> steps{0};
};

TEST_F(WorkerTest, AThrowingStepFailsItsJobAndTheWorkerThreadRunsTheNext) {
  throwing_first_step();
  // The smaller last argument is claimed first, so the throw falls on `first` and `second` shows
  // that the thread survived it.
  const std::string first = queue_job("reindex", std::nullopt, std::nullopt, 1);
  const std::string second = queue_job("reindex", std::nullopt, std::nullopt, 2);
  std::thread worker([c = core] { run_next_job(c); });
  // Polls for at most 6000 × 10 ms = 60 s, so a dead worker ends in failed checks below and not in
  // a hang.
  for (int i = 0; i < 6000 && job_status(second) != "done"; ++i) std::this_thread::sleep_for(10ms);
  core->stop.store(true);
  worker.join();
  EXPECT_EQ(job_status(first), "failed");
  // The exception's what() text becomes the job's error, and the log gives it the code E_INTERNAL.
  EXPECT_EQ(scalar_text(db(), "SELECT error FROM job WHERE id=?1", {first}), "step blew up");
  EXPECT_EQ(job_status(second), "done");
  EXPECT_EQ(log_codes().front(), "error:E_INTERNAL");
}

TEST_F(WorkerTest, FailuresAreRecordedOnTheJobAndOnAFileStillInItsStep) {
  const std::string src = add_source(dir.path() / "d");
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
       "('n','ws_personal',?1,'/d/n.png','n.png','png',0,0,'needs_ocr',1,1),"
       "('k','ws_personal',?1,'/d/k.png','k.png','png',0,0,'keyword',1,1)",
       {src});
  struct Case {
    const char* kind;
    const char* file;
    const char* file_state_after;
  };
  // "n" is still waiting for OCR, so the failure is its own. "k" has already moved on to "keyword"
  // and keeps that state though its job fails, and a scan has no file to touch.
  const std::vector<Case> cases = {{"ocr", "n", "failed"}, {"ocr", "k", "keyword"}, {"scan", nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + (c.file ? c.file : "-"));
    ClaimedJob job{queue_job(c.kind, c.file ? std::optional<std::string>(c.file) : std::nullopt), c.kind,
                   c.file ? std::optional<std::string>(c.file) : std::nullopt, std::nullopt, std::nullopt, 1};
    // The stop flag is not set here, so even E_CANCELLED is recorded as an ordinary failure. With
    // the flag set, the same error puts engine work back in the queue.
    handle_step_failure(*core, job, api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    EXPECT_EQ(job_status(job.id), "failed");
    if (c.file) {
      EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id=?1", {std::string(c.file)}), c.file_state_after);
    }
  }
  EXPECT_EQ(scalar_text(db(), "SELECT err_code FROM file WHERE id='n'"), "E_CANCELLED");
  // The log line names the file for a file job, nothing for a scan.
  const auto entries = core->log.entries();
  // rfind with position 0 compares only at the start, so it asks whether the line begins with the
  // path and the step's name.
  EXPECT_EQ(entries.front().msg.rfind("/d/n.png：识别图片文字出错：", 0), 0u);
  EXPECT_EQ(entries.back().msg, "扫描出错：软件正在关闭");
}

TEST_F(WorkerTest, EngineWorkEndedByShutdownGoesBackToTheQueue) {
  const std::string fresh = queue_job("embed", "f1");
  const std::string again = queue_job("embed", "f2");
  exec(db(), "UPDATE job SET attempts=3 WHERE id=?1", {again});
  // Claimed, as every job whose step ends is: only a running job is put back.
  exec(db(), "UPDATE job SET status='running'");
  // Must be set before the failures are handled: it is what tells a shutdown from a plain failure
  // with the same error.
  core->stop.store(true);
  // Going back gives the attempt back, but never below zero: 3 becomes 2 and 0 stays 0. Otherwise
  // every shutdown would use up one of the job's tries.
  for (const auto& [id, attempts] : {std::pair{fresh, 0}, {again, 3}}) {
    ClaimedJob job{id, "embed", std::nullopt, std::nullopt, std::nullopt, attempts};
    handle_step_failure(*core, job, api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    EXPECT_EQ(job_status(id), "queued");
  }
  EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {fresh}), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {again}), 2);
  // Each return to the queue is logged as information without an error code.
  EXPECT_EQ(log_codes(), (std::vector<std::string>{"info:", "info:"}));
}

TEST_F(WorkerTest, AJobOfUnknownKindFailsInsteadOfStayingRunning) {
  const std::string j = queue_job("mystery");
  // True means that a job was taken, not that it succeeded; this one was taken and failed.
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(j), "failed");
  EXPECT_EQ(log_codes().back(), "error:E_INTERNAL");
}

TEST_F(WorkerTest, APausedWorkerClaimsNothingUntilResumed) {
  const std::string j = queue_job("reindex");
  services->jobs.run_step = [this](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
    LibraryLock lk(*core);
    (void)mark_job_done(lk.db(), job.id, clock);
    return {};
  };
  // Set before the thread starts, so the worker cannot claim the job ahead of the pause.
  core->paused.store(true);
  std::thread worker([c = core] { run_next_job(c); });
  // A wait for something that must not happen: long enough for an unpaused worker to have claimed
  // the job.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(job_status(j), "queued");
  // Nothing else wakes the worker; it has to notice the cleared flag by itself.
  core->paused.store(false);
  for (int i = 0; i < 6000 && job_status(j) != "done"; ++i) std::this_thread::sleep_for(10ms);
  core->stop.store(true);
  worker.join();
  EXPECT_EQ(job_status(j), "done");
}

// A worker claims only the job it runs: while one file holds it, the jobs
// behind it stay queued with their files "queued", another worker takes them,
// and a cancel reaches every one of them.
TEST_F(WorkerTest, AJobWaitsBehindNoOtherJob) {
  const std::string src = add_source(dir.path() / "d");
  std::vector<std::string> jobs, files;
  for (int i = 0; i < 5; ++i) {
    const std::string f = "f" + std::to_string(i);
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,'txt',0,0,'queued',1,1)",
         {f, src, (dir.path() / "d" / (f + ".txt")).string(), f + ".txt"});
    files.push_back(f);
    // Each job is queued in turn, with i + 1 setting the order, so jobs[0] is the one claimed
    // first and held.
    jobs.push_back(queue_job("parse", f, std::nullopt, i + 1));
  }
  // The first job's step holds its worker until let go; the others finish at once.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by `mu`. slow_in tells the test that the first job is inside its step,
  // and release lets that step go on.
  bool slow_in = false, release = false;
  services->jobs.run_step = [&](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
    if (job.id == jobs[0]) {
      // The lock ends with this block, before the library lock is taken, so the step never holds
      // both.
      std::unique_lock lock(mu);
      slow_in = true;
      cv.notify_all();
      // The predicate covers a release that came before the wait as well as spurious wake-ups. The
      // 30 s limit lets the worker end even if the test never releases it.
      cv.wait_for(lock, 30s, [&] { return release; });
    }
    LibraryLock lk(*core);
    (void)mark_job_done(lk.db(), job.id, clock);
    return {};
  };
  auto state_of = [&](const std::string& f) {
    return scalar_text(db(), "SELECT state FROM file WHERE id=?1", {f}).value_or("<none>");
  };
  auto batch_of = [&](const std::string& j) {
    return scalar_text(db(), "SELECT batch FROM job WHERE id=?1", {j}).value_or("");
  };
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };

  struct Case {
    const char* name;
    bool second_worker;  // else the jobs behind are cancelled
  };
  for (const Case& c : {Case{"another worker takes the jobs behind", true}, Case{"a cancel reaches them", false}}) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < jobs.size(); ++i) {
      // The second round reuses the same rows, so the job and its file both go back to their
      // starting state, whatever the first round left.
      exec(db(), "UPDATE job SET status='queued', attempts=0 WHERE id=?1", {jobs[i]});
      exec(db(), "UPDATE file SET state='queued' WHERE id=?1", {files[i]});
    }
    // No worker is running at this point, so the flags can be reset without the lock. A stop left
    // over from the round before would end the new worker at once.
    slow_in = release = false;
    core->stop.store(false);
    std::thread first([c = core] { run_next_job(c); });
    {
      std::unique_lock lock(mu);
      // Only once the step has been entered is the claim certain, which makes the checks on the
      // jobs behind it meaningful.
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return slow_in; }));
    }
    EXPECT_EQ(job_status(jobs[0]), "running");
    for (size_t i = 1; i < jobs.size(); ++i) {
      EXPECT_EQ(job_status(jobs[i]), "queued") << i;
      EXPECT_EQ(state_of(files[i]), "queued") << i;
    }
    if (c.second_worker) {
      std::thread second([c = core] { run_next_job(c); });
      // The second worker takes the jobs in order, so the last one being done means the ones
      // before it were run too.
      for (int i = 0; i < 6000 && job_status(jobs.back()) != "done"; ++i) std::this_thread::sleep_for(10ms);
      for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(job_status(jobs[i]), "done") << i;
      // The first worker is still held in its step; it sees the stop only after let_go.
      core->stop.store(true);
      second.join();
    } else {
      for (size_t i = 1; i < jobs.size(); ++i) {
        auto n = cancel_batch_jobs(db(), batch_of(jobs[i]), clock);
        ASSERT_TRUE(n.has_value());
        // Every job has a batch of its own, so each cancel changes exactly 1 job, and its waiting
        // file is cancelled with it.
        EXPECT_EQ(*n, 1u) << i;
        EXPECT_EQ(job_status(jobs[i]), "cancelled") << i;
        EXPECT_EQ(state_of(files[i]), "cancelled") << i;
      }
      core->stop.store(true);
    }
    // Neither the second worker nor the cancels may have touched the job that is being run.
    EXPECT_EQ(job_status(jobs[0]), "running");
    // Comes after the stop, so the first worker finishes its job and ends, and before the join,
    // which would otherwise sit out the step's 30 s limit.
    let_go();
    first.join();
    EXPECT_EQ(job_status(jobs[0]), "done");
  }
}

}  // namespace
}  // namespace qv::testing
