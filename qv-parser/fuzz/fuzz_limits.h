// Limits of the fuzz targets: the background limits with a smaller work budget
// and time-out, so every input ends in well under a second.
#pragma once

#include "qv-parser/parser.h"

namespace qv::parser::fuzz {

inline ParseLimits limits() {
  auto l = worker_limits();
  l.max_work = 2'000'000;
  l.max_chars = 1'000'000;
  l.timeout = std::chrono::seconds(5);
  return l;
}

}  // namespace qv::parser::fuzz
