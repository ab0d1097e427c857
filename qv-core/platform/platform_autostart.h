// Start with the desktop session: the wish is the marker file `autostart.on` in
// the data folder; the mechanism is the XDG autostart entry
// `$XDG_CONFIG_HOME/autostart/com.quarvel.odsk.desktop` whose Exec line runs the
// program with `--autostart`. The two are kept in step at every start, and the
// page is told whether the wish is in force and what blocks it.
//
// A desktop environment disables an entry by `Hidden=true` or
// `X-GNOME-Autostart-enabled=false` in it: that is what "blocked" reports.
// Nothing is locked; the file system is the shared state and the last writer
// wins. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/records/status_records.h"

namespace qv {

// The marker file's name in the data folder.
inline constexpr std::string_view kAutostartMarker = "autostart.on";

// $XDG_CONFIG_HOME (default ~/.config) / autostart / com.quarvel.odsk.desktop.
std::filesystem::path autostart_entry_path();

// The start command as written on the Exec line: the running program's path in
// double quotes (Exec quoting applied), a blank, `--autostart`. The path part is
// empty when the program's path cannot be read.
std::string autostart_command();

// The Exec line of the entry (string escapes undone), or none when there is no
// readable entry or it has no Exec line.
std::optional<std::string> read_run_value();
// Writes the entry with the given Exec command (temporary file, then rename).
std::expected<void, std::string> write_run_value(const std::string& command);
// Removes the entry; a missing entry is success.
std::expected<void, std::string> delete_run_value();
// True when the entry exists and the session is told not to start it.
bool startup_approved_disabled();

// At start: writes a missing or stale entry when the marker is present, removes
// a leftover entry when it is absent. Failures are ignored.
void sync_autostart(const std::filesystem::path& data_folder);
// sync_autostart unless the data folder came from QV_DATA_DIR, on a thread of
// its own so that the start's main thread waits for no drive (the entry lies
// in the home folder, which may be a share); true when it started the sync.
bool maybe_sync_autostart(const std::filesystem::path& data_folder, bool custom_data_folder);
// For a launch with --autostart: true when the marker is present; otherwise the
// leftover entry is removed and the answer is false.
bool autostart_launch_allowed(const std::filesystem::path& data_folder);

// The state record the page shows.
AutostartState autostart_state(const std::filesystem::path& data_folder);
// Turns start with the session on or off; the new state, or the error text.
std::expected<AutostartState, std::string> set_autostart(const std::filesystem::path& data_folder, bool on);

}  // namespace qv
