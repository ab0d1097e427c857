// The queue commands through the dispatcher on a real library: what they
// queue, hold, cancel and resume, and what they answer.
#include "qv-base/json_read.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/core/settings.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

class QueueCommandsTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    src = add_source(dir.path() / "d");
  }
  // A rebuild's or a retry's slices run on after its answer: ended before the core goes.
  void TearDown() override { EXPECT_TRUE(queueing_settled()); }
  // Waits (bounded) until the queueing that commands left running beside has ended.
  bool queueing_settled() { return wait_for_on_demand_threads(std::chrono::minutes(1)); }
  std::string call(std::string_view cmd, std::string_view args = "{}") {
    auto a = json_value_from_str(args);
    auto r = dispatch_command(core, services->command, cmd, *a);
    return r ? json_write(*r) : "ERR " + json_write(r.error().to_json());
  }
  void add_file(const std::string& id, std::string_view state, int needs_ocr = 0) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,needs_ocr,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?1,'txt',0,0,?4,?5,1,1)",
         {id, src, "/d/" + id, std::string(state), needs_ocr});
  }
  int64_t n(std::string_view sql) { return scalar_int(db(), sql); }
  std::string notice_key(size_t i) { return i < notices.size() ? notices[i].key.value_or("") : "<none>"; }
  std::string src;
};

TEST_F(QueueCommandsTest, AiSwitchHoldsAndReleasesAndQueuesTheMissingWork) {
  for (int i = 0; i < 5; ++i) queue_job("ocr", "o" + std::to_string(i));
  for (int i = 0; i < 3; ++i) queue_job("embed", "e" + std::to_string(i));
  for (int i = 0; i < 2; ++i) queue_job("parse", "p" + std::to_string(i));
  EXPECT_EQ(call("ai.set_enabled", R"({"on":false})"), "8");
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE status='held'"), 8);
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'"), 2);
  // With the engine installed, switching on releases the held jobs and queues
  // the files that lack work: one waiting for OCR, one without vectors.
  services->jobs.engine_installed = [](CoreState&) { return true; };
  // Files whose vectors carry the engine's tag, full or bare, are not queued again.
  add_file("img", "needs_ocr", 1);
  add_file("txt", "keyword");
  add_file("has", "semantic");
  add_file("bare", "semantic");
  exec(db(),
       "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES"
       "('ws_personal','has',1,0,'x',?1,1,x'00'),('ws_personal','bare',1,0,'x',?2,1,x'00')",
       {std::string(kVectorRowModel), std::string(kVectorRowModelBare)});
  EXPECT_EQ(call("ai.set_enabled", R"({"on":true})"), "8");
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE status='held'"), 0);
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE file_id IN ('img','txt') AND status='queued'"), 2);
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE file_id IN ('has','bare')"), 0);
  EXPECT_EQ(call("ai.set_enabled", R"({"on":true})"), "0");
  EXPECT_EQ(core->log.entries().back().msg, "AI 已打开：接着做 8 项识图 / 按意思搜");
}

TEST_F(QueueCommandsTest, RebuildAndRetryQueueTheirFilesInOneBatchEach) {
  add_file("a", "keyword");
  add_file("b", "failed");
  add_file("c", "failed", 1);
  EXPECT_EQ(call("index.rebuild"), "2");  // the OCR file keeps its state
  ASSERT_TRUE(queueing_settled());
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='parse'"), 2);
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='parse'"), "msg.batch.rebuild");
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='c'"), "failed");
  exec(db(), "UPDATE file SET state='failed' WHERE id IN ('a','b')");
  // Engine not installed: the OCR failure waits for OCR without a job.
  EXPECT_EQ(call("index.retry_failed", R"({"sourceId":""})"), "0");
  EXPECT_EQ(call("index.retry_failed"), "3");
  ASSERT_TRUE(queueing_settled());
  EXPECT_EQ(n("SELECT COUNT(*) FROM batch WHERE title_key='msg.batch.retry'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT state || retries FROM file WHERE id='c'"), "needs_ocr1");
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='ocr'"), 0);
  EXPECT_EQ(notice_key(notices.size() - 1), "msg.task.retryFailed");
}

