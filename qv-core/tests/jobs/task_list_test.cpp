// The task list on seeded rows, local time pinned to UTC: statuses, notes,
// progress, the folded routine batches and their places, the OCR wait.
#include <cstdlib>
#include <ctime>

#include "qv-base/clock.h"
#include "qv-core/core/helpers.h"
#include "qv-core/db/db.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/task_list.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

constexpr int64_t kHour = 3'600'000;
// Days are counted as plain 86,400,000 ms blocks, which matches local days only because the set-up
// pins the zone to UTC.
constexpr int64_t kDay = 24 * kHour;

// Tests seed rows through batch() and read the result through lines(). Every seeded time is an
// offset from `today`, so clock times and day groups in the expected text do not depend on when
// the test runs.
class TaskListTest : public JobsTest {
 protected:
  void SetUp() override {
    // The zone is set before the base set-up and before any local time is formatted; tzset makes
    // the C library take up the changed variable. With another zone, texts such as "07:00" and the
    // day in a folded id would shift.
    setenv("TZ", "UTC", 1);
    tzset();
    JobsTest::SetUp();
    // Integer division drops the time of day: 90,000,000 ms / kDay is 1, times kDay gives
    // 86,400,000, the midnight before. This is local midnight too, as the zone is UTC.
    today = now_ms() / kDay * kDay;
  }
  // The list as it reads late on the day the set-up took as today, whenever the test gets there.
  Answer<std::vector<TaskItem>> list_today(Db& db, const ScanProgressCopy& progress) {
    // 23:00 lies after every seeded batch, the latest being at 12:00, so none is in the future of
    // the list's own clock. A run that crosses midnight still sees the same "today".
    return build_task_list_at(db, *core, progress, today + 23 * kHour);
  }
  // A batch with jobs in the given statuses; created at `at`.
  void batch(const std::string& id, std::string_view kind, std::optional<std::string> source, const LocalizedText& title,
             int64_t at, std::initializer_list<std::string_view> statuses) {
    // The title goes into three columns, plain text, key and arguments, so the list can read a
    // title's label or run mark from the stored arguments and not from its text.
    StoredMessage m = encode_localized(title);
    exec(db(),
         "INSERT INTO batch(id,workspace_id,kind,source_id,title,title_key,title_args,created_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,?5,?6,?7)",
         {id, kind, source, m.text, m.key, m.args, at});
    // Job ids are the batch id plus a running number from 0 in the order of the statuses, so "a-0"
    // is the first job of batch "a". Later SQL addresses jobs by these ids; keep the order when
    // adding a status.
    int i = 0;
    for (auto s : statuses)
      exec(db(),
           "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) VALUES(?1,'ws_personal',?2,?3,?4,?5,?5)",
           {id + "-" + std::to_string(i++), id, kind, s, at});
  }
  // Reads the list under the library lock and turns each item into its JSON text, so one vector
  // comparison covers the order of the items and every field they serialize. The lock is let go on
  // return, before a test writes again.
  std::vector<std::string> lines(const ScanProgressCopy& progress = {}) {
    LibraryLock lk(*core);
    auto r = list_today(lk.db(), progress);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    // A failed read has already been reported by the EXPECT above; the result is then an empty
    // vector.
    if (r)
      for (const auto& t : *r) out.push_back(json_write(serialize_task_item(t)));
    return out;
  }
  LocalizedText parse_title(const std::string& label) {
    return new_keyed_text("msg.batch.parse", "解析「" + label + "」里的文件", Json::object({{"label", Json(label)}}));
  }
  // `run` marks the program start a scan belongs to: batches with the same mark count as one start
  // in the folded title, however many sources were scanned.
  LocalizedText startup_title(const std::string& run) {
    return new_keyed_text("msg.batch.rescanStartup", "启动时自动扫描：资料",
                          Json::object({{"label", Json("资料")}, {"run", Json(run)}}));
  }
  // Midnight UTC of the day the set-up ran, in milliseconds; 0 until SetUp has run.
  int64_t today = 0;
};

// With no file waiting for OCR either, the OCR wait line is absent too, not shown with a count of
// 0.
TEST_F(TaskListTest, EmptyLibraryGivesAnEmptyList) { EXPECT_TRUE(lines().empty()); }

