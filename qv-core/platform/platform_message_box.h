// The warning box the start-up path shows when the window or the core does not
// come up. The shell installs the handler that draws it (a modal dialog on the
// main loop); without one the warning goes to standard error. Tests install a
// recording handler. Safe from any thread; the call blocks until the box is
// closed.
#pragma once

#include <functional>
#include <string_view>

namespace qv {

using WarningBoxHandler = std::function<void(std::string_view caption, std::string_view text)>;

// Installs the handler; returns the one it replaced (empty for the default).
WarningBoxHandler set_warning_box_handler(WarningBoxHandler handler);

// Shows the warning and waits until it is closed.
void show_warning_box(std::string_view caption, std::string_view text);

}  // namespace qv