TEST_F(QueueCommandsTest, ARebuildAskedTwiceReadsEachFileOnceMoreAndAStopInItsMiddleIsFinishedAtTheNextStart) {
  constexpr int kFiles = 700;
  for (int i = 0; i < kFiles; ++i) add_file("f" + std::to_string(1000 + i), "keyword");
  const std::string reads_per_file =
      "SELECT COUNT(*) FROM (SELECT file_id FROM job WHERE kind='parse' AND status IN ('queued','running') "
      "GROUP BY file_id HAVING COUNT(*)>1)";
  EXPECT_EQ(call("index.rebuild"), std::to_string(kFiles));
  ASSERT_TRUE(queueing_settled());
  // Asked again over a full queue, as a retry or a scan might queue them too.
  EXPECT_EQ(call("index.rebuild"), std::to_string(kFiles));
  EXPECT_EQ(call("index.retry_failed"), "0");
  ASSERT_TRUE(queueing_settled());
  EXPECT_EQ(n(reads_per_file), 0) << "a file with two queued reads";
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'"), kFiles);
  // Whoever inserts: the library keeps one queued read of a file.
  auto b = insert_batch(db(), "parse", src, new_keyed_text("msg.test", "测试"), clock);
  ASSERT_TRUE(insert_job(db(), *b, "parse", "f1000", src, std::nullopt, clock));
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE file_id='f1000'"), 1);

  // The reads done, a rebuild is stopped after its first statement.
  exec(db(), "DELETE FROM job");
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
  exec(db(), "CREATE TEMP TRIGGER stop_at_first_job AFTER INSERT ON job WHEN NEW.kind='parse' BEGIN SELECT raise_stop(); END");
  EXPECT_EQ(call("index.rebuild"), std::to_string(kFiles));
  ASSERT_TRUE(queueing_settled());
  const int64_t first = n("SELECT COUNT(*) FROM job WHERE kind='parse'");
  EXPECT_GT(first, 0);
  EXPECT_LT(first, kFiles) << "the stop ended the rebuild between two slices";
  EXPECT_EQ(first % 256, 0) << "what was written is whole statements";
  EXPECT_EQ(n("SELECT COUNT(*) FROM setting WHERE key LIKE 'queueing.pending.%'"), 1);

  // The next start's workers write the rest, each file once.
  exec(db(), "DROP TRIGGER temp.stop_at_first_job");
  core->stop.store(false);
  for (int turn = 0; turn < 1000 && continue_owed_queueing(*core); ++turn) {
  }
  EXPECT_EQ(n("SELECT COUNT(*) FROM setting WHERE key LIKE 'queueing.pending.%'"), 0);
  EXPECT_EQ(n("SELECT COUNT(DISTINCT file_id) FROM job WHERE kind='parse' AND status='queued'"), kFiles);
  EXPECT_EQ(n(reads_per_file), 0);
  EXPECT_EQ(n("SELECT COUNT(DISTINCT batch) FROM job"), 1);
  EXPECT_FALSE(continue_owed_queueing(*core));
}