TEST_F(TaskListTest, StatusesNotesFoldedBatchesAndTheOcrWait) {
  const LocalizedText plain = new_keyed_text("msg.test", "任务");
  // Folded: three finished parse batches of one folder today, one yesterday; four start-ups.
  batch("p1", "parse", "s", parse_title("资料"), today + 1 * kHour, {"done", "done"});
  // p1 to p3 fold into one line: ×3 counts batches, while done and total count their jobs, 2 + 1 +
  // 1 = 4. The time shown is that of the newest, 03:00.
  batch("p2", "parse", "s", parse_title("资料"), today + 2 * kHour, {"done"});
  batch("p3", "parse", "s", parse_title("资料"), today + 3 * kHour, {"done"});
  // Same folder and title but the day before, so it stays out of today's group. Alone in its day,
  // it keeps its own id and title instead of becoming a "×1" line.
  batch("py", "parse", "s", parse_title("资料"), today - kDay + kHour, {"done"});
  batch("u1", "scan", "s", startup_title("1"), today + 4 * kHour, {"done"});
  // Shares run "1" with u1, so the two are one start. Runs 1, 2 and 3 plus the unmarked u5, an
  // hour after u4, make ×4, while the total stays at 5 jobs.
  batch("u2", "scan", "s", startup_title("1"), today + 4 * kHour + 1, {"done"});
  batch("u3", "scan", "s", startup_title("2"), today + 5 * kHour, {"done"});
  batch("u4", "scan", "s", startup_title("3"), today + 6 * kHour, {"done"});
  batch("u5", "scan", "s", new_keyed_text("msg.batch.rescanStartup", "启动时自动扫描：资料"), today + 7 * kHour,
        {"done"});
  // Shown one by one.
  batch("failed", "parse", "s", plain, today + 8 * kHour, {"done", "done", "done", "failed", "failed"});
  // With no error key the note takes the raw error text as its first failure, and the count of 2
  // covers both failed jobs. In the expected line done is 5, not 3: failed jobs count as finished
  // work.
  exec(db(), "UPDATE job SET error='文件损坏', error_key=NULL WHERE batch='failed' AND status='failed'");
  // Held jobs with none running make the task "paused", and its note splits the 3 jobs into 1 kept
  // and 2 to go. Without a source the JSON has no sourceId at all.
  batch("held", "embed", std::nullopt, plain, today + 9 * kHour, {"done", "held", "held"});
  // One job still running keeps the whole task "running" although the other two are cancelled;
  // only the note says that a cancel is under way.
  batch("cancelling", "parse", "s", plain, today + 10 * kHour, {"running", "cancelled", "cancelled"});
  batch("install", "engine_install", std::nullopt, plain, today + 11 * kHour, {"running"});
  batch("scan", "scan", "s", plain, today + 12 * kHour, {"running"});
  // The install line takes its progress from this hook, not from its single job: 150 of 400 is
  // 37.5 %, cut to 37 of 100. In megabytes the note reads 0 / 1, so a small total still shows as
  // 1.
  services->snapshot.engine_install_progress = [](CoreState&) {
    return EngineInstallProgress{"下载中", "download", 150, 400, true};
  };
  // These two files belong to no job. The OCR wait line comes from their state alone, and 2 is
  // their number.
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
       "('i1','ws_personal','s','/i1.png','i1.png','png',0,0,'needs_ocr',1,1),"
       "('i2','ws_personal','s','/i2.png','i2.png','png',0,0,'needs_ocr',1,1)");
  // The folded parse id ends in the local day, so the expected text is built from `today` with the
  // same formatting.
  const std::string date = local_time_text(today, "%Y-%m-%d");
  // Newest first, from the scan at 12:00 down to yesterday's "py". A folded line stands at the
  // place of its newest batch, 07:00 for the start-ups and 03:00 for the parses, and the OCR wait,
  // which has no batch, comes last.
  const std::vector<std::string> expected = {
      R"({"cancelled":0,"done":1,"failed":0,"id":"scan","kind":"scan","note":"已发现 1 个，排除 2 个","noteArgs":{"disc":"1","ign":"2"},"noteKey":"msg.task.scanFound","sourceId":"s","status":"running","title":"任务","titleKey":"msg.test","total":1})",
      R"({"cancelled":0,"done":37,"failed":0,"id":"install","kind":"engine_install","note":"下载中：0 / 1 MB","noteArgs":{"done":"0","stage":{"key":"msg.stage.download","text":"下载中"},"total":"1"},"noteKey":"msg.task.installProgress","status":"running","title":"任务","titleKey":"msg.test","total":100})",
      R"({"cancelled":2,"done":0,"failed":0,"id":"cancelling","kind":"parse","note":"已取消：正在做的这一项做完就停","noteKey":"msg.task.cancelling","sourceId":"s","status":"running","title":"任务","titleKey":"msg.test","total":3})",
      R"({"cancelled":0,"done":1,"failed":0,"id":"held","kind":"embed","note":"AI 已关闭：做好的 1 个保留；打开 AI 后接着做剩下的 2 个","noteArgs":{"done":"1","held":"2"},"noteKey":"msg.task.aiHeld","status":"paused","title":"任务","titleKey":"msg.test","total":3})",
      R"({"cancelled":0,"done":5,"failed":2,"id":"failed","kind":"parse","note":"文件损坏（共 2 个失败）","noteArgs":{"count":"2","first":"文件损坏"},"noteKey":"msg.task.failedMore","sourceId":"s","status":"failed","title":"任务","titleKey":"msg.test","total":5})",
      R"({"cancelled":0,"done":5,"failed":0,"id":"startup_scans","kind":"scan","status":"done","title":"启动时自动扫描 ×4，最近一次 07:00","titleArgs":{"time":"07:00","times":"4"},"titleKey":"msg.task.startupMerged","total":5})",
      R"({"cancelled":0,"done":4,"failed":0,"id":"parse_batches:s:)" + date +
          R"(","kind":"parse","sourceId":"s","status":"done","title":"解析「资料」里的文件 ×3，最近一次 03:00","titleArgs":{"label":"资料","time":"03:00","times":"3"},"titleKey":"msg.task.parseMerged","total":4})",
      R"({"cancelled":0,"done":1,"failed":0,"id":"py","kind":"parse","sourceId":"s","status":"done","title":"解析「资料」里的文件","titleArgs":{"label":"资料"},"titleKey":"msg.batch.parse","total":1})",
      R"({"cancelled":0,"done":0,"failed":0,"id":"ocr_wait","kind":"ocr","note":"现在按文件名可以搜到；打开 AI 后会自动识别里面的文字","noteKey":"msg.task.ocrWaitNote","status":"waiting_engine","title":"2 个扫描件 / 图片等待识别文字","titleArgs":{"count":"2"},"titleKey":"msg.task.ocrWait","total":2})",
  };
  // Keyed by source id: 1 found, 2 left out. The running scan shows the 1 found as its done count,
  // though its only job has not ended.
  const ScanProgressCopy progress = {{"s", ScanProgress{1, 2}}};
  EXPECT_EQ(lines(progress), expected);

  // Once the running job ends, the cancelled task reads "cancelled" with what is left.
  exec(db(), "UPDATE job SET status='done' WHERE batch='cancelling' AND status='running'");
  // The two files still need OCR, so it is this answer alone that must make the wait line go.
  services->jobs.engine_installed = [](CoreState&) { return true; };
  // Index 2 is still the "cancelling" batch: places follow creation times, and a job ending does
  // not move its task.
  const auto after = lines(progress);
  EXPECT_NE(after[2].find(R"("noteKey":"msg.task.cancelled","sourceId":"s","status":"cancelled")"), std::string::npos)
      << after[2];
  EXPECT_EQ(after.back().find("ocr_wait"), std::string::npos);
}

