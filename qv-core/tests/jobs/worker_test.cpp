// The worker: a failing or throwing step never ends it, failures are recorded
// on the job and the file, shutdown puts engine work back, the pause holds
// claims, and jobs claimed ahead go back to the queue at pause and stop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public JobsTest {
 protected:
  // A step that throws for the first job and succeeds (marking done) for the rest.
  void throwing_first_step() {
    services->jobs.run_step = [this](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
      if (++steps == 1) throw std::runtime_error("step blew up");
      LibraryLock lk(*core);
      (void)mark_job_done(lk.db(), job.id, clock);
      return {};
    };
  }
  std::atomic<int> steps{0};
};

TEST_F(WorkerTest, AThrowingStepFailsItsJobAndTheWorkerThreadRunsTheNext) {
  throwing_first_step();
  const std::string first = queue_job("reindex", std::nullopt, std::nullopt, 1);
  const std::string second = queue_job("reindex", std::nullopt, std::nullopt, 2);
  std::thread worker([c = core] { run_next_job(c); });
  for (int i = 0; i < 200 && job_status(second) != "done"; ++i) std::this_thread::sleep_for(10ms);
  core->stop.store(true);
  worker.join();
  EXPECT_EQ(job_status(first), "failed");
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
  const std::vector<Case> cases = {{"ocr", "n", "failed"}, {"ocr", "k", "keyword"}, {"scan", nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + (c.file ? c.file : "-"));
    ClaimedJob job{queue_job(c.kind, c.file ? std::optional<std::string>(c.file) : std::nullopt), c.kind,
                   c.file ? std::optional<std::string>(c.file) : std::nullopt, std::nullopt, std::nullopt, 1};
    handle_step_failure(*core, job, api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    EXPECT_EQ(job_status(job.id), "failed");
    if (c.file) {
      EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id=?1", {std::string(c.file)}), c.file_state_after);
    }
  }
  EXPECT_EQ(scalar_text(db(), "SELECT err_code FROM file WHERE id='n'"), "E_CANCELLED");
  // The log line names the file for a file job, nothing for a scan.
  const auto entries = core->log.entries();
  EXPECT_EQ(entries.front().msg.rfind("/d/n.png：识别图片文字出错：", 0), 0u);
  EXPECT_EQ(entries.back().msg, "扫描出错：软件正在关闭");
}

TEST_F(WorkerTest, EngineWorkEndedByShutdownGoesBackToTheQueue) {
  const std::string fresh = queue_job("embed", "f1");
  const std::string again = queue_job("embed", "f2");
  exec(db(), "UPDATE job SET attempts=3 WHERE id=?1", {again});
  core->stop.store(true);
  for (const auto& [id, attempts] : {std::pair{fresh, 0}, {again, 3}}) {
    ClaimedJob job{id, "embed", std::nullopt, std::nullopt, std::nullopt, attempts};
    handle_step_failure(*core, job, api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    EXPECT_EQ(job_status(id), "queued");
  }
  EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {fresh}), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {again}), 2);
  EXPECT_EQ(log_codes(), (std::vector<std::string>{"info:", "info:"}));
}

TEST_F(WorkerTest, AJobOfUnknownKindFailsInsteadOfStayingRunning) {
  const std::string j = queue_job("mystery");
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
  core->paused.store(true);
  std::thread worker([c = core] { run_next_job(c); });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(job_status(j), "queued");
  core->paused.store(false);
  for (int i = 0; i < 200 && job_status(j) != "done"; ++i) std::this_thread::sleep_for(10ms);
  core->stop.store(true);
  worker.join();
  EXPECT_EQ(job_status(j), "done");
}

// A worker claims a few jobs at once, in claim order, and starts their parses
// (the files read "parsing"); jobs it claimed but has not run go back to the
// queue as if never claimed, their files to "queued", when the worker is
// paused and when it stops.
TEST_F(WorkerTest, JobsClaimedAheadGoBackToTheQueueAtPauseAndAtStop) {
  const std::string src = add_source(dir.path() / "d");
  std::vector<std::string> jobs, files;
  for (int i = 0; i < 5; ++i) {
    const std::string f = "f" + std::to_string(i);
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,'txt',0,0,'queued',1,1)",
         {f, src, (dir.path() / "d" / (f + ".txt")).string(), f + ".txt"});
    files.push_back(f);
    jobs.push_back(queue_job("parse", f, std::nullopt, i + 1));
  }
  std::mutex mu;
  std::condition_variable cv;
  int steps_in = 0;
  bool release = false;
  services->jobs.run_step = [&](const std::shared_ptr<CoreState>&, const ClaimedJob& job) -> Answer<void> {
    {
      std::unique_lock lock(mu);
      ++steps_in;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
      release = false;
    }
    LibraryLock lk(*core);
    (void)mark_job_done(lk.db(), job.id, clock);
    return {};
  };
  auto wait_in_step = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return steps_in >= n; });
  };
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  auto attempts = [&](const std::string& j) { return scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {j}); };
  auto state_of = [&](const std::string& f) {
    return scalar_text(db(), "SELECT state FROM file WHERE id=?1", {f}).value_or("<none>");
  };

  std::thread worker([c = core] { run_next_job(c); });
  ASSERT_TRUE(wait_in_step(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(job_status(jobs[i]), "running") << i;
    EXPECT_EQ(state_of(files[i]), "parsing") << i;
  }
  EXPECT_EQ(job_status(jobs[3]), "queued");
  EXPECT_EQ(state_of(files[3]), "queued");

  core->paused.store(true);
  let_go();
  for (int i = 0; i < 300 && job_status(jobs[2]) != "queued"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(job_status(jobs[0]), "done");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(job_status(jobs[i]), "queued") << i;
    EXPECT_EQ(attempts(jobs[i]), 0) << i;
    EXPECT_EQ(state_of(files[i]), "queued") << i;
  }

  core->paused.store(false);
  ASSERT_TRUE(wait_in_step(2));
  core->stop.store(true);
  let_go();
  worker.join();
  EXPECT_EQ(job_status(jobs[1]), "done");
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(job_status(jobs[i]), "queued") << i;
    EXPECT_EQ(attempts(jobs[i]), 0) << i;
    EXPECT_EQ(state_of(files[i]), "queued") << i;
  }
}

}  // namespace
}  // namespace qv::testing
