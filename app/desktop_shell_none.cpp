// Built without GTK and WebKitGTK: the program has the web shell only.
#include "app/entry_modes.h"
#include "app/shells.h"

namespace qv::app {

bool desktop_shell_available() { return false; }
int run_desktop_shell(const ShellOptions&) { return kExitShellFailed; }
void show_desktop_notice(std::string_view) {}

}  // namespace qv::app
