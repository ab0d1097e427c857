// The queue's side of the commands that put work back into the queue or take
// it out: the AI switch and the AI work queue, rebuild and retry, cancel and
// resume, copies, the engine installation and the scan of one source.
//
// Those taking the core take the library lock themselves (the caller must not
// hold it); those taking a connection run on the caller's held connection,
// inside the caller's transaction when it has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

// Stores "ai_on", sets the flag, holds or releases the waiting AI jobs; the
// number of jobs changed. Switching on then queues the missing AI work.
Answer<uint64_t> set_ai_enabled(CoreState& core, bool on);
// Queues OCR and embedding for every file lacking them, when the engine is
// installed and AI is on; the number of files found.
Answer<uint64_t> enqueue_ai_work(CoreState& core);
// Every live file not waiting for OCR back to "queued" with a parse job, in
// one batch; a file already queued keeps its one queued read. Answers the
// number of files once the batch and the mark of what is owed are committed;
// the files are queued beside, in short slices with the library let go
// between them (queue_slices.h). At the stop that ends with what is written,
// and the workers of the next start write the rest.
Answer<uint64_t> rebuild_index(CoreState& core);
// Failed files (of one source, or all) queued again, answered and written as
// a rebuild; the number of failed files.
Answer<uint64_t> retry_failed_files(CoreState& core, const std::optional<std::string>& source_id);
// A worker's turn at the queueing a stop or a kill left owed: one slice of
// it, unless none is owed or another thread writes it; true when more is left.
bool continue_owed_queueing(CoreState& core);
// The task id of the queued or running keyword rebuild, else of a new one.
DbResult<std::string> start_keyword_rebuild(Db& db);
Answer<TaskCancelResult> cancel_task(CoreState& core, const std::string& task_id);
Answer<uint64_t> resume_task(CoreState& core, const std::string& task_id);
// One batch of copy jobs, one per file and location; the number queued.
Answer<uint64_t> enqueue_copies(CoreState& core, const std::vector<std::string>& file_ids,
                                const std::vector<std::string>& location_ids);
// The (file, location) pairs queued again, one batch per location; the number queued.
Answer<uint64_t> requeue_copies(CoreState& core, const std::vector<std::pair<std::string, std::string>>& pairs);
// Failed copies and copies waiting for their drive queued again; the number found.
Answer<uint64_t> retry_failed_copies(CoreState& core);
// False when an installation is already queued or running.
DbResult<bool> enqueue_engine_install(Db& db);
// A scan batch with one scan job, unless a scan of the source is queued or running.
DbResult<void> enqueue_scan(Db& db, std::string_view source_id, const LocalizedText& title);
// Ends the walk of the source's running scan, if any, at its next folder or
// entry. Whatever the walk had found is then compared with nothing; the
// removal itself has already made any comparison of it a no-op.
void stop_running_scan(CoreState& core, std::string_view source_id);

}  // namespace qv
