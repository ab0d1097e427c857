// Indexes added for speed alone: results are the same with or without them.
//
// They are not part of any migration script. A library remembers only the
// number of its last script, so an index added to an old script would never
// reach a library that ran that script before; instead this step runs after
// the migrations at every open and creates whatever is missing.
#include "qv-core/db/migrations.h"

#include "qv-core/db/db.h"

namespace qv {
namespace {

// The job queue at scale: idx_job_claim holds only queued jobs, in claim order
// (kind rank, then age), and covers every column the claim reads, so a
// worker's claim walks to the first due job instead of sorting the whole
// queue. idx_job_batch_status answers "does this batch still have work / a
// cancelled job" without reading all of a large batch's jobs; idx_batch_kind
// finds the newest batch of a kind without the jobs of other kinds.
//
// The UI snapshot on a large library: idx_file_recent lists the newest live
// files, idx_file_source_state counts files by source and state in one pass,
// idx_file_path_lower finds a path whatever its ASCII case.
//
// The performance figures, sampled every second: idx_job_kind_status_updated
// counts jobs by kind and state and finds the recently finished ones.
//
// The paged file list, asked again every 3 s while it is on screen: its count
// walks idx_file_live_count source by source, never reading a file row, and
// jumps straight to the wanted states; idx_file_source_recent and
// idx_file_state_recent give the newest files of one source or one state
// without walking past everyone else's.
constexpr std::string_view kExtraIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_job_claim ON job(workspace_id,
  CASE kind WHEN 'scan' THEN 0 WHEN 'copy' THEN 1 WHEN 'engine_install' THEN 1 WHEN 'parse' THEN 2 WHEN 'ocr' THEN 3 ELSE 4 END,
  created_at, next_at, id, kind) WHERE status='queued';
CREATE INDEX IF NOT EXISTS idx_job_batch_status ON job(batch, status);
CREATE INDEX IF NOT EXISTS idx_batch_kind ON batch(workspace_id, kind, created_at);
CREATE INDEX IF NOT EXISTS idx_file_recent ON file(workspace_id, mtime DESC, id DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_file_source_state ON file(workspace_id, source_id, state, retries) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_file_path_lower ON file(workspace_id, LOWER(path)) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_job_kind_status_updated ON job(workspace_id, kind, status, updated_at);
CREATE INDEX IF NOT EXISTS idx_file_live_count ON file(workspace_id, deleted_at, source_id, state);
CREATE INDEX IF NOT EXISTS idx_file_source_recent ON file(workspace_id, source_id, mtime DESC, id DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_file_state_recent ON file(workspace_id, state, mtime DESC, id DESC) WHERE deleted_at IS NULL;
)sql";

// A rule the library keeps, not an index: at most one queued read of a file,
// whoever queues it (a rebuild, a retry, a scan's changed row, a follow-up),
// so work asked twice is not done twice. A second queued parse job of a file
// is dropped as it is inserted; a running one does not count, since a file
// changed during its read must be read once more. A read put back in the queue
// (the start's repair of a killed run, a retry after a failed step, a drive
// found busy) is dropped instead when the file already has a queued read: the
// queued one reads the file as it is now, for both. Made at every open, like
// the indexes above, once a library from before it has lost its extra queued
// jobs (the oldest of each file's is kept).
constexpr std::string_view kOneQueuedReadName =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
    "('job_one_queued_read','job_one_queued_read_back')";
constexpr int64_t kOneQueuedReadTriggers = 2;
constexpr std::string_view kOneQueuedRead = R"sql(
BEGIN IMMEDIATE;
DELETE FROM job WHERE kind='parse' AND status='queued' AND file_id IS NOT NULL
  AND EXISTS(SELECT 1 FROM job k WHERE k.file_id=job.file_id AND k.kind='parse' AND k.status='queued'
    AND k.rowid<job.rowid);
CREATE TRIGGER IF NOT EXISTS job_one_queued_read BEFORE INSERT ON job
  WHEN NEW.kind='parse' AND NEW.status='queued' AND NEW.file_id IS NOT NULL
  AND EXISTS(SELECT 1 FROM job k WHERE k.file_id=NEW.file_id AND k.kind='parse' AND k.status='queued')
BEGIN SELECT RAISE(IGNORE); END;
CREATE TRIGGER IF NOT EXISTS job_one_queued_read_back AFTER UPDATE OF status ON job
  WHEN NEW.kind='parse' AND NEW.status='queued' AND OLD.status<>'queued' AND NEW.file_id IS NOT NULL
  AND EXISTS(SELECT 1 FROM job k WHERE k.file_id=NEW.file_id AND k.kind='parse' AND k.status='queued'
    AND k.rowid<>NEW.rowid)
BEGIN DELETE FROM job WHERE rowid=NEW.rowid; END;
COMMIT;
)sql";

}  // namespace

DbResult<void> ensure_extra_indexes(Db& db) {
  if (auto r = db_execute_batch(db, kExtraIndexes); !r) return r;
  auto made = query_count_dynamic(db, kOneQueuedReadName, {});
  if (!made) return std::unexpected(made.error());
  if (*made == kOneQueuedReadTriggers) return {};
  auto r = db_execute_batch(db, kOneQueuedRead);
  if (!r) db_rollback_quietly(db);
  return r;
}

}  // namespace qv
