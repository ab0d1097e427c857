// The worker threads and the steps they run. A worker loops until the stop
// flag: it honours the pause switch, gives pending mail vectors a pass every
// 2 s, claims one job under the library lock and runs the step of its kind;
// a step's failure is recorded on the job (and on the file for file steps) and
// never ends the thread. Every step runs inside a catch-all, so an exception
// becomes a failed job rather than a dead worker.
//
// Steps take the library lock (`LibraryLock`) only around their statements;
// parsing, hashing, OCR and the keyword-index writes run without it.
#pragma once

#include "qv-core/sources/path_keys.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-search/indexing.h"

namespace qv {

// An idle worker sleeps until the job bell rings it (a write to the job queue
// committed: a job queued, put back, retried or let go; see job_bell.h), the
// pause is lifted, the earliest job put back for later comes due, or the
// stop; at the latest it wakes for its next mail-vector pass. A change the
// page shows alone wakes no worker.
inline constexpr unsigned kWorkerWakes = kWakeOnJob | kWakeOnResume;
// A paused worker sleeps at most this long between its looks at the switch
// (the command that lifts the pause rings it at once).
inline constexpr std::chrono::milliseconds kPausedWait{2000};
// How often each worker gives unfinished mail vectors a pass.
inline constexpr std::chrono::milliseconds kMailVectorInterval{2000};
// Claims a failing parse gets before the file is failed for good.
inline constexpr int64_t kParseAttempts = 3;

// The library lock for the queue's own writes (a claim, a step's first state),
// taken after the keyword index's lock: such a write then runs between two
// keyword transactions instead of sleeping in SQLite's busy wait on the shared
// database file while it holds the library lock every other thread needs.
// The same order as the scan's, index first.
class QueueWriteLock {
 public:
  explicit QueueWriteLock(CoreState& core);
  // The library's wait ends at the program's stop; `owns()` tells.
  QueueWriteLock(CoreState& core, GiveUpAtStop);
  bool owns() const { return library_.owns(); }
  Db& db() { return library_.db(); }

 private:
  std::unique_lock<std::mutex> index_;
  LibraryLock library_;
};

// What a step ends with when the program's stop ends its wait for the
// library (its holder may be a long write that lets go only at the stop):
// "E_CANCELLED", which the failure handling at the stop records as no failure.
// The job and its rows stay as the library has them; the next start queues a
// job left running again.
ApiError step_stopped();
// Whether a step's failure is the program's stop rather than a fault.
bool is_step_stopped(const CoreState& core, const ApiError& e);

// The body of every worker thread; returns once it has seen the stop flag.
void run_next_job(std::shared_ptr<CoreState> core);
// Body of the keyword writer's thread: writes the documents the workers hand
// over until the stop flag, then what is still waiting.
void run_keyword_writer(std::shared_ptr<CoreState> core);
// One claim and its step, with the failure handling; false when nothing was
// claimable (or the claim failed).
bool run_one_job(const std::shared_ptr<CoreState>& core);
// The step of the job's kind, inside the catch-all. A kind outside the table fails.
Answer<void> run_job_step(const std::shared_ptr<CoreState>& core, const ClaimedJob& job);
// Records a step's failure: requeued when the engine was ended for shutdown,
// else logged and recorded on the job and, for parse and OCR jobs, on the file.
// A full data disk is told (once a fill) unless `tell_disk_full` is false, as
// for a failure recorded again later.
void handle_step_failure(CoreState& core, const ClaimedJob& job, const ApiError& e, bool tell_disk_full = true);
// The same, never throwing; a failure whose record did not fit on the disk is
// kept and written once the data folder's disk has more room.
void settle_step_failure(CoreState& core, const ClaimedJob& job, const ApiError& e);

Answer<void> run_scan_job(const std::shared_ptr<CoreState>& core, const ClaimedJob& job);
Answer<void> run_parse_step(CoreState& core, const ClaimedJob& job);

// The first thing a parse step does, under the library lock: the live file's
// row and stamp, with the file marked "parsing"; when the file is gone the job
// is marked done and `live` is false.
struct ParseStart {
  bool live = false;
  FileForParse file;
  FileStamp stamp;
};
DbResult<ParseStart> begin_parse(Db& db, const ClaimedJob& job, int64_t now);
// Hands a start done at the claim to the next parse step of that job on this
// thread, which then skips its own (and its wait for the library lock).
void hand_over_parse_start(const std::string& job_id, ParseStart start);
Answer<void> run_ocr_step(CoreState& core, const ClaimedJob& job);
Answer<void> run_embed_step(CoreState& core, const ClaimedJob& job);
Answer<void> run_engine_install_step(CoreState& core, const ClaimedJob& job);
Answer<void> run_reindex_step(CoreState& core, const ClaimedJob& job);
Answer<void> run_copy_step(const std::shared_ptr<CoreState>& core, const ClaimedJob& job);

// Whether copies can be written to the location now, for a caller that already
// holds the library lock: the disk is tested under it, so a hung drive stalls
// every command meanwhile. Prefer the lock-free form in copy_target.h.
Answer<bool> is_storage_location_available(CoreState& core, Db& db, std::string_view location_id);
// Parks a copy whose drive is gone: the row waits for its device, the job is done.
Answer<void> wait_for_copy_device(CoreState& core, const std::string& job_id, const std::string& file_id,
                                  const std::string& location_id);
// The availability monitor's thread body.
void monitor_source_availability(std::shared_ptr<CoreState> core);
// One pass of the monitor: sources gone or back, copies whose drive returned.
// With `answer_questions`, the snapshot's questions about drives are answered
// too, in the same hand-offs to the drives' look threads (the monitor's turn).
void run_availability_pass(CoreState& core, bool answer_questions = false);
// The monitor's answers to the snapshot's questions about drives: those about
// a removed source or location are forgotten, the others asked again, with
// the looks `along` at their drives; a new answer marks the state changed.
void answer_drive_questions(CoreState& core, DriveAnswers::LooksByDrive along = {});

// Ends a file known by its name only ("legacy", "cloud"): a name-only keyword
// document, its state, the job done. With a stamp, the document and the state
// are written only while the file's row carries it. A failed write of the
// document or the rows is the step's failure, the job left as it is.
Answer<void> finish_without_text(CoreState& core, std::string_view job_id, std::string_view file_id,
                                 std::string_view name, std::string_view state,
                                 const std::optional<FileStamp>& stamp = std::nullopt);


// After a keyword write: when the file was deleted meanwhile, its document and
// vectors go too. True when the file is still live.
bool keep_document_if_live(CoreState& core, std::string_view file_id);

// A file step's text into the keyword index: the document (its name and pages)
// written while the file's row still carries the stamp the step read, the file
// matched to the smart folders. False when the file was deleted or changed
// meanwhile: the document is not written (a deleted file's document and
// vectors are gone again) and the job is done, so the caller records nothing more.
Answer<bool> write_keyword_document(CoreState& core, const ClaimedJob& job, const search::DocumentInput& doc,
                                    const FileStamp& stamp);

}  // namespace qv
