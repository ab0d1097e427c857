// The arithmetic of keeping the window on its monitor, apart from the desktop
// toolkit so it can be checked without a display: fitting the window's visible
// frame into the monitor's work area, the second pass that only moves it, the
// log description of a correction in both languages, and the choice of the
// window that takes the focus when the program starts minimised with the
// desktop session. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::app {

// Margin kept between the window and the work area's edges, in the desktop's
// logical pixels (so it grows with the monitor's scale).
inline constexpr int kOnMonitorMargin = 12;
// Windows looked at when handing the focus on: enough for any real desktop,
// and a bound on a walk over a list another program keeps.
inline constexpr size_t kFocusCandidateLimit = 2000;

// Screen rectangle; right and bottom are exclusive.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return left >= right || top >= bottom; }
  bool operator==(const Rect&) const = default;
};

// The window rectangle that puts its visible frame inside the work area shrunk
// by the margin (the margin at most an eighth of the work area's width and
// height): the frame is shrunk to that inner area where needed and centred in
// the work area, and the window keeps the borders it has outside its frame.
// None when the frame is already inside, or the window or work area is empty.
// A frame that is empty or not inside the window rectangle counts as the
// window rectangle itself.
std::optional<Rect> fit_frame_to_work_area(Rect rect, Rect frame, Rect work, int margin);

// The move (dx, dy) that brings a frame left over the work area's left or top
// edge back onto it, and one over the right or bottom edge back inside as far
// as the left and top edges allow; (0, 0) when the frame is inside.
std::pair<int, int> shift_into_work_area(Rect frame, Rect work);

// "左{} 上{} 右{} 下{}（{}×{}）"
std::string rect_text(Rect r);
// "窗口外框 {frame} → {after}，工作区 {work}"
std::string adjustment_text(Rect frame, Rect after, Rect work);
// The English form of a Chinese adjustment description.
std::string adjustment_text_en(std::string_view zh);

// What the focus hand-off knows of one top-level window of the desktop.
struct FocusCandidate {
  bool ours = false;       // belongs to this process
  bool visible = false;    // mapped and shown
  bool minimised = false;
  bool no_focus = false;   // a tool window, a dock, a window kept above, or one that takes no focus
  bool owned = false;      // a dialog that belongs to another window
  int width = 0, height = 0;
};

// The first window of the stacking order (topmost first) that may take the
// focus: another program's, visible, not minimised, an ordinary window with no
// owner and a positive size. Only the first kFocusCandidateLimit are looked at.
std::optional<size_t> focus_successor(std::span<const FocusCandidate> topmost_first);

}  // namespace qv::app