TEST_F(TaskListTest, OnlyTheTwelveNewestDaysOfChangeScansAppear) {
  // 13 days with two scans each make 26 batches. Each day folds into one line, so the limit of 12
  // counts lines after folding, and the oldest day, 12 days back, drops out.
  for (int day = 0; day < 13; ++day)
    for (int k = 0; k < 2; ++k)
      batch("w" + std::to_string(day) + "-" + std::to_string(k), "scan", "s",
            new_keyed_text("msg.batch.changed", "发现文件变化：资料", Json::object({{"label", Json("资料")}})),
            today - day * kDay + k * kHour, {"done"});
  const auto got = lines();
  ASSERT_EQ(got.size(), 12u);
  EXPECT_NE(got[0].find(R"("title":"发现文件变化：资料 ×2，最近一次 01:00")"), std::string::npos) << got[0];
  // The last line kept is 11 days back, today being the first of the twelve.
  EXPECT_NE(got[11].find("watch_scans:s:" + local_time_text(today - 11 * kDay, "%Y-%m-%d")), std::string::npos);
}

TEST_F(TaskListTest, StartupRunsWithoutAMarkCountByTheirGaps) {
  // Without a run mark, closeness in time decides. The 500 ms from a to b is one start and the
  // 2000 ms from b to c begins another, so three batches read as 2 times.
  batch("a", "scan", "s", new_keyed_text("msg.batch.rescanStartup", "启动时自动扫描：资料"), today + kHour, {"done"});
  batch("b", "scan", "s", new_keyed_text("msg.batch.rescanStartup", "启动时自动扫描：资料"), today + kHour + 500, {"done"});
  batch("c", "scan", "s", new_keyed_text("msg.batch.rescanStartup", "启动时自动扫描：资料"), today + kHour + 2500,
        {"done"});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(R"("times":"2")"), std::string::npos);
}

