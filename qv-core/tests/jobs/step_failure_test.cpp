// A step's failure is written with its file in one transaction, a full disk is
// told once as such each time it fills (and not oftener than once a minute), and the start's repair gives a file
// left waiting with no live parse job its job back.
#include <future>

#include "qv-core/core/start_steps.h"
#include "qv-core/jobs/disk_full_notice.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

class StepFailureTest : public JobsTest {
 protected:
  void add_file(const std::string& id, const std::string& state) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
         "(?1,'ws_personal',?2,?3,?4,'pdf',0,0,?5,1,1)",
         {id, source, "/d/" + id + ".pdf", id + ".pdf", state});
  }
  std::string file_state_of(const std::string& id) {
    return scalar_text(db(), "SELECT state FROM file WHERE id=?1", {id}).value_or("<null>");
  }
  std::string file_error_key(const std::string& id) {
    return scalar_text(db(), "SELECT error_key FROM file WHERE id=?1", {id}).value_or("<null>");
  }
  std::string source;
};

TEST_F(StepFailureTest, AFullDiskFailsTheJobWithItsWaitingFileAndIsToldOnceEachTimeItFills) {
  source = add_source(dir.path() / "d");
  // The data folder's free space as the workers measure it, moved by the test.
  uint64_t room = 1u << 20;
  services->jobs.data_room = [&room](const CoreState&) { return room; };
  // "morisawa" was still "queued": its claim's own write did not land.
  add_file("morisawa", "queued");
  add_file("gothic", "parsing");
  const ApiError full = api_error_no_key("E_DB", "database or disk is full");
  for (const char* file : {"morisawa", "gothic"}) {
    SCOPED_TRACE(file);
    ClaimedJob job{queue_job("parse", std::string(file)), "parse", std::string(file), std::nullopt, std::nullopt, 1};
    handle_step_failure(*core, job, full);
    EXPECT_EQ(job_status(job.id), "failed");
    EXPECT_EQ(file_state_of(file), "failed");
    EXPECT_EQ(file_error_key(file), "msg.fail.space");
  }
  ASSERT_EQ(notices.size(), 1u) << "a full disk is said once, not once a file";
  EXPECT_EQ(notices[0].key, std::optional<std::string>("msg.fail.space"));
  EXPECT_EQ(notices[0].kind, "warn");

  // What follows, step by step: a step that fails on the full disk, a small
  // file read and written (it still fits), a worker's look at the room.
  enum class Then { Fails, SmallWriteFits, Look };
  struct Step {
    const char* what;
    Then then;
    int64_t room_mb;   // free space from this step on
    int64_t after_s;   // seconds since the previous step
    size_t told;       // notices told so far
  };
  const Step steps[] = {
      {"the disk stays full: a small file still fits", Then::SmallWriteFits, 1, 1, 1},
      {"the disk stays full: the next step fails", Then::Fails, 1, 1, 1},
      {"a few megabytes come and go on their own", Then::Look, 9, 1, 1},
      {"and the disk is full again", Then::Fails, 1, 1, 1},
      {"room really came back", Then::Look, 200, 1, 1},
      {"a new fill within the minute is held", Then::Fails, 1, 1, 1},
      {"still held before its minute is up", Then::Look, 1, 30, 1},
      {"and told once it is", Then::Look, 1, 30, 2},
      {"not again while it stays full, however long", Then::Fails, 1, 120, 2},
      {"room came back once more", Then::SmallWriteFits, 300, 1, 2},
      {"a fill long after the last notice is told at once", Then::Fails, 2, 600, 3},
      {"room came back", Then::Look, 400, 1, 3},
      {"a fill within the minute", Then::Fails, 1, 1, 3},
      {"room back again before the held notice's time", Then::Look, 500, 1, 3},
      {"the fill it tells of still happened: told when its minute is up", Then::Look, 500, 120, 4},
      {"and not again", Then::Look, 500, 120, 4},
      {"a fill long after", Then::Fails, 1, 600, 5},
      {"exactly the margin freed", Then::Look, 17, 1, 5},
      {"a fill after exactly the margin was freed is a new one", Then::Fails, 1, 61, 6},
  };
  static_assert(kRoomCameBackMargin == 16ull << 20, "a row frees exactly the margin: 16 MB");
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    room = static_cast<uint64_t>(step.room_mb) << 20;
    clock += step.after_s * 1000;
    const std::string file = "step" + std::to_string(n++);
    switch (step.then) {
      case Then::Fails: {
        add_file(file, "parsing");
        ClaimedJob job{queue_job("parse", file), "parse", file, std::nullopt, std::nullopt, 1};
        handle_step_failure(*core, job, full);
        break;
      }
      case Then::SmallWriteFits: {
        const std::filesystem::path note = dir.path() / "d" / (file + ".txt");
        put(note, "a note that still fits");
        exec(db(),
             "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
             "(?1,'ws_personal',?2,?3,?4,'txt',0,0,'queued',1,1)",
             {file, source, note.string(), file + ".txt"});
        queue_job("parse", file);
        ASSERT_TRUE(run_one_job(core));
        ASSERT_EQ(file_state(note), "keyword");
        break;
      }
      case Then::Look: look_at_room_after_disk_full(*core); break;
    }
    EXPECT_EQ(notices.size(), step.told);
  }
  for (const auto& told : notices) EXPECT_EQ(told.key, std::optional<std::string>("msg.fail.space"));
}

