// The budget operations: what they append, what they charge and when they refuse.
#include <thread>

#include "qv-parser/unicode.h"
#include "support.h"

namespace qv::parser::test {
namespace {

TEST(Budget, PushTextCutsAtTheCharacterLimit) {
  struct Case {
    uint64_t chars_left;
    std::string text;
    std::string appended;
    bool cut;
    bool truncated;
    uint64_t chars_after;
  } cases[] = {
      {3, "abcdef", "abc", true, true, 0},
      {6, "abcdef", "abcdef", false, false, 0},  // exactly used up: no cut yet
      {0, "a", "", true, true, 0},
      {5, "", "", false, false, 5},
      {2, "中文字", "中文", true, true, 0},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto b = worker_budget();
    b.chars_left = c.chars_left;
    std::string out;
    auto r = b.push_text(out, c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.cut) << c.text;
    EXPECT_EQ(out, c.appended);
    EXPECT_EQ(b.truncated, c.truncated) << c.text;
    EXPECT_EQ(b.chars_left, c.chars_after);
  }
  // After a text that used the limit up exactly, the next push is cut.
  auto b = worker_budget();
  b.chars_left = 3;
  std::string out;
  ASSERT_FALSE(*b.push_text(out, "abc"));
  EXPECT_TRUE(*b.push_text(out, "d"));
  EXPECT_EQ(out, "abc");
}

TEST(Budget, PushTextChargesOneUnitPerStartedBlock) {
  struct Case {
    size_t chars;
    uint64_t units;
  } cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {3000, 3}};
  for (const auto& c : cases) {
    auto b = worker_budget();
    std::string out;
    ASSERT_TRUE(b.push_text(out, std::string(c.chars, 'x')));
    EXPECT_EQ(worker_limits().max_work - b.work_left, c.units) << c.chars;
  }
  // Too few units: nothing appended, the units before the refusal are spent.
  auto b = worker_budget();
  b.work_left = 1;
  std::string out;
  auto r = b.push_text(out, std::string(1025, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::budget(0, "解析工作量"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(b.work_left, 0u);
  EXPECT_EQ(b.chars_left, worker_limits().max_chars);
}

// push_char is push_text of one character: the same text, truncation, units,
// refusals and outcome at every step, whichever limit runs out first.
TEST(Budget, PushCharMatchesPushTextOfOneCharacter) {
  struct Case {
    const char* what;
    uint64_t chars_left;
    uint64_t work_left;
    bool expired;
  } cases[] = {
      {"room for all", 100, 100, false},
      {"characters run out", 3, 100, false},
      {"characters used up exactly", 6, 100, false},
      {"no characters at all", 0, 100, false},
      {"work runs out", 100, 4, false},
      {"work and characters run out together", 4, 4, false},
      {"deadline passed", 100, 100, true},
  };
  const std::u32string chars = U"a中 é\n😀文b";
  for (const auto& c : cases) {
    auto limits = worker_limits();
    if (c.expired) limits.timeout = std::chrono::nanoseconds(0);
    auto by_text = ParseBudget::start(limits);
    auto by_char = ParseBudget::start(limits);
    for (auto* b : {&by_text, &by_char}) {
      b->chars_left = c.chars_left;
      b->work_left = c.work_left;
    }
    std::string out_text, out_char;
    for (char32_t ch : chars) {
      std::string one;
      append_utf8(one, ch);
      auto t = by_text.push_text(out_text, one);
      auto p = by_char.push_char(out_char, ch);
      ASSERT_EQ(t.has_value(), p.has_value()) << c.what;
      if (t) {
        EXPECT_EQ(*t, *p) << c.what;
      } else {
        EXPECT_EQ(t.error(), p.error()) << c.what;
      }
      EXPECT_EQ(out_text, out_char) << c.what;
      EXPECT_EQ(by_text.truncated, by_char.truncated) << c.what;
      EXPECT_EQ(by_text.chars_left, by_char.chars_left) << c.what;
      EXPECT_EQ(by_text.work_left, by_char.work_left) << c.what;
    }
  }

  // A deadline met in the middle of a page is seen within one clock reading's
  // worth of characters.
  auto b = worker_budget();
  std::string out;
  ASSERT_TRUE(b.push_char(out, U'x'));
  b.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint32_t passed = 0;
  while (b.push_char(out, U'x') && passed <= kCharsPerClockRead) ++passed;
  EXPECT_EQ(passed, 0u) << "set_deadline makes the next character read the clocks";
  EXPECT_EQ(b.push_char(out, U'x').error(), ParseError::budget(30, "解析时间"));
}

TEST(Budget, SharedStringsChargeWorkAndTheirOwnLimit) {
  auto b = worker_budget();
  std::string out;
  ASSERT_TRUE(b.push_shared_string(out, ""));
  EXPECT_EQ(b.work_left, worker_limits().max_work - 1);  // an empty piece still costs a unit
  b.shared_chars_left = 2;
  ASSERT_TRUE(b.push_shared_string(out, "中文"));
  EXPECT_EQ(out, "中文");
  EXPECT_EQ(b.chars_left, worker_limits().max_chars);  // output characters untouched
  EXPECT_EQ(b.push_shared_string(out, "x").error(), ParseError::budget(0, "共享字符串字符数"));
  b.work_left = 1;
  EXPECT_EQ(b.push_shared_string(out, std::string(2000, 'x')).error(), ParseError::budget(1, "解析工作量"));
}

TEST(Budget, PagesAndDeadline) {
  auto b = worker_budget();
  b.max_pages = 2;
  EXPECT_TRUE(b.take_page());
  EXPECT_TRUE(b.take_page());
  EXPECT_EQ(b.take_page().error(), ParseError::budget(2, "页面数"));

  auto limits = worker_limits();
  limits.timeout = std::chrono::nanoseconds(0);
  auto late = ParseBudget::start(limits);
  std::string out;
  auto expired = ParseError::budget(0, "解析时间");
  EXPECT_EQ(late.check_deadline().error(), expired);
  EXPECT_EQ(late.charge_work(1).error(), expired);
  EXPECT_EQ(late.take_page().error(), expired);
  EXPECT_EQ(late.push_text(out, "x").error(), expired);
  EXPECT_EQ(late.push_shared_string(out, "x").error(), expired);

  // A deadline met in the middle of work is seen within a bounded number of checks.
  auto b2 = worker_budget();
  ASSERT_TRUE(b2.check_deadline());
  b2.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int passed = 0;
  while (b2.charge_work(1)) ++passed;
  EXPECT_LT(passed, static_cast<int>(kChecksPerClockRead));
  EXPECT_EQ(b2.check_deadline().error(), ParseError::budget(30, "解析时间")) << "named by the limit passed";

  // A timeout beyond the clock's range does not wrap around into the past.
  limits.timeout = std::chrono::nanoseconds::max();
  EXPECT_TRUE(ParseBudget::start(limits).check_deadline());
}

// The time limit is the reader's own processor time: waiting for the processor
// on a busy machine spends none of it, work does, and a reader that does no
// work still meets the wall-clock backstop.
TEST(Budget, TimeLimitCountsTheReadersProcessorTime) {
  using namespace std::chrono_literals;
  const auto expired = ParseError::budget(1, "解析时间");
  auto limits = worker_limits();
  limits.timeout = 200ms;

  // The wall-clock backstop is moved out of reach here: a loaded machine may
  // stretch this wait past it, and it is the processor time that is tested.
  auto waiting = ParseBudget::start(limits);
  waiting.set_deadline(std::chrono::steady_clock::time_point::max());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(waiting.check_deadline()) << "a wait counted as work";
  const auto until = std::chrono::steady_clock::now() + 60s;
  const auto cpu_from = thread_processor_time();
  while (thread_processor_time() - cpu_from < 250ms && std::chrono::steady_clock::now() < until) {
  }
  int passed = 0;
  while (waiting.charge_work(1) && passed < 1000) ++passed;
  EXPECT_LT(passed, static_cast<int>(kChecksPerClockRead));
  EXPECT_EQ(waiting.check_deadline().error(), expired);

  // A helper thread's copy runs on the processor time it was given there.
  auto parent = ParseBudget::start(limits);
  const auto left = parent.processor_time_left();
  EXPECT_GT(left, 100ms);
  EXPECT_LE(left, 200ms);
  std::thread([&] {
    ParseBudget helper = parent;
    helper.set_processor_allowance(left);
    EXPECT_TRUE(helper.check_deadline());
    helper.set_processor_allowance(0ns);
    const auto spin_from = thread_processor_time();
    while (thread_processor_time() - spin_from < 1ms) {
    }
    helper.set_deadline(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(helper.check_deadline().error(), expired);
  }).join();

  limits.timeout = 50ms;
  auto stuck = ParseBudget::start(limits);
  std::this_thread::sleep_for(50ms * kWallTimeFactor + 50ms);
  EXPECT_EQ(stuck.check_deadline().error(), expired);
}

}  // namespace
}  // namespace qv::parser::test
