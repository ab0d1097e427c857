// The start's repair of the work an unclean exit left half done: jobs that were
// running, jobs failed only because the program was closing, files left in the
// middle of parsing or of OCR, files left waiting for a parse job that has
// ended, copies left being written.
#include <string_view>

#include "qv-base/clock.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/db/batch_job_counts.h"
#include "qv-core/db/file_counts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"

namespace qv {

namespace {

// Statements take ?1 = the workspace and ?2 = the time just before they run.
constexpr std::string_view kRepairCancelledRunning =
    "UPDATE job SET status='cancelled', updated_at=?2 WHERE workspace_id=?1 AND status='running'\n"
    "  AND EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')";
constexpr std::string_view kRepairCancelledParsing =
    "UPDATE file SET state='cancelled' WHERE workspace_id=?1 AND state='parsing' AND deleted_at IS NULL\n"
    "  AND id IN (SELECT file_id FROM job WHERE kind='parse' AND status='cancelled' AND file_id IS NOT NULL)\n"
    "  AND NOT EXISTS(SELECT 1 FROM job j WHERE j.file_id=file.id AND j.kind='parse' AND j.status IN "
    "('queued','running'))";
constexpr std::string_view kRepairRequeueRunning =
    "UPDATE job SET status='queued', updated_at=?2 WHERE workspace_id=?1 AND status='running'";
constexpr std::string_view kRepairDoneLater =
    "UPDATE job SET status='done', error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND status='failed' AND file_id IS NOT NULL\n"
    "  AND (error_key='err.ai.appShuttingDown' OR (error_key IS NULL AND error='软件正在关闭'))\n"
    "  AND NOT EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')\n"
    "  AND EXISTS(SELECT 1 FROM job d WHERE d.file_id=job.file_id AND d.kind=job.kind AND d.status='done'\n"
    "  AND d.updated_at > job.updated_at)";
constexpr std::string_view kRepairRequeueShutdown =
    "UPDATE job SET status='queued', attempts=MAX(attempts-1,0), next_at=0, error=NULL, error_key=NULL, "
    "error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND status='failed'\n"
    "  AND (error_key='err.ai.appShuttingDown' OR (error_key IS NULL AND error='软件正在关闭'))\n"
    "  AND NOT EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')";
constexpr std::string_view kRepairOcrCancelled =
    "UPDATE file SET state='needs_ocr', err_code=NULL, error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND state='failed' AND err_code='E_CANCELLED' AND needs_ocr=1 AND deleted_at IS NULL";
// Named index: without it SQLite walks every live file's count entry to find
// the few being parsed (half a second at a million files).
constexpr std::string_view kRepairParsingFiles =
    "UPDATE file INDEXED BY idx_file_state_recent SET state='queued' WHERE workspace_id=?1 AND state='parsing' AND "
    "deleted_at IS NULL";
// A file still waiting to be parsed whose parse jobs have all ended (a failure
// whose file write did not land, a full disk) would wait for good: its latest
// parse job, failed or done, is queued again. A cancelled one is left as the
// person chose. The few waiting files are the start, not the parse jobs of
// every file ever parsed.
constexpr std::string_view kRepairStrandedFiles =
    "UPDATE job SET status='queued', next_at=0, error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND kind='parse' AND status IN ('failed','done')\n"
    "  AND id IN (SELECT (SELECT k.id FROM job k WHERE k.file_id=f.id AND k.kind='parse'\n"
    "      ORDER BY k.updated_at DESC, k.id DESC LIMIT 1)\n"
    "    FROM file f WHERE f.workspace_id=?1 AND f.state='queued' AND f.deleted_at IS NULL\n"
    "    AND NOT EXISTS(SELECT 1 FROM job k WHERE k.file_id=f.id AND k.kind='parse'\n"
    "      AND k.status IN ('queued','running')))";
// The same jobs found from the other side, for a start in the middle of a
// large first indexing, when most files wait and few parse jobs have ended:
// each ended parse job that is its file's latest, whose file waits without an
// active parse job. The file's state is looked at first: most ended jobs'
// files are read already, and that one lookup settles them.
constexpr std::string_view kRepairStrandedJobs =
    "UPDATE job SET status='queued', next_at=0, error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND kind='parse' AND status IN ('failed','done') AND file_id IS NOT NULL\n"
    "  AND EXISTS(SELECT 1 FROM file f WHERE f.id=job.file_id AND f.workspace_id=?1 AND f.state='queued'\n"
    "    AND f.deleted_at IS NULL)\n"
    "  AND NOT EXISTS(SELECT 1 FROM job k WHERE k.file_id=job.file_id AND k.kind='parse'\n"
    "    AND k.status IN ('queued','running'))\n"
    "  AND id=(SELECT k.id FROM job k WHERE k.file_id=job.file_id AND k.kind='parse'\n"
    "    ORDER BY k.updated_at DESC, k.id DESC LIMIT 1)";
// Ended parse jobs (from the kept job counts of parse batches) against
// waiting files (from the kept file counts): the statement that starts from
// the fewer rows.
constexpr std::string_view kEndedParseJobs =
    "SELECT COALESCE(SUM(c.n),0) FROM batch_job_count c JOIN batch b ON b.id=c.batch\n"
    "  WHERE b.workspace_id=?1 AND b.kind='parse' AND c.status IN ('failed','done')";
// The queued and running jobs, from the kept job counts (kept by batch: every
// job is written in the one workspace, the batch row is not needed).
constexpr std::string_view kActiveJobsKept =
    "SELECT COALESCE(SUM(n),0) FROM batch_job_count WHERE status IN ('queued','running')";
constexpr std::string_view kWaitingFiles =
    "SELECT COALESCE(SUM(n),0) FROM file_count WHERE workspace_id=?1 AND state='queued'";

constexpr std::string_view kRepairUploadingCopies =
    "UPDATE file_copy SET status='queued' WHERE workspace_id=?1 AND status='uploading'";

DbResult<int64_t> run_timed(Db& db, std::string_view sql) {
  const DbValue params[] = {kWorkspaceId, now_ms()};
  return db_execute(db, sql, params);
}

DbResult<int64_t> run_ws(Db& db, std::string_view sql) {
  const DbValue params[] = {kWorkspaceId};
  return db_execute(db, sql, params);
}

// Asked only where the kept job counts are there to read.
DbResult<bool> fewer_ended_jobs_than_waiting_files(Db& db) {
  const DbValue params[] = {kWorkspaceId};
  auto ended = query_count_dynamic(db, kEndedParseJobs, params);
  if (!ended) return std::unexpected(ended.error());
  auto waiting = query_count_dynamic(db, kWaitingFiles, params);
  if (!waiting) return std::unexpected(waiting.error());
  return *ended < *waiting;
}

// The order matters: cancelled batches are settled before what was running is
// queued again, failed jobs are looked at before they are requeued, and the
// restored-jobs count is taken after every job change.
DbResult<RepairCounts> repair_statements(Db& db) {
  RepairCounts c;
  if (auto r = run_timed(db, kRepairCancelledRunning); !r) return std::unexpected(r.error());
  if (auto r = run_ws(db, kRepairCancelledParsing); !r) return std::unexpected(r.error());
  if (auto r = run_timed(db, kRepairRequeueRunning); !r) return std::unexpected(r.error());
  auto a = run_timed(db, kRepairDoneLater);
  if (!a) return std::unexpected(a.error());
  c.done_later = *a;
  auto b = run_timed(db, kRepairRequeueShutdown);
  if (!b) return std::unexpected(b.error());
  c.requeued_shutdown = *b;
  auto ocr = run_timed(db, kRepairOcrCancelled);
  if (!ocr) return std::unexpected(ocr.error());
  c.ocr_again = *ocr;
  // Counted from the kept job counts where they are kept: a count over the
  // jobs walks every waiting one (a fifth of a second at a million).
  auto kept = batch_job_counts_kept(db);
  if (!kept) return std::unexpected(kept.error());
  auto jobs = *kept ? query_count_dynamic(db, kActiveJobsKept, {}) : count_active_jobs(db);
  if (!jobs) return std::unexpected(jobs.error());
  c.restored_jobs = *jobs;
  if (auto r = run_ws(db, kRepairParsingFiles); !r) return std::unexpected(r.error());
  auto from_jobs = *kept ? fewer_ended_jobs_than_waiting_files(db) : DbResult<bool>(false);
  if (!from_jobs) return std::unexpected(from_jobs.error());
  auto stranded = run_timed(db, *from_jobs ? kRepairStrandedJobs : kRepairStrandedFiles);
  if (!stranded) return std::unexpected(stranded.error());
  c.restored_jobs += *stranded;
  if (auto r = run_ws(db, kRepairUploadingCopies); !r) return std::unexpected(r.error());
  auto sources = count_live_sources(db);
  if (!sources) return std::unexpected(sources.error());
  c.live_sources = *sources;
  return c;
}

}  // namespace

// The repair is all or nothing: a failure half way would leave some jobs
// settled and others not, and the next start would judge them differently.
// The kept counts are checked only after an unclean exit: the check reads every
// file, and a clean run leaves them as the triggers kept them.
DbResult<RepairCounts> repair_interrupted_work(Db& db, bool unclean_exit) {
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto counts = repair_statements(db);
  if (!counts) {
    db_rollback_quietly(db);
    return counts;
  }
  if (auto c = db_commit(db); !c) return std::unexpected(c.error());
  if (unclean_exit) {
    if (auto checked = verify_file_counts(db); !checked) return std::unexpected(checked.error());
  }
  return counts;
}

}  // namespace qv
