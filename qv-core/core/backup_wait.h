// When the automatic backup copies: not while the library is at work.
//
// A copy (VACUUM INTO) reads the library in one read transaction from its
// first page to its last; for as long as it runs, no checkpoint can start the
// library's log over, so every commit of the work going on meanwhile makes the
// log file longer: half a gigabyte for the two minutes a million-file library
// takes to copy while its files are read, on top of the library and its copy.
// So the automatic backup waits while a job is due or running (a scan, the
// reading of files, any queued work), looking again every kBackupWorkLook,
// and copies once the work is quiet. A library that never goes quiet is still
// copied once it has waited kBackupWorkWaitMax. The wait is counted across
// starts, from the moment the backup came due (a day after the newest backup,
// or after the library was made when there is none), so sessions shorter than
// the bound, each at work while it lasts, still get their backup: at the first
// look once it has been due longer than the bound. Paused work writes nothing
// and does not hold the copy back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "qv-core/core/core.h"

namespace qv {

// How often a waiting backup looks at the work again.
inline constexpr std::chrono::seconds kBackupWorkLook{30};
// The longest a backup waits for the work to go quiet.
inline constexpr std::chrono::seconds kBackupWorkWaitMax{2 * 3600};

// Whether the library has work that writes now: a job running, or one queued
// and due, unless the work is paused. Read through a read-only
// connection of its own, so a long transaction of the work (a scan's
// comparison) does not hold the look; a library that cannot be read counts as
// quiet (the backup then meets the fault itself and says so).
bool library_at_work(CoreState& core);

// How long the automatic backup has been due by the wall clock: since a day
// after the newest backup's time, or, with no backup, since the library file
// was made (when the file system keeps that time). Negative while not yet due;
// none when not known.
std::optional<std::chrono::milliseconds> backup_due_for(const std::filesystem::path& data_dir);

// The automatic backup's wait for quiet work, one due backup at a time.
class BackupQuietWait {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // True when the due backup should wait and look again at `now` +
  // kBackupWorkLook: `at_work` says the work goes on and the backup has
  // waited less than kBackupWorkWaitMax, both since it first came due in this
  // run and, when known, `due_for` (how long it has been due across starts).
  // False ends the wait: the backup copies now, and the next one waits afresh.
  bool should_wait(TimePoint now, bool at_work, std::optional<std::chrono::milliseconds> due_for = std::nullopt);
  // Whether the due backup is waiting now.
  bool waiting() const { return due_since_.has_value(); }

 private:
  std::optional<TimePoint> due_since_;
};

}  // namespace qv
