// Keeping the window on its monitor: the fit of the frame into the work area,
// the second pass that only moves, the log description in both languages, and
// the window that takes the focus after a minimised start.
#include <gtest/gtest.h>

#include <vector>

#include "app/window_placement.h"

namespace qv::app {
namespace {

// Each case gives the window rectangle, the frame, the work area and the margin, and wants the new
// window rectangle or nothing. A frame that passes the margin is centred, not pushed back by the
// missing pixels: 1415 by 800 in 1920 by 1040 goes to left 252 (252.5 cut down) and top 120. With
// borders it is the frame that is centred and the window that follows: the 900 by 600 frame lands
// on 50, 100, and its 10 px borders put the window at 40, 90.
TEST(WindowPlacement, TheFrameIsFittedIntoTheWorkAreaOnlyWhenItLeavesTheMargin) {
  const Rect screen{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    Rect rect, frame, work;
    int margin;
    std::optional<Rect> want;
  } cases[] = {
      {"5 px from the right edge: centred", {500, 100, 1915, 900}, {500, 100, 1915, 900}, screen, 12,
       Rect{252, 120, 1667, 920}},
      {"20 px inside every edge: left alone", {20, 20, 1900, 1020}, {20, 20, 1900, 1020}, screen, 12, std::nullopt},
      {"exactly on the margin: left alone", {12, 12, 1908, 1028}, {12, 12, 1908, 1028}, screen, 12, std::nullopt},
      {"larger than the inner area: shrunk to it, not to the work area", {-50, -50, 1100, 900},
       {-50, -50, 1100, 900}, {0, 0, 1000, 800}, 12, Rect{12, 12, 988, 788}},
      {"borders outside the frame are kept", {90, 90, 1010, 710}, {100, 100, 1000, 700}, {0, 0, 1000, 800}, 12,
       Rect{40, 90, 960, 710}},
      {"a frame outside the window counts as the window", {600, 0, 1000, 500}, {0, 0, 10, 10}, {0, 0, 1000, 800}, 12,
       Rect{300, 150, 700, 650}},
      {"an empty frame counts as the window", {600, 0, 1000, 500}, {0, 0, 0, 0}, {0, 0, 1000, 800}, 12,
       Rect{300, 150, 700, 650}},
      {"the margin is at most an eighth of the work area", {0, 0, 80, 80}, {0, 0, 80, 80}, {0, 0, 80, 80}, 50,
       Rect{10, 10, 70, 70}},
      {"a negative margin counts as none", {0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 1000, 800}, -5, std::nullopt},
      {"a monitor left of the primary one", {100, 100, 900, 700}, {100, 100, 900, 700}, {-1920, 0, 0, 1080}, 12,
       Rect{-1360, 240, -560, 840}},
      {"an empty work area: nothing", {0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 0, 800}, 12, std::nullopt},
      {"an empty window: nothing", {50, 50, 50, 90}, {50, 50, 50, 90}, screen, 12, std::nullopt},
  };
  // Both sides are compared as text, so a failed case prints coordinates or the words for no
  // change.
  auto text = [](const std::optional<Rect>& r) { return r ? rect_text(*r) : std::string("left alone"); };
  for (const auto& c : cases) EXPECT_EQ(text(fit_frame_to_work_area(c.rect, c.frame, c.work, c.margin)), text(c.want)) << c.what;
}

// The result is a move in x and y; the size is not touched. The frame ending at 2100, 1200 passes
// the right edge 1920 by 180 and the bottom edge 1080 by 120, hence -180 and -120.
TEST(WindowPlacement, TheSecondPassMovesTheFrameBackOntoTheWorkArea) {
  // The top edge is 30 and not 0, so a frame that starts at 10 has to go down by 20.
  const Rect work{0, 30, 1920, 1080};
  struct Case {
    Rect frame;
    std::pair<int, int> move;
  } cases[] = {
      {{100, 100, 900, 700}, {0, 0}},
      {{-40, 10, 760, 610}, {40, 20}},
      {{1500, 600, 2100, 1200}, {-180, -120}},
      // wider than the work area: its left edge stays on screen
      {{100, 100, 2100, 700}, {-100, 0}},
      {{-10, 100, 2000, 700}, {10, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(shift_into_work_area(c.frame, work), c.move) << rect_text(c.frame);
}

TEST(WindowPlacement, TheCorrectionIsDescribedInBothLanguages) {
  // The sizes in brackets are worked out from the edges: 3260 - 1900 = 1360 and 840 - (-20) = 860.
  const std::string zh = adjustment_text({1900, -20, 3260, 840}, {280, 90, 1640, 950}, {0, 0, 1920, 1040});
  EXPECT_EQ(zh, "窗口外框 左1900 上-20 右3260 下840（1360×860） → 左280 上90 右1640 下950（1360×860），"
                "工作区 左0 上0 右1920 下1040（1920×1040）");
  // The English text is made from the finished Chinese line, not from the rectangles, so a change
  // of wording in one function has to be matched in the other.
  EXPECT_EQ(adjustment_text_en(zh),
            "window frame left 1900 top -20 right 3260 bottom 840 (1360×860) → left 280 top 90 right 1640 bottom 950 "
            "(1360×860), work area left 0 top 0 right 1920 bottom 1040 (1920×1040)");
  // A single part of the line is translated on its own as well.
  EXPECT_EQ(adjustment_text_en("工作区 左1 上2 右3 下4（2×2）"), "work area left 1 top 2 right 3 bottom 4 (2×2)");
}

TEST(WindowPlacement, TheFocusGoesToTheTopmostOrdinaryWindowOfAnotherProgram) {
  FocusCandidate ordinary{.visible = true, .width = 800, .height = 600};
  auto with = [&](auto change) {
    FocusCandidate c = ordinary;
    change(c);
    return c;
  };
  // Each entry differs from the ordinary window in one property, so each reason for skipping is
  // tested alone.
  const std::vector<FocusCandidate> skipped = {
      with([](FocusCandidate& c) { c.ours = true; }),
      with([](FocusCandidate& c) { c.visible = false; }),
      with([](FocusCandidate& c) { c.minimised = true; }),
      with([](FocusCandidate& c) { c.no_focus = true; }),
      with([](FocusCandidate& c) { c.owned = true; }),
      with([](FocusCandidate& c) { c.width = 0; }),
      with([](FocusCandidate& c) { c.height = 0; }),
  };
  std::vector<FocusCandidate> stack = skipped;
  EXPECT_EQ(focus_successor(stack), std::nullopt);
  stack.push_back(ordinary);
  stack.push_back(ordinary);
  // The answer is an index into the list: 7 here, the first of the two ordinary windows behind the
  // seven skipped ones.
  EXPECT_EQ(focus_successor(stack), skipped.size());
  EXPECT_EQ(focus_successor({}), std::nullopt);

  // Only the first windows of a very long list are looked at.
  std::vector<FocusCandidate> long_list(kFocusCandidateLimit, skipped[0]);
  // This window has the index kFocusCandidateLimit, the first one past the search.
  long_list.push_back(ordinary);
  EXPECT_EQ(focus_successor(long_list), std::nullopt);
  long_list[kFocusCandidateLimit - 1] = ordinary;
  EXPECT_EQ(focus_successor(long_list), kFocusCandidateLimit - 1);
}

}  // namespace
}  // namespace qv::app