TEST_F(StepFailureTest, TheStartRepairQueuesAgainTheParseJobOfAFileLeftWaitingWithoutOne) {
  source = add_source(dir.path() / "d");
  struct Case {
    const char* file;
    const char* file_state;
    std::vector<const char*> jobs;  // oldest first
    std::vector<const char*> after;
  };
  const std::vector<Case> cases = {
      {"lost-failure", "queued", {"failed"}, {"queued"}},
      {"lost-done", "queued", {"done"}, {"queued"}},
      {"only-the-latest", "queued", {"failed", "failed"}, {"failed", "queued"}},
      {"still-queued", "queued", {"failed", "queued"}, {"failed", "queued"}},
      {"cancelled", "queued", {"cancelled"}, {"cancelled"}},
      {"settled", "failed", {"failed"}, {"failed"}},
      {"indexed", "keyword", {"done"}, {"done"}},
  };
  // The first round has fewer waiting files than ended parse jobs; in the
  // second, many files wait with their parse job still queued (a start in the
  // middle of a large first indexing), so the repair starts from the jobs.
  for (const int busy : {0, 40}) {
    SCOPED_TRACE(busy);
    const std::string round = std::to_string(busy) + "-";
    for (int i = 0; i < busy; ++i) {
      const std::string file = round + "busy" + std::to_string(i);
      add_file(file, "queued");
      queue_job("parse", file);
    }
    std::vector<std::vector<std::string>> ids;
    for (const Case& c : cases) {
      const std::string file = round + c.file;
      add_file(file, c.file_state);
      std::vector<std::string> mine;
      int64_t t = 1;
      for (const char* status : c.jobs) {
        const std::string id = queue_job("parse", file);
        exec(db(), "UPDATE job SET status=?2, updated_at=?3 WHERE id=?1", {id, std::string(status), t++});
        mine.push_back(id);
      }
      ids.push_back(std::move(mine));
    }
    const int64_t active_before = scalar_int(db(), "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')");
    auto repaired = repair_interrupted_work(db(), false);
    ASSERT_TRUE(repaired.has_value());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].file);
      for (size_t j = 0; j < ids[i].size(); ++j) EXPECT_EQ(job_status(ids[i][j]), cases[i].after[j]) << "job " << j;
    }
    // Each queued again counts among the restored jobs.
    EXPECT_EQ(repaired->restored_jobs, active_before + 3);
  }
}

TEST_F(StepFailureTest, AStepWaitingForTheLibraryAtTheStopEndsRecordingNoFailureAndIsQueuedAtTheNextStart) {
  using namespace std::chrono_literals;
  source = add_source(dir.path() / "d");
  struct Case {
    const char* kind;
    const char* file_state;  // before the step and, untouched, after it
  };
  const Case cases[] = {{"parse", "queued"}, {"embed", "keyword"}, {"ocr", "needs_ocr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    core->stop.store(false);
    const std::string file = std::string("stop-") + c.kind;
    add_file(file, c.file_state);
    const std::string job_id = queue_job(c.kind, file);
    std::optional<ClaimedJob> job;
    {
      auto claimed = claim_next_job(db(), clock);
      ASSERT_TRUE(claimed.has_value() && claimed->has_value());
      job = std::move(**claimed);
    }
    ASSERT_EQ(job->id, job_id);
    std::future<std::optional<ApiError>> step;
    {
      LibraryLock held(*core);  // a long write, let go only after the stop
      step = std::async(std::launch::async, [&]() -> std::optional<ApiError> {
        auto r = run_job_step(core, *job);
        if (r) return std::nullopt;
        settle_step_failure(*core, *job, r.error());
        return r.error();
      });
      core->stop.store(true);
      // A safety net only: the step and its failure handling end at the stop.
      ASSERT_EQ(step.wait_for(60s), std::future_status::ready);
    }
    const std::optional<ApiError> e = step.get();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, "E_CANCELLED");
    // Nothing recorded: the job stays claimed, its file as it was.
    EXPECT_EQ(job_status(job_id), "running");
    EXPECT_EQ(scalar_text(db(), "SELECT error FROM job WHERE id=?1", {job_id}).value_or("<null>"), "<null>");
    EXPECT_EQ(file_state_of(file), c.file_state);
    for (const auto& entry : core->log.entries()) EXPECT_NE(entry.level, "error") << entry.msg;
    // The next start queues it again.
    ASSERT_TRUE(repair_interrupted_work(db(), false).has_value());
    EXPECT_EQ(job_status(job_id), "queued");
    // Settled, out of the next case's claim and of the next repair.
    exec(db(), "UPDATE job SET status='done' WHERE id=?1", {job_id});
    exec(db(), "UPDATE file SET state='keyword' WHERE id=?1", {file});
  }
}

}  // namespace
}  // namespace qv::testing
