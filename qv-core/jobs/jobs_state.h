// The job subsystem's own state in the core (`core.jobs`).
#pragma once

#include "qv-core/jobs/keyword_writer.h"

namespace qv {

struct JobsState {
  // Every worker's keyword documents go through this one writer.
  KeywordWriter keyword_writer;
};

}  // namespace qv
