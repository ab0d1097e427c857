// The queue operations on a real library: claim order, follow-ups, batch
// cancelling, kind labels and titles, retry delays.
#include "qv-core/core/settings.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

class QueueTest : public JobsTest {};

TEST_F(QueueTest, ClaimTakesTheDueJobOfLowestRankThenTheOldest) {
  // (kind, created_at, next_at): the scan is not due yet, so it waits even though it ranks first.
  const std::string scan = queue_job("scan", std::nullopt, "s", 1);
  // Due one tick after the clock that the loop below claims with, so this job is passed over by
  // the smallest possible margin.
  exec(db(), "UPDATE job SET next_at=?2 WHERE id=?1", {scan, clock + 1});
  const std::string embed = queue_job("embed", "f1", std::nullopt, 2);
  const std::string parse_new = queue_job("parse", "f2", std::nullopt, 5);
  const std::string parse_old = queue_job("parse", "f3", std::nullopt, 4);
  const std::string install = queue_job("engine_install", std::nullopt, std::nullopt, 7);
  const std::string copy = queue_job("copy", "f4", std::nullopt, 6);
  std::vector<std::string> order;
  // Two layers in each result: an empty outer value is a failed claim and stops the test, an empty
  // inner one means nothing is due. The loop ends only because a claimed job is not handed out
  // again.
  for (;;) {
    auto c = claim_next_job(db(), clock);
    ASSERT_TRUE(c.has_value());
    if (!*c) break;
    order.push_back((*c)->id);
    // The attempt is counted when the job is claimed, before any work on it has finished.
    EXPECT_EQ((*c)->attempts, 1);
  }
  // Rank goes before age: embed, created at 2, comes out after the parse jobs of 4 and 5. Within
  // parse the older one, 4, leads.
  EXPECT_EQ(order, (std::vector<std::string>{copy, install, parse_old, parse_new, embed}));
  EXPECT_EQ(job_status(scan), "queued");
}

TEST_F(QueueTest, FollowUpsJoinAnOpenBatchOrOpenANewOne) {
  ASSERT_TRUE(enqueue_follow_up_job(db(), "embed", "f1", clock));
  ASSERT_TRUE(enqueue_follow_up_job(db(), "embed", "f1", clock));  // already queued: nothing
  // Another file but the same kind, so its job goes into the batch f1 opened: two jobs, one batch.
  ASSERT_TRUE(enqueue_follow_up_job(db(), "embed", "f2", clock));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='embed'"), 2);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE kind='embed'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='embed'"), "msg.batch.embed");
  // A batch with a cancelled job is never joined, even with queued jobs left.
  exec(db(), "UPDATE job SET status='cancelled' WHERE file_id='f1'");
  // f3 has no embed job yet, so the check for an already queued job cannot be what decides here.
  // The job of f2 is still queued in the first batch, yet a second batch is opened.
  ASSERT_TRUE(enqueue_follow_up_job(db(), "embed", "f3", clock + 1));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE kind='embed'"), 2);
  // AI switched off: nothing.
  ASSERT_TRUE(setting_put_bool(db(), kSettingAiOn, false));
  // Skipping the job still counts as success; only the row count shows that nothing was queued.
  ASSERT_TRUE(enqueue_follow_up_job(db(), "ocr", "f4", clock));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='ocr'"), 0);
}

TEST_F(QueueTest, CancellingABatchCancelsItsPendingJobsWithTheirQueuedFilesAndCopies) {
  const std::string src = add_source(dir.path() / "d");
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
       "('q','ws_personal',?1,'/q','q','txt',0,0,'queued',1,1),('p','ws_personal',?1,'/p','p','txt',0,0,'parsing',1,1)",
       {src});
  exec(db(),
       "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES('c1','ws_personal','q','L','queued'),"
       "('c2','ws_personal','p','L','saved')");
  auto b = insert_batch(db(), "parse", src, new_keyed_text("msg.test", "测试"), clock);
  // The copy jobs name location L, the one both file_copy rows hold, so a job and its copy row can
  // be matched by file and location.
  for (auto [kind, file] : {std::pair{"parse", "q"}, {"parse", "p"}, {"copy", "q"}, {"copy", "p"}, {"embed", "q"}})
    ASSERT_TRUE(insert_job(db(), *b, kind, std::string(file), std::nullopt,
                           std::string_view(kind) == "copy" ? std::optional<std::string_view>("L") : std::nullopt,
                           clock));
  exec(db(), "UPDATE job SET status='held' WHERE kind='embed'");
  exec(db(), "UPDATE job SET status='running' WHERE kind='copy' AND file_id='p'");
  auto n = cancel_batch_jobs(db(), *b, clock);
  ASSERT_TRUE(n.has_value());
  // Both parse jobs, the queued copy of q and the held embed are cancelled. The running copy of p
  // is left alone, which makes four of five.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE status='cancelled'"), 4);
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='q'"), "cancelled");
  // The parse job of p was cancelled too, but a file already past the queued state keeps its
  // state.
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='p'"), "parsing");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM file_copy WHERE id='c1'"), "cancelled");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM file_copy WHERE id='c2'"), "saved");
}

TEST_F(QueueTest, LabelsTitlesAndDelays) {
  EXPECT_EQ(job_kind_label_zh("ocr"), "识别图片文字");
  EXPECT_EQ(job_kind_label_en("reindex"), "rebuilding the keyword index");
  // An unknown kind gets a general word instead of an empty label.
  EXPECT_EQ(job_kind_label_zh("mystery"), "处理");
  EXPECT_EQ(job_kind_label_en("mystery"), "processing");
  EXPECT_EQ(batch_title_for_kind("ocr").key, "msg.batch.ocr");
  EXPECT_EQ(batch_title_for_kind("scan").key, "msg.batch.engineInstall");
  // Pairs of attempts and milliseconds: 5 s, 30 s, then 120 s from the third attempt on. Zero and
  // negative counts also get the longest wait.
  const std::vector<std::pair<int64_t, int64_t>> delays = {{1, 5000}, {2, 30000}, {3, 120000}, {9, 120000},
                                                           {0, 120000}, {-4, 120000}};
  for (auto [attempts, ms] : delays) EXPECT_EQ(retry_delay_ms(attempts), ms) << attempts;
}

TEST_F(QueueTest, MarkingDoneClearsTheErrorTextOnly) {
  const std::string j = queue_job("parse", "f");
  exec(db(), "UPDATE job SET error='x', error_key='msg.k', error_args='{}' WHERE id=?1", {j});
  ASSERT_TRUE(mark_job_done(db(), j, clock));
  // In SQLite, joining NULL with || makes the whole text NULL, so the cleared error is shown as
  // '-'. error_key is left bare: were it cleared as well, the comparison would fail.
  EXPECT_EQ(scalar_text(db(), "SELECT status || '|' || IFNULL(error,'-') || '|' || error_key FROM job WHERE id=?1", {j}),
            "done|-|msg.k");
}

}  // namespace
}  // namespace qv::testing
