// The kept job counts of the batches: table `batch_job_count`, one row per
// batch and job status, kept by triggers with every job row, which the task
// list reads instead of counting the jobs. Functions here run on the caller's
// connection.
#pragma once

#include "qv-core/db/db.h"

namespace qv {

// Makes the table and its triggers where they are missing, filled from the
// jobs, in one BEGIN IMMEDIATE transaction (outside any other), and marks the
// connection as one that may read them. Runs after the migrations at every open.
DbResult<void> ensure_batch_job_counts(Db& db);

// Whether the kept counts are there to read on this connection; never writes.
DbResult<bool> batch_job_counts_kept(Db& db);

}  // namespace qv
