/*
 * Computes where a window must go to lie within its monitor's work area, and words that correction
 * for the log. The full fit may shrink and centre the frame, while the shift yields only an
 * offset. The English log text is made by substituting words in the finished Chinese one, so both
 * wordings must change together.
 */
#include "app/window_placement.h"

#include <algorithm>

#include "qv-core/core/texts.h"

namespace qv::app {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement containing `from` cannot loop
  // forever; `from` must not be empty.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::optional<Rect> fit_frame_to_work_area(Rect rect, Rect frame, Rect work, int margin) {
  if (work.width() <= 0 || work.height() <= 0 || rect.width() <= 0 || rect.height() <= 0) return std::nullopt;
  const bool frame_inside = !frame.empty() && frame.left >= rect.left && frame.top >= rect.top &&
                            frame.right <= rect.right && frame.bottom <= rect.bottom;
  if (!frame_inside) frame = rect;
  // On a work area 80 wide and 800 high, a margin of 12 becomes 10.
  const int m = std::clamp(margin, 0, std::min(work.width() / 8, work.height() / 8));
  const Rect inner{work.left + m, work.top + m, work.right - m, work.bottom - m};
  if (frame.left >= inner.left && frame.top >= inner.top && frame.right <= inner.right && frame.bottom <= inner.bottom)
    return std::nullopt;
  const int width = std::min(frame.width(), inner.width());
  const int height = std::min(frame.height(), inner.height());
  const int left = work.left + (work.width() - width) / 2;
  const int top = work.top + (work.height() - height) / 2;
  // Each window edge keeps its offset from the frame's: with rect.left 90, frame.left 100 and a
  // new frame left of 12, the window starts at 2.
  return Rect{rect.left - frame.left + left, rect.top - frame.top + top, rect.right - frame.right + left + width,
              rect.bottom - frame.bottom + top + height};
}

std::pair<int, int> shift_into_work_area(Rect frame, Rect work) {
  auto axis = [](int lo, int hi, int work_lo, int work_hi) {
    if (work_lo - lo > 0) return work_lo - lo;
    // The left or top edge wins when the frame is too long: 100..1300 in 0..1000 moves by -100,
    // not -300.
    if (hi > work_hi) return std::max(work_lo - lo, work_hi - hi);
    return 0;
  };
  return {axis(frame.left, frame.right, work.left, work.right), axis(frame.top, frame.bottom, work.top, work.bottom)};
}

std::string rect_text(Rect r) {
  auto n = [](int v) { return std::to_string(v); };
  return fill_template("左{} 上{} 右{} 下{}（{}×{}）",
                       {n(r.left), n(r.top), n(r.right), n(r.bottom), n(r.width()), n(r.height())});
}

std::string adjustment_text(Rect frame, Rect after, Rect work) {
  return fill_template("窗口外框 {} → {}，工作区 {}", {rect_text(frame), rect_text(after), rect_text(work)});
}

std::string adjustment_text_en(std::string_view zh) {
  std::string s(zh);
  // Order matters: "，工作区" must precede "工作区", or its full-width comma would stay behind.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"窗口外框", "window frame"}, {"，工作区", ", work area"}, {"工作区", "work area"}, {"左", "left "},
      {" 上", " top "},            {" 右", " right "},         {" 下", " bottom "},    {"（", " ("},
      {"）", ")"},
  };
  for (const auto& [from, to] : kSteps) replace_all(s, from, to);
  return s;
}

std::optional<size_t> focus_successor(std::span<const FocusCandidate> topmost_first) {
  const size_t n = std::min(topmost_first.size(), kFocusCandidateLimit);
  for (size_t i = 0; i < n; ++i) {
    const FocusCandidate& c = topmost_first[i];
    if (!c.ours && c.visible && !c.minimised && !c.no_focus && !c.owned && c.width > 0 && c.height > 0) return i;
  }
  return std::nullopt;
}

}  // namespace qv::app
