#include "app/startup_state.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace qv::app {
namespace {

std::once_flag g_start_once;
std::optional<std::chrono::steady_clock::time_point> g_start;

}  // namespace

StartupState& startup_state() {
  static StartupState s;
  return s;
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
