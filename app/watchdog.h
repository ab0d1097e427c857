// The start-up watchdog: warns the user when the page has not had its first
// snapshot from the program within its time limit (30 s, 90 s for a start with the session),
// naming the logs folder. In the desktop window the warning is a message box
// about WebKitGTK; under the web shell it goes to standard error and repeats
// the address the shell printed. Runs on its own thread, shares only the
// start-up flags and the printed address, and is never joined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::app {

inline constexpr uint64_t kWatchdogSeconds = 30;
inline constexpr uint64_t kWatchdogAutostartSeconds = 90;

// The limit of this start: the constants above; in the test build only,
// QV_TEST_WATCHDOG_SECONDS (a whole number of seconds, at least 1) replaces it.
uint64_t startup_watchdog_seconds(bool autostart);

// Which shell the page is waited for in.
enum class WatchdogShell { desktop, web };

// The web shell's address as printed on standard output; any thread.
void note_web_shell_address(std::string address);
// The noted address, if any.
std::optional<std::string> web_shell_address();

// The interface language the library chose, once it is open: the watchdog's
// log line is written in it (before, in the system's language). Any thread.
void note_interface_language(bool english);

// Starts the watchdog thread (detached).
void start_startup_watchdog(std::filesystem::path data_folder, uint64_t limit_seconds, WatchdogShell shell);

// The thread body: returns silently when the page had its first snapshot in time or the core
// could not be opened; otherwise logs the reason and shows the warning.
void startup_watchdog(const std::filesystem::path& data_folder, uint64_t limit_seconds, WatchdogShell shell);

}  // namespace qv::app