// A rebuild and a retry answer once their batch and the mark of what they owe
// are committed; the slices follow on a thread of their own, and the page is
// answered meanwhile (here: while the first slice is held, before any read is
// queued). A task cancelled meanwhile gets no more reads.
TEST_F(QueueCommandsTest, ARebuildOrARetryAnswersBeforeItsSlicesAndThePageIsAnsweredBetweenThem) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) add_file("f" + std::to_string(1000 + i), i % 2 ? "keyword" : "failed");
  const std::string marks = "SELECT COUNT(*) FROM setting WHERE key LIKE 'queueing.pending.%'";
  const std::string queued = "SELECT COUNT(*) FROM job WHERE kind='parse' AND status='queued'";
  struct Case {
    std::string cmd, answer;
    bool cancel;  // the task cancelled while its first slice is held
    int64_t reads;
  };
  const std::vector<Case> cases = {
      {"index.retry_failed", "300", false, 300},
      {"index.rebuild", "600", true, 0},
      {"index.rebuild", "600", false, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + (c.cancel ? " cancelled" : ""));
    exec(db(), "DELETE FROM job");
    ThreadHold hold;
    services->jobs.queueing_slice_begins = [&hold](CoreState&) { hold.at(); };
    EXPECT_EQ(call(c.cmd), c.answer);
    ASSERT_TRUE(hold.wait_reached());
    // Answered, and the library is free meanwhile (each look takes its lock).
    EXPECT_EQ(n(marks), 1);
    EXPECT_EQ(n(queued), 0);
    if (c.cancel) {
      const std::string batch = *scalar_text(db(), "SELECT id FROM batch ORDER BY created_at DESC, rowid DESC LIMIT 1");
      // Cancelled as the page does, once a read of the task is there to cancel.
      auto j = insert_job(db(), batch, "parse", "f1000", src, std::nullopt, clock);
      ASSERT_TRUE(j);
      EXPECT_NE(call("tasks.cancel", R"({"id":")" + batch + R"("})").substr(0, 4), "ERR ");
    }
    hold.let_go();
    ASSERT_TRUE(queueing_settled());
    services->jobs.queueing_slice_begins = nullptr;
    EXPECT_FALSE(hold.held_too_long()) << "the command answered only after its slices";
    EXPECT_EQ(n(marks), 0);
    EXPECT_EQ(n(queued), c.reads);
  }
}

TEST_F(QueueCommandsTest, CancelAndResume) {
  add_file("q", "queued");
  auto b = insert_batch(db(), "parse", src, new_keyed_text("msg.test", "测试"), clock);
  ASSERT_TRUE(insert_job(db(), *b, "parse", "q", src, std::nullopt, clock));
  ASSERT_TRUE(insert_job(db(), *b, "ocr", "x", std::nullopt, std::nullopt, clock));
  ASSERT_TRUE(insert_job(db(), *b, "parse", "r", src, std::nullopt, clock));
  ASSERT_TRUE(insert_job(db(), *b, "parse", "d", src, std::nullopt, clock));
  exec(db(), "UPDATE job SET status='running' WHERE file_id='r'");
  exec(db(), "UPDATE job SET status='done' WHERE file_id='d'");
  exec(db(), "UPDATE job SET attempts=3");
  const std::string id = *b;
  EXPECT_EQ(call("tasks.cancel", R"({"id":")" + id + R"("})"), R"({"cancelled":2,"kept":1,"running":1})");
  EXPECT_EQ(notice_key(0), "msg.task.cancelRunning");
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='q'"), "cancelled");
  EXPECT_EQ(call("tasks.cancel", R"({"id":")" + id + R"("})"), R"({"cancelled":0,"kept":1,"running":1})");
  EXPECT_EQ(call("tasks.cancel"), R"(ERR {"code":"E_NOT_FOUND","key":"err.worker.taskNotFound","msg":"没有找到这个任务"})");
  // Resumed with AI off: the OCR job is held, the parse job queued with its attempts back at 0.
  core->ai_on.store(false);
  EXPECT_EQ(call("tasks.resume", R"({"id":")" + id + R"("})"), "2");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM job WHERE file_id='x'"), "held");
  EXPECT_EQ(scalar_text(db(), "SELECT status || attempts FROM job WHERE file_id='q'"), "queued0");
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='q'"), "queued");
  EXPECT_EQ(call("tasks.resume", R"({"id":"nothing"})"), "0");
}

