// The job subsystem's own state in the core (`core.jobs`).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qv-core/jobs/keyword_writer.h"

namespace qv {

struct JobsState {
  // Every worker's keyword documents go through this one writer.
  KeywordWriter keyword_writer;

  // The stop flag of each running scan's walk, by source id; removing the
  // source sets it. Held alone, never with another lock.
  std::mutex scans_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> scan_stops;

  // The person was told the disk is full; told once a run, not once a file.
  std::atomic<bool> disk_full_told{false};
};

}  // namespace qv
