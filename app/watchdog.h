// The start-up watchdog: warns the user when the page has not reached the
// program within its time limit (30 s, 90 s for a start with the session),
// naming the logs folder. Runs on its own thread, shares only the start-up
// flags, and is never joined.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::app {

// Look at the page's first call this often.
inline constexpr int kWatchdogPollMs = 500;
inline constexpr uint64_t kWatchdogSeconds = 30;
inline constexpr uint64_t kWatchdogAutostartSeconds = 90;

// Starts the watchdog thread (detached).
void start_startup_watchdog(std::filesystem::path data_folder, uint64_t limit_seconds);

// The thread body: returns silently when the page called in time or the core
// could not be opened; otherwise logs the reason and shows the warning box.
void startup_watchdog(const std::filesystem::path& data_folder, uint64_t limit_seconds);

}  // namespace qv::app