TEST_F(QueueCommandsTest, AKeywordRebuildTheStopEndsIsQueuedAgainForTheNextStart) {
  call("index.rebuild_keywords");
  const std::string id = scalar_text(db(), "SELECT id FROM job WHERE kind='reindex'").value_or("");
  exec(db(), "UPDATE job SET status='running', attempts=1 WHERE id=?1", {id});
  core->stop.store(true);
  const ClaimedJob job{id, "reindex", std::nullopt, std::nullopt, std::nullopt, 1};
  auto r = run_reindex_step(*core, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_CANCELLED");
  handle_step_failure(*core, job, r.error());
  EXPECT_EQ(scalar_text(db(), "SELECT status || attempts FROM job WHERE id=?1", {id}), "queued0");
  EXPECT_EQ(notice_key(0), "<none>");
}

TEST_F(QueueCommandsTest, KeywordRebuildAndEngineInstallQueueOneAtATime) {
  EXPECT_EQ(call("index.rebuild_keywords"), call("index.rebuild_keywords"));
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='reindex'"), "msg.reindex.task");
  // The rebuild step itself over an empty index.
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='reindex' AND status='done'"), 1);
  EXPECT_EQ(notices.back().key, "msg.reindex.done");

  services->command.find_offline_kits = [] { return std::vector<std::string>{}; };
  services->command.engine_download_size_mb = [](CoreState&) { return 37u; };
  services->command.reset_engine_process = [](CoreState&) {};
  EXPECT_EQ(call("engine.install"), "null");
  EXPECT_EQ(call("engine.install"), "null");
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='engine_install'"), 1);
  EXPECT_EQ(notices.back().key, "msg.engine.installing");
  // The installation step without an engine to install fails the job with a notice.
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(n("SELECT COUNT(*) FROM job WHERE kind='engine_install' AND status='failed'"), 1);
  EXPECT_EQ(notices.back().key, "msg.engine.installFail");
  // A cancelled installation goes back to the queue with its claim taken back.
  EXPECT_EQ(call("engine.install"), "null");
  services->jobs.run_engine_install_job = [](CoreState&) -> Answer<void> {
    return std::unexpected(api_error_no_key("E_CANCELLED", "已取消"));
  };
  ASSERT_TRUE(run_one_job(core));
  // The newest job is the last one written: two made in one millisecond share their time.
  EXPECT_EQ(scalar_text(db(), "SELECT status || attempts FROM job WHERE kind='engine_install' ORDER BY rowid DESC"),
            "queued0");
}

TEST_F(QueueCommandsTest, SaveAndRetryCopies) {
  EXPECT_EQ(call("files.save_copies", R"({"fileIds":["f1","f2","f3"],"locationIds":["L1","L2"]})"), "6");
  EXPECT_EQ(scalar_text(db(), "SELECT title_key || json_extract(title_args,'$.count') || json_extract(title_args,'$.locs') "
                             "FROM batch WHERE kind='copy'"),
            "msg.batch.copyMany32");
  EXPECT_EQ(scalar_text(db(), "SELECT group_concat(file_id || location_id, ' ') FROM (SELECT * FROM job ORDER BY rowid)"),
            "f1L1 f1L2 f2L1 f2L2 f3L1 f3L2");
  EXPECT_EQ(n("SELECT COUNT(*) FROM file_copy WHERE status='queued'"), 6);
  exec(db(), "UPDATE file_copy SET status='failed' WHERE location_id='L1'");
  exec(db(), "UPDATE file_copy SET status='waiting_device' WHERE location_id='L2' AND file_id='f1'");
  EXPECT_EQ(call("files.retry_copies"), "4");
  EXPECT_EQ(n("SELECT COUNT(*) FROM batch WHERE kind='copy' AND title_key='msg.batch.copyOne'"), 2);
  EXPECT_EQ(call("files.retry_copies"), "0");
}

}  // namespace
}  // namespace qv::testing
