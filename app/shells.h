// The two ways the program shows its page: the desktop window (GTK with
// WebKitGTK) and the loopback web shell. Each runs the window set-up, its event
// loop on the main thread, and the orderly shutdown when the loop ends (window
// closed, SIGINT or SIGTERM). Main thread only.
#pragma once

#include <string_view>

#include "app/app_start.h"

namespace qv::app {

struct ShellOptions {
  StartOptions start;
  bool autostart = false;  // launched with the session: the window starts minimised
};

// QV_WEB_SHELL set: the web shell on that port (0 picks one).
int run_web_shell(const ShellOptions& opts, int port);

// True when this program carries the desktop window.
bool desktop_shell_available();
// The desktop window; exit code 101 when it cannot be built (no display).
int run_desktop_shell(const ShellOptions& opts);
// A warning box shown before any window, for a start that ends at once; does
// nothing without the desktop window or a display.
void show_desktop_notice(std::string_view text);

}  // namespace qv::app
