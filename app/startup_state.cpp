#include "app/startup_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qv::app {
namespace {

std::once_flag g_start_once;
std::optional<std::chrono::steady_clock::time_point> g_start;

// Never destroyed: the watchdog may still wait on them while the process
// exits, and destroying a condition a thread waits on blocks the exit until
// that wait ends (the watchdog's deadline).
std::mutex& first_data_mu() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::condition_variable& first_data_cv() {
  static std::condition_variable& cv = *new std::condition_variable;
  return cv;
}

}  // namespace

StartupState& startup_state() {
  static StartupState s;
  return s;
}

bool note_first_snapshot() {
  bool first = false;
  {
    // Set under the waiter's lock: it either saw the flag or is waiting when told.
    std::lock_guard lk(first_data_mu());
    first = !startup_state().first_snapshot_logged.exchange(true);
  }
  if (first) first_data_cv().notify_all();
  return first;
}

bool wait_first_snapshot(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(first_data_mu());
  return first_data_cv().wait_until(lk, deadline, [] { return startup_state().first_snapshot_logged.load(); });
}

void mark_process_start() {
  std::call_once(g_start_once, [] { g_start = std::chrono::steady_clock::now(); });
}

int64_t ms_since_process_start() {
  // g_start is written once, inside call_once, before any reader thread exists.
  if (!g_start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *g_start).count();
}

}  // namespace qv::app
