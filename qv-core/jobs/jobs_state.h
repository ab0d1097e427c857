// The job subsystem's own state in the core (`core.jobs`).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/keyword_writer.h"
#include "qv-core/records/localized_text.h"

namespace qv {

struct JobsState {
  // Every worker's keyword documents go through this one writer.
  KeywordWriter keyword_writer;

  // The stop flag of each running scan's walk, by source id; removing the
  // source sets it. Held alone, never with another lock.
  std::mutex scans_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> scan_stops;

  // The full data disk as the person has been told of it (disk_full_notice.h):
  // told once a fill, a fill ended only by room that really came back.
  struct DiskFull {
    bool filling = false;                // a fill is open
    uint64_t least_room = 0;             // the least free space seen during it
    std::optional<int64_t> told_at;      // the last notice (the services' clock)
    std::optional<LocalizedText> held;   // a fill's notice waiting for its time
  };
  std::mutex disk_full_mu;
  DiskFull disk_full;  // guarded by `disk_full_mu`
  // Whether a fill is open, read without the lock after every step.
  std::atomic<bool> disk_full_open{false};

  // A step's failure that could not be written (the disk was full) leaves its
  // job "running" and its file waiting; it is written again once the data
  // folder's disk has more room than at the last try.
  struct UnrecordedFailure {
    ClaimedJob job;
    ApiError error;
    uint64_t room = 0;  // free bytes on the data folder's disk at the last try
  };
  std::mutex unrecorded_mu;
  std::vector<UnrecordedFailure> unrecorded;
  // Jobs that met the library busy and whose put-back met it busy too: left
  // "running", they are put back at a worker's next turn (guarded by
  // `unrecorded_mu`).
  std::vector<ClaimedJob> busy_put_backs;
  // Busy put-backs by job, counted apart from the job's tries; past the
  // services' bound its failure is recorded (guarded by `unrecorded_mu`).
  std::map<std::string, int> busy_counts;
  // Failures past that bound whose record met the library still busy:
  // written at a worker's next turn (guarded by `unrecorded_mu`).
  std::vector<std::pair<ClaimedJob, ApiError>> busy_failures;
  // Busy put-backs in a row, of any job, and whether the library has been
  // said to be held by another program since a step last got through
  // (guarded by `unrecorded_mu`).
  int busy_in_a_row = 0;
  bool held_told = false;

  // The sweep of keyword documents whose file is gone (keyword_sweep.h):
  // asked at every start and by removals; the walk's place while it is open
  // (guarded by `sweep_mu`, which the sweeping worker holds for its slice).
  std::atomic<bool> sweep_asked{true};
  std::mutex sweep_mu;
  bool sweep_open = false;
  std::string sweep_cursor;

  // Whether the removals of removed sources' documents a stop left owed are
  // still to be started (keyword_sweep.h): once a start, at a worker's turn.
  std::atomic<bool> owed_removals_asked{true};

  // Whether queueing a rebuild or a retry left unfinished may be owed
  // (queue_commands.h): looked for at the start, until none is found.
  std::atomic<bool> queueing_asked{true};
};

}  // namespace qv
