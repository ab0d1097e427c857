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

using Status = std::expected<void, ParseError>;

struct ParseBudget {
  std::chrono::steady_clock::time_point deadline;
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

  // Fails with "解析时间" once the monotonic clock is past the deadline.
  Status check_deadline() const;
  // Checks the deadline, then takes n work units or fails with "解析工作量".
  Status charge_work(uint64_t units);
  // Checks the deadline, then takes one page or fails with "页面数".
  Status take_page();
  // Appends what fits of `text` to `out`. Returns true when part of the text was
  // left out because the output characters ran out (and sets `truncated`).
  std::expected<bool, ParseError> push_text(std::string& out, std::string_view text);
  // Appends the whole `text` to `out`, charging shared-string characters.
  Status push_shared_string(std::string& out, std::string_view text);
};

}  // namespace qv::parser
