// The desktop's X11 window-manager hints, kept apart because Xlib's macros
// (None, Status, Success, ...) must not reach the rest of the shell.
#include "app/desktop_x11.h"

#include <gdk/gdkx.h>
#include <unistd.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <vector>

#include "app/window_placement.h"

namespace qv::app {
namespace {

// Up to 4096 32-bit units are read and the rest of a longer property is left out. A missing
// property, one of another type, or a format other than 32 gives an empty vector, so callers test
// for empty before taking item 0.
std::vector<unsigned long> window_property(Display* x, Window win, Atom name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, win, name, 0, 4096, False, type, &actual, &format, &count, &left, &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);  // 32-bit items arrive as longs
    out.assign(items, items + count);
  }
  // Outside the success branch because Xlib can hand back a buffer with no items in it, which
  // still has to be freed.
  if (data) XFree(data);
  return out;
}

}  // namespace

bool display_places_windows(GtkWindow* window) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window))); }

bool pass_focus_to_another_program(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = DefaultRootWindow(x);
  auto atom = [&](const char* name) { return gdk_x11_get_xatom_by_name_for_display(display, name); };
  // Each return after this push has to come after the matching pop at the end; otherwise later X
  // errors would be swallowed too.
  gdk_x11_display_error_trap_push(display);  // a window may close while it is looked at
  std::vector<unsigned long> stacking = window_property(x, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  std::reverse(stacking.begin(), stacking.end());  // the list runs from the bottom up
  // Cut only after the reversal, so the windows dropped are the lowest ones. Each window kept
  // costs several round trips to the X server.
  if (stacking.size() > kFocusCandidateLimit) stacking.resize(kFocusCandidateLimit);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  const Atom hidden = atom("_NET_WM_STATE_HIDDEN"), above = atom("_NET_WM_STATE_ABOVE"),
             skip = atom("_NET_WM_STATE_SKIP_TASKBAR"), normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  std::vector<FocusCandidate> candidates;
  for (unsigned long win : stacking) {
    FocusCandidate c;
    auto pids = window_property(x, win, atom("_NET_WM_PID"), XA_CARDINAL);
    // A window that sets no process id counts as another program's.
    c.ours = !pids.empty() && pids[0] == pid;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(x, win, &attrs)) {
      c.visible = attrs.map_state == IsViewable;
      c.width = attrs.width;
      c.height = attrs.height;
    }
    for (unsigned long s : window_property(x, win, atom("_NET_WM_STATE"), XA_ATOM)) {
      if (s == hidden) c.minimised = true;
      if (s == above || s == skip) c.no_focus = true;
    }
    auto types = window_property(x, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
    // Only the first type listed decides, and a window with no type stays eligible here.
    if (!types.empty() && types[0] != normal) c.no_focus = true;
    Window owner = 0;
    c.owned = XGetTransientForHint(x, win, &owner) && owner != 0;
    // Pushed even when the window has vanished and its queries failed, so that candidates and
    // stacking keep the same indexes.
    candidates.push_back(c);
  }
  bool passed = false;
  if (auto i = focus_successor(candidates)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    // The successor's index counts from the top: 2 means the third window down.
    ev.xclient.window = stacking[*i];
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // asked by an application
    ev.xclient.data.l[1] = CurrentTime;
    // Window managers listen on the root window with these masks. This is only a request, so true
    // means it was sent, not that the focus moved.
    XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // Without the flush the request could wait in Xlib's output buffer until some later call.
    XFlush(x);
    passed = true;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return passed;
}

}  // namespace qv::app
