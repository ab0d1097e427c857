#include "qv-core/engine/engine_idle.h"

#include <thread>

#include "qv-base/clock.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/engine_check.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/state/on_demand.h"
#include "qv-core/state/threads.h"

namespace qv {
namespace {

EngineIdleStatus quick_status(CoreState& core) {
  EngineState& st = core.engine.get();
  EngineIdleStatus s;
  s.idle_ms = now_ms() - core.engine_last_activity_ms.load();
  s.threshold_ms = st.times.idle_threshold.count();
  s.in_flight = st.in_flight.load();
  s.ocr_active = st.ocr_active.load();
  s.warming = core.engine_warming.load();
  s.stopping = core.stop.load();
  return s;
}

}  // namespace

EngineIdleStatus engine_idle_status(CoreState& core) {
  EngineIdleStatus s = quick_status(core);
  LibraryLock lk(core);
  auto n = count_engine_jobs_pending(lk.db(), core.paused.load());
  s.jobs_pending = !n || *n > 0;
  return s;
}

bool stop_engine_if_idle(CoreState& core) {
  EngineState& st = core.engine.get();
  if (!quick_status(core).idle() || !engine_idle_status(core).idle()) return false;
  std::unique_lock lk(st.engine_mu, std::try_to_lock);
  if (!lk.owns_lock() || !st.process) return false;
  if (!engine_idle_status(core).idle()) return false;
  std::unique_ptr<EngineProcess> idle = std::move(st.process);
  {
    std::lock_guard slot(st.child_slot_mu);
    st.child_slot.reset();
  }
  st.engine_pid.store(0);
  idle.reset();  // the graceful stop
  lk.unlock();
  const std::string minutes = std::to_string(st.times.idle_threshold.count() / 60000);
  log_activity(core, "info", "engine", std::nullopt,
               bilingual_text(fill_template("AI 引擎已空闲 {} 分钟，已退出并把内存还给系统；下次要用时自动启动", {minutes}),
                              fill_template("AI Engine idle for {} min: exited and returned its memory to the system; it "
                                            "starts again automatically when needed",
                                            {minutes})));
  return true;
}

void run_engine_idle_monitor(std::shared_ptr<CoreState> core) {
  EngineState& st = core->engine.get();
  auto next = std::chrono::steady_clock::now() + st.times.idle_check;
  while (!core->stop.load()) {
    if (core->stop.sleep_until(next)) break;
    next = std::chrono::steady_clock::now() + st.times.idle_check;
    stop_engine_if_idle(*core);
  }
}

std::string warm_up_engine(CoreState& core) {
  EngineState& st = core.engine.get();
  if (core.stop.load()) return "stopping";
  if (!core.ai_on.load()) return "ai_off";
  if (!engine_installed(core) || has_engine_fault(core)) return "not_installed";
  const int64_t failed = st.last_start_failure_ms.load();
  if (failed > 0 && now_ms() - failed < st.times.warmup_backoff.count()) return "recent_failure";
  core.engine_last_activity_ms.store(now_ms());
  {
    std::unique_lock lk(st.engine_mu, std::try_to_lock);
    // The engine is up already (it indexed, or a search started it): the
    // vector cache may still be cold, and the first search would wait for it.
    if (!lk.owns_lock() || st.process) {
      const bool busy = !lk.owns_lock();
      lk = {};
      start_vector_cache_warmup(core);
      return busy ? "busy" : "running";
    }
  }
  // The warm-up thread is counted among the on-demand threads, which the
  // orderly shutdown waits for before the core goes.
  std::shared_ptr<CoreState> unowned(std::shared_ptr<CoreState>{}, &core);
  auto svc = std::make_shared<OnDemandServices>();
  svc->engine_request = [](CoreState& c, const std::string& method, const Json& params, std::chrono::seconds timeout,
                           uint8_t priority) {
    auto reply = engine_request(c, method, params, timeout, priority);
    // The vector cache takes seconds to read for a large library: read on the
    // warm-up thread once the engine answers, the first search by meaning
    // finds it ready.
    if (reply) (void)warm_vector_cache(c);
    return reply;
  };
  return start_engine_warmup(unowned, std::move(svc));
}

}  // namespace qv
