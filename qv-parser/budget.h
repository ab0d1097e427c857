// The mutable budget of one parse: time, work units, output characters, pages,
// shared-string characters and container bytes. Every reader charges its effort
// here, so a hostile file ends in a budget error instead of a hang.
//
// Thread-safety: a budget belongs to one parse_file call and is used by one
// thread only.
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

  // Fails with "解析时间" once the monotonic clock is past the deadline; the
  // clock is read on the first check and every kChecksPerClockRead-th after it,
  // and once passed the deadline stays passed.
  Status check_deadline() const;
  // Moves the deadline; the next check reads the clock.
  void set_deadline(std::chrono::steady_clock::time_point at);
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Checks the deadline, then takes n work units or fails with "解析工作量".
  Status charge_work(uint64_t units);
  // Checks the deadline, then takes one page or fails with "页面数".
  Status take_page();
  // Appends what fits of `text` to `out`. Returns true when part of the text was
  // left out because the output characters ran out (and sets `truncated`).
  std::expected<bool, ParseError> push_text(std::string& out, std::string_view text);
  // Appends the whole `text` to `out`, charging shared-string characters.
  Status push_shared_string(std::string& out, std::string_view text);

 private:
  std::chrono::steady_clock::time_point deadline_;
  mutable uint32_t checks_until_clock_ = 0;
  mutable bool expired_ = false;
};

}  // namespace qv::parser
