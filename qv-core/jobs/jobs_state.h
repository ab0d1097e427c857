// The job subsystem's own state in the core (`core.jobs`).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/keyword_writer.h"

namespace qv {

struct JobsState {
  // Every worker's keyword documents go through this one writer.
  KeywordWriter keyword_writer;

  // The stop flag of each running scan's walk, by source id; removing the
  // source sets it. Held alone, never with another lock.
  std::mutex scans_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> scan_stops;

  // The person was told the disk is full: told once while it stays full, not
  // once a file. A later step of the kind that met it succeeding shows room
  // came back, and the next full disk is told again. The kind is guarded by
  // `disk_full_mu`; the flag is read without it on every step's end.
  std::atomic<bool> disk_full_told{false};
  std::mutex disk_full_mu;
  std::string disk_full_kind;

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
};

}  // namespace qv
