// What maintenance keeps per core: the last performance sample and the CPU
// reading it was measured against. Guarded by its own performance lock, taken
// before the library lock and never the other way round.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "qv-core/records/status_records.h"

namespace qv {

struct MaintenanceState {
  std::mutex perf_mu;
  std::optional<PerfSample> last_sample;
  std::chrono::steady_clock::time_point last_sample_at{};
  // The instant and combined CPU seconds of both processes at the last new sample.
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> prev_cpu;
  // Held for the whole of one installer download.
  std::mutex download_mu;
};

}  // namespace qv
