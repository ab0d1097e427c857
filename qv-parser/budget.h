// The mutable budget of one parse: time, work units, output characters, pages,
// shared-string characters and container bytes. Every reader charges its effort
// here, so a hostile file ends in a budget error instead of a hang.
//
// The time limit counts the processor time of the reading thread, not the
// wall clock: a reader that waits for the processor on a busy machine has not
// spent its budget. A wall-clock limit of kWallTimeFactor times the timeout
// stays as a backstop for a reader blocked in the library.
//
// Thread-safety: a budget belongs to one parse_file call and is used by one
// thread only; a reader that spreads its work over helper threads gives each
// a copy with set_processor_allowance called on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qv-parser/parser.h"

namespace qv::parser {

// Characters appended per work unit: text costs one unit per started block.
inline constexpr uint64_t kCharsPerWorkUnit = 1024;
// Deadline checks per reading of the clock. Reading the clock costs more than a
// budget operation on some machines; a check's work is bounded (one XML event or
// 1,024 characters), so a passed deadline is still seen within microseconds.
inline constexpr uint32_t kChecksPerClockRead = 32;
// Characters of push_char per reading of the clocks. A character's work is a few
// nanoseconds while reading the thread's processor time is a system call, so
// the clocks are read once per work unit's worth of characters.
inline constexpr uint32_t kCharsPerClockRead = 1024;
// The wall-clock backstop, in multiples of the timeout: generous, since on a
// loaded machine a reader may get a fraction of a core.
inline constexpr uint32_t kWallTimeFactor = 4;

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_processor_time();
// The time limit named by a "解析时间" failure: `timeout` in whole seconds, a
// part of a second counting as one, whichever side stopped the reading.
uint64_t time_limit_seconds(std::chrono::nanoseconds timeout);
using Status = std::expected<void, ParseError>;

struct ParseBudget {
  uint64_t chars_left = 0;
  uint64_t max_relations = 0;
  uint64_t shared_chars_left = 0;
  uint64_t work_left = 0;
  uint64_t max_pages = 0;
  uint64_t pages_used = 0;
  uint64_t max_unzipped_bytes = 0;
  uint64_t unzipped_bytes = 0;
  bool truncated = false;

  // A budget whose deadline starts now.
  static ParseBudget start(const ParseLimits& limits);

  // Fails with "解析时间" (limit: the time limit in seconds) once the thread has used its processor time or the
  // monotonic clock is past the wall deadline; the clocks are read on the
  // first check and every kChecksPerClockRead-th after it, and once passed the
  // deadline stays passed.
  Status check_deadline() const;
  // Moves the wall deadline; the next check reads the clocks.
  void set_deadline(std::chrono::steady_clock::time_point at);
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Processor time the owning thread has left (zero once used up); asked on that thread.
  std::chrono::nanoseconds processor_time_left() const;
  // Gives the calling thread this much processor time from now: a copy of a
  // budget handed to a helper thread is set up with it there.
  void set_processor_allowance(std::chrono::nanoseconds left);
  // Checks the deadline, then takes n work units or fails with "解析工作量".
  Status charge_work(uint64_t units);
  // Checks the deadline, then takes one page or fails with "页面数".
  Status take_page();
  // Appends what fits of `text` to `out`. Returns true when part of the text was
  // left out because the output characters ran out (and sets `truncated`).
  std::expected<bool, ParseError> push_text(std::string& out, std::string_view text);
  // push_text of the one character `c` (a Unicode scalar value): the same
  // deadline check, work unit, output character and outcome, with the clocks
  // read once per kCharsPerClockRead characters instead of every
  // kChecksPerClockRead checks.
  std::expected<bool, ParseError> push_char(std::string& out, char32_t c);
  // Appends the whole `text` to `out`, charging shared-string characters.
  Status push_shared_string(std::string& out, std::string_view text);

 private:
  std::chrono::steady_clock::time_point deadline_;
  // The thread's processor time at which the budget runs out.
  std::chrono::nanoseconds processor_deadline_{std::chrono::nanoseconds::max()};
  // time_limit_seconds() of the timeout.
  uint64_t time_limit_seconds_ = 0;
  // Reads the clocks now; sets and returns the expiry.
  bool read_clocks() const;

  mutable uint32_t checks_until_clock_ = 0;
  uint32_t chars_until_clock_ = 0;
  mutable bool expired_ = false;
};

}  // namespace qv::parser
