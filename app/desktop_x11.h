// What the desktop window needs of X11 itself: whether the window's position
// can be read and set (an X11 display; on Wayland the desktop places windows),
// and the focus hand-off after a start with the desktop session: the window
// starts minimised and asks not to take the focus; a window manager that gives
// it the focus anyway is asked to activate the topmost ordinary window of
// another program instead. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace qv::app {

bool display_places_windows(GtkWindow* window);
// True when another program's window was asked to take the focus.
bool pass_focus_to_another_program(GtkWindow* window);

}  // namespace qv::app
