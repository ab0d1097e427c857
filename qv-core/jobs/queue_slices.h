// The queueing of many read jobs in slices: a rebuild, a retry of failed
// files and the reads a scan's comparison leaves owed are written a tenth of
// a second at a time, each slice its own transaction, with the library let
// go between them, so the page and the workers are answered between two
// slices however many files wait. What is owed is a mark committed with the
// work that asked for it; each slice moves it on, the last drops it, and a
// stop or a kill leaves it for the workers of the next start.
// Thread-safe: one thread writes a mark at a time.
#pragma once

#include <string>
#include <string_view>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"

namespace qv {

// The reads of the source's files a comparison set waiting (state "queued",
// no queued read yet), owed in the parse batch: the mark written inside the
// caller's transaction, under a key of the scan job's. Its key.
DbResult<std::string> owe_scan_reads(Db& db, std::string_view source_id, std::string_view parse_batch,
                                     std::string_view scan_job_id);
// The same reads written at once, inside the caller's transaction (a scan
// whose task was cancelled queues them only to cancel them with the rest).
DbResult<void> write_scan_reads_now(Db& db, std::string_view source_id, std::string_view parse_batch, int64_t now);
// After the commit: the reads owed under `key` written in slices on the
// calling thread until none is left or the program stops; the files queued.
// Another thread already writing them (a worker that took the mark up) is
// left to it.
Answer<uint64_t> write_owed_scan_reads(CoreState& core, std::string_view key, std::string_view source_id,
                                       std::string_view parse_batch);

}  // namespace qv
