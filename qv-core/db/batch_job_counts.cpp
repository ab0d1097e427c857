// The kept job counts of the batches.
//
// The task list is part of every snapshot and counts each batch's jobs by
// status; a first indexing leaves one parse batch of as many jobs as there
// are files, so counting them each time walked every job row under the
// library lock (150 ms at 100,000 files, growing with the library). So the
// jobs are counted per batch and status by triggers in the transaction of
// every job change, whichever connection makes it. A row whose count went to
// 0 stays; readers leave it out.
//
// The table and its triggers are made, and filled from the jobs, in one
// transaction by the open, after the migrations and before any other
// connection of the program writes; an earlier program that opens the
// library keeps them too, since triggers live in the file. A job replaced by
// INSERT OR REPLACE is deleted without its trigger: nothing here writes jobs
// that way.
#include "qv-core/db/batch_job_counts.h"

#include <string_view>

#include "qv-core/db/kept_counts.h"

namespace qv {
namespace {

constexpr std::string_view kCreateCounts = R"sql(
CREATE TABLE batch_job_count(
  batch TEXT NOT NULL,
  status TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(batch, status)
) WITHOUT ROWID;
CREATE TRIGGER batch_job_count_insert AFTER INSERT ON job BEGIN
  INSERT INTO batch_job_count(batch,status,n) VALUES(new.batch,new.status,1)
    ON CONFLICT(batch,status) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER batch_job_count_delete AFTER DELETE ON job BEGIN
  UPDATE batch_job_count SET n=n-1 WHERE batch=old.batch AND status=old.status;
END;
CREATE TRIGGER batch_job_count_update AFTER UPDATE OF batch,status ON job
  WHEN old.batch IS NOT new.batch OR old.status IS NOT new.status
BEGIN
  UPDATE batch_job_count SET n=n-1 WHERE batch=old.batch AND status=old.status;
  INSERT INTO batch_job_count(batch,status,n) VALUES(new.batch,new.status,1)
    ON CONFLICT(batch,status) DO UPDATE SET n=n+1;
END;
INSERT INTO batch_job_count(batch,status,n)
  SELECT batch, status, count(*) FROM job WHERE batch IS NOT NULL AND status IS NOT NULL GROUP BY batch, status;
)sql";

constexpr std::string_view kDrops[] = {
    "DROP TRIGGER IF EXISTS batch_job_count_insert", "DROP TRIGGER IF EXISTS batch_job_count_delete",
    "DROP TRIGGER IF EXISTS batch_job_count_update", "DROP TABLE IF EXISTS batch_job_count"};

const KeptCounts kCounts{
    "qv.batch_job_counts",
    "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'batch\\_job\\_count\\_%' ESCAPE '\\'",
    3, kDrops, kCreateCounts};

}  // namespace

DbResult<void> ensure_batch_job_counts(Db& db) { return ensure_kept_counts(db, kCounts); }

DbResult<bool> batch_job_counts_kept(Db& db) { return kept_counts_present(db, kCounts); }

}  // namespace qv