// The counts the library keeps per batch and status follow every kind of job
// change, made on the library connection or on another, and give the list the
// jobs themselves give.
TEST_F(TaskListTest, KeptJobCountsGiveTheListTheJobsGive) {
  const LocalizedText plain = new_keyed_text("msg.test", "任务");
  // Together the four batches hold all six statuses, and every row is inserted by plain SQL, so
  // the kept counts can only come from the library's triggers.
  batch("a", "parse", "s", parse_title("资料"), today + kHour, {"queued", "queued", "running", "done", "failed"});
  batch("b", "embed", std::nullopt, plain, today + 2 * kHour, {"held", "held", "done"});
  batch("c", "scan", "s", plain, today + 3 * kHour, {"cancelled", "queued"});
  batch("d", "parse", "s", parse_title("资料"), today + 4 * kHour, {"done", "done"});
  // A second connection to the same file. It serves both to make changes away from the library
  // connection and to read the list without the counts.
  auto other = open_library_db(core->data_dir / "library.db");
  ASSERT_TRUE(other.has_value());
  // EXCEPT works one way only, so both directions are needed: the first finds kept rows that are
  // wrong or stale, the second finds groups with no matching kept row. Rows with n = 0 are left
  // out of the first because GROUP BY never yields a zero, as when a batch's last running job
  // ends.
  const auto kept_equal_counted = [&] {
    const char* diff =
        "SELECT count(*) FROM (SELECT batch, status, n FROM batch_job_count WHERE n<>0 EXCEPT "
        "SELECT batch, status, count(*) FROM job GROUP BY 1,2) ";
    const int64_t kept_not_counted = scalar_int(db(), diff);
    const int64_t counted_not_kept =
        scalar_int(db(), "SELECT count(*) FROM (SELECT batch, status, count(*) FROM job GROUP BY 1,2 EXCEPT "
                         "SELECT batch, status, n FROM batch_job_count)");
    return kept_not_counted == 0 && counted_not_kept == 0;
  };
  // The list as the jobs alone give it: a connection that drops the counts in
  // a transaction it then rolls back reads without them.
  const auto counted_lines = [&] {
    // SQLite rolls schema changes back like any other write, and until then only this connection
    // sees them. The checks inside are EXPECTs, so the ROLLBACK is reached even after a failure; a
    // transaction left open would block the next write on the library connection.
    EXPECT_TRUE(db_execute(*other, "BEGIN").has_value());
    for (const char* drop : {"DROP TRIGGER batch_job_count_insert", "DROP TRIGGER batch_job_count_delete",
                             "DROP TRIGGER batch_job_count_update", "DROP TABLE batch_job_count"})
      EXPECT_TRUE(db_execute(*other, drop).has_value()) << drop;
    std::vector<std::string> out;
    auto r = list_today(*other, {});
    EXPECT_TRUE(r.has_value());
    if (r)
      for (const auto& t : *r) out.push_back(json_write(serialize_task_item(t)));
    EXPECT_TRUE(db_execute(*other, "ROLLBACK").has_value());
    return out;
  };
  ASSERT_TRUE(kept_equal_counted());
  // "a" and "d" share a label and a day but do not fold, because "a" still has unfinished jobs.
  // Four batches therefore give four lines.
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_EQ(lines(), counted_lines());
  // The changes build on each other, so their order matters. Batch "a" begins with 5 jobs, gains
  // c-1 as a failed one, and ends with 6 done; "b" loses b-0 to "d" and then its last two jobs,
  // which leaves it empty.
  const std::pair<bool, const char*> changes[] = {  // made on the other connection?
      {false, "UPDATE job SET status='done' WHERE batch='a' AND status='running'"},
      {true, "UPDATE job SET status='running' WHERE id='a-0'"},
      {false, "UPDATE job SET attempts=attempts+1, updated_at=updated_at+1"},  // no count moves
      {true, "UPDATE job SET batch='d' WHERE id='b-0'"},
      {false, "UPDATE job SET batch='a', status='failed' WHERE id='c-1'"},
      {true, "DELETE FROM job WHERE id IN ('b-1','b-2')"},  // a batch left without jobs is not listed
      {false, "UPDATE job SET status='done' WHERE batch='a'"},
  };
  for (const auto& [on_other, sql] : changes) {
    if (on_other)
      ASSERT_TRUE(db_execute(*other, sql).has_value()) << sql;
    else
      exec(db(), sql);
    // Checked after each change, not once at the end, since a later change could cancel out an
    // earlier miscount.
    EXPECT_TRUE(kept_equal_counted()) << sql;
    EXPECT_EQ(lines(), counted_lines()) << sql;
  }
}

}  // namespace
}  // namespace qv::testing
