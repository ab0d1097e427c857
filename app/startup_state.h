// What the start-up path shares between the main thread, the command threads and
// the start-up watchdog: the instant the process began and four flags that go
// from false to true once and are never reset. Atomics, and one wait for the
// page's first snapshot; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::app {

struct StartupState {
  std::atomic<bool> setup_done{false};             // the window set-up finished
  std::atomic<bool> core_open_failed{false};       // the core could not be opened
  std::atomic<bool> ui_called{false};              // the page reached the program
  std::atomic<bool> first_snapshot_logged{false};  // the "first data" line was written
};

StartupState& startup_state();

// Sets first_snapshot_logged and wakes wait_first_snapshot; true for the call
// that set it (the first one).
bool note_first_snapshot();
// Sleeps until the page's first snapshot was noted or `deadline` passed,
// whichever comes first, with no timed turn in between; whether it was noted.
bool wait_first_snapshot(std::chrono::steady_clock::time_point deadline);

// Stores the process start instant; only the first call counts.
void mark_process_start();
// Milliseconds since the stored start instant; 0 when none was stored.
int64_t ms_since_process_start();

}  // namespace qv::app
