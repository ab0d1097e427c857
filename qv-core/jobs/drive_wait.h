// The file steps on drives other than the data folder's. A drive that stops
// answering (a stale network share, a FUSE drive whose daemon hangs) holds any
// system call that touches it for as long as it hangs, so a worker never
// touches such a drive itself: what a step looks at there goes through the
// bounded drive look, and a job whose file lies on a drive that does not answer
// is put back in the queue for a while, untouched and not counted as a try.
// Its drive answering again, the job runs as usual; meanwhile the other
// workers go on with the rest of the queue. Any thread; no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/job_services.h"

namespace qv {

// How long a job whose file's drive does not answer waits before it is tried
// again: a drive that answers again is back at work within this time, and a
// library of thousands of files on a hung drive costs the queue one round of
// put-backs per source in that time, not one per file.
inline constexpr std::chrono::milliseconds kDriveRetryDelay{10'000};

// What a file step looks at before it reads a file.
struct JobFileLook {
  bool online_only = false;  // its content is only in a cloud drive (is_online_only_file)
  bool inside_root = true;   // it still lies inside its source folder (is_inside_root)
};

// Both looks in one bounded look at the file's drive; none when the drive does
// not answer within the deadline, or a look there is still stuck, or `stop` is
// raised meanwhile (the wait ends then).
std::optional<JobFileLook> look_at_job_file(const std::string& path, bool read_cloud_contents,
                                            const std::optional<std::string>& source_path, StopFlag* stop = nullptr);

// The SHA-256 of a file in lower-case hex, read a block at a time: on the data
// folder's own drive straight away, elsewhere on one look thread that waits
// for each block at most the look's deadline; none when the file cannot be
// read, its drive stops answering on the way, or `stop` is raised.
// The wait for a block on another drive ends at the stop too, not at the
// look's deadline.
std::optional<std::string> file_sha256_within_looks(const std::string& path, const std::filesystem::path& data_dir,
                                                    StopFlag* stop = nullptr);

// Whether the drive holding `path` is known not to answer, for a worker: a
// look there is still stuck, and the drive is not slow or the look has waited
// past a slow drive's wait (drive_look_hangs).
bool drive_not_answering(const std::string& path);

// How often a long read asks the drive of its file itself whether it answers.
inline constexpr std::chrono::milliseconds kReadDriveLookEvery{2000};

// A test that work on a drive is to be given up, asked with the path it is at
// (a file a reader reads, the folder the scan walk is in; the walk moves from
// drive to drive when a share is mounted below a source's root): true once the
// drive holding that path is known not to answer, and, every
// kReadDriveLookEvery, when it does not answer a look at that path. For
// parser::ReadsGiveUpWhen and WalkOptions::give_up alike; one per piece of work.
// With `own_work` (the drive's own work: a scan's walk, a worker's read or
// copy, never a command's wait) a slow drive is waited for at its pace: a
// look stuck there gives up the work only once it hangs (drive_look_hangs),
// and the look at the path waits drive_own_deadline.
std::function<bool(const std::string& path)> give_up_when_drive_hangs(bool own_work = false);

// Puts a claimed job back in the queue, uncounted, due `delay` from now: its
// claim is taken back with the try it cost, no failure is recorded, and the
// rows it marked as being worked on (a parsing file, an uploading copy) wait
// again. With `whole_source`, the source's other waiting file jobs wait as
// long. The one way a job goes back untried: at the stop, for a drive that
// does not answer, for a busy library, for a cancelled installation. An error
// when the write found the library busy, or the stop ended the wait for it.
Answer<void> put_back_uncounted(CoreState& core, const ClaimedJob& job, std::chrono::milliseconds delay,
                                bool whole_source = false);

// Puts a claimed job whose file's drive does not answer back in the queue for
// kDriveRetryDelay: its claim is taken back, no failure is recorded, and the
// rows it marked as being worked on (a parsing file, an uploading copy) wait
// again. When the source folder itself lies on that drive, the source's other
// waiting file jobs wait as long, so the queue is not walked file by file.
Answer<void> put_back_for_drive(CoreState& core, const ClaimedJob& job, const std::string& path,
                                const std::optional<std::string>& source_path);

// Whether a step failed because the library stayed locked past the lock wait
// (SQLite's "database is locked" / "database table is locked"): no fault of
// the job's file, so it is read again later rather than failed.
bool is_busy_library(const ApiError& e);

// Busy put-backs in a row, of any job, after which the library is said to be
// held by another program, once until a step gets through again.
inline constexpr int kBusyLibraryTellAfter = 3;

// Puts a claimed job that met the library busy back in the queue for
// the services' busy_library_delay as a hung drive's job is: the claim taken back, no
// failure recorded, no try counted. An error when the put-back's own write
// found the library still busy.
Answer<void> put_back_for_busy_library(CoreState& core, const ClaimedJob& job);

}  // namespace qv
