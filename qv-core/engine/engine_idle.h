// The idle stop and the warm-up of the engine. The engine holds its models in
// memory; ten minutes without use and with nothing about to use it, the idle
// monitor stops it. `engine.warm` starts it ahead of the first search with one
// small query on a thread of its own, which then builds the vector cache.
// Neither waits for the engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct CoreState;

struct EngineIdleStatus {
  int64_t idle_ms = 0;
  int64_t threshold_ms = 0;
  int64_t in_flight = 0;
  int64_t ocr_active = 0;
  bool warming = false;
  bool jobs_pending = false;
  bool stopping = false;
  bool idle() const {
    return !stopping && idle_ms >= threshold_ms && in_flight == 0 && ocr_active == 0 && !warming && !jobs_pending;
  }
};

// The facts of the idle decision; counts the pending engine jobs under the
// library connection lock (a failed count counts as pending).
EngineIdleStatus engine_idle_status(CoreState& core);
// One look of the monitor: stops an idle engine; true when it stopped one.
bool stop_engine_if_idle(CoreState& core);
// Body of "qv-engine-idle": a look every idle_check until the stop flag.
void run_engine_idle_monitor(std::shared_ptr<CoreState> core);
// "stopping", "ai_off", "not_installed", "recent_failure", "busy", "running",
// "already_warming", "spawn_failed" or "started".
std::string warm_up_engine(CoreState& core);

}  // namespace qv
