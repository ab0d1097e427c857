// The performance figures: CPU and memory of this process and the AI engine's,
// the library's size, stored vectors, jobs finished in the last minute and the
// engine's state. One sample per second per core: callers within a second of
// the last new sample (the page's panel, each snapshot build) share it. Never
// fails; what cannot be measured reads as its fallback. Any thread.
#pragma once

#include <chrono>
#include <functional>

#include "qv-core/core/core.h"
#include "qv-core/platform/platform_process_stats.h"
#include "qv-core/records/status_records.h"

namespace qv {

struct PerfProbes {
  std::function<std::optional<ProcessReading>(int pid)> read_process;
  std::function<int()> self_pid;
  std::function<uint32_t()> cores;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<int64_t()> wall_ms;
  // The engine's process id (0 when none runs) and whether a request to it is in progress.
  std::function<uint32_t(const CoreState&)> engine_pid;
  std::function<bool(const CoreState&)> engine_busy;
};

// This machine's clocks and /proc; the engine as the engine view reports it.
PerfProbes system_perf_probes();

// Jobs finished this long ago or less count in the rates.
inline constexpr int64_t kPerfRateWindowMs = 60'000;

PerfSample sample_performance(CoreState& core, const PerfProbes& probes);

}  // namespace qv
