// The budget operations every reader charges its effort through.
#include "qv-parser/budget.h"

#include <time.h>

#include <limits>

#include "qv-parser/unicode.h"

namespace qv::parser {

namespace {

using std::chrono::nanoseconds;

// base + amount, or the largest value when that would not fit: a timeout
// beyond the clock's range means "no practical deadline".
nanoseconds saturating_add(nanoseconds base, nanoseconds amount) {
  // Compares by subtraction because the sum itself could overflow, which is undefined for signed
  // values. This needs a base that isn't negative, as processor times are.
  if (amount > nanoseconds::max() - base) return nanoseconds::max();
  return base + amount;
}

}  // namespace

std::chrono::nanoseconds thread_processor_time() {
  timespec ts{};
  // Reports zero when the clock can't be read; the wall deadline then still applies.
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

uint64_t time_limit_seconds(std::chrono::nanoseconds timeout) {
  // Rounds up, so 1.2 s gives 2, while a zero or negative timeout gives 0.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  return whole > 0 ? static_cast<uint64_t>(whole) : 0;
}

ParseBudget ParseBudget::start(const ParseLimits& limits) {
  ParseBudget b;
  auto now = std::chrono::steady_clock::now();
  // Divides the maximum instead of multiplying the timeout first, which could overflow. A timeout
  // of 10 s gives a wall limit of 40 s.
  const nanoseconds wall = limits.timeout > nanoseconds::max() / kWallTimeFactor ? nanoseconds::max()
                                                                                 : limits.timeout * kWallTimeFactor;
  if (wall > std::chrono::steady_clock::time_point::max() - now) {
    b.deadline_ = std::chrono::steady_clock::time_point::max();
  } else {
    b.deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall);
  }
  // This is measured on the calling thread's own clock, so start has to run on the thread that
  // will do the reading.
  b.processor_deadline_ = saturating_add(thread_processor_time(), limits.timeout);
  b.time_limit_seconds_ = time_limit_seconds(limits.timeout);
  b.chars_left = limits.max_chars;
  b.max_relations = limits.max_relations;
  b.shared_chars_left = limits.max_shared_chars;
  b.work_left = limits.max_work;
  b.max_pages = limits.max_pages;
  b.max_unzipped_bytes = limits.max_unzipped_bytes;
  return b;
}

Status ParseBudget::check_deadline() const {
  if (!expired_) {
    // The counter starts at 0, so check 1 reads the clocks, the next 31 only count down, and check
    // 33 reads again.
    if (checks_until_clock_ > 0) {
      --checks_until_clock_;
      return {};
    }
    checks_until_clock_ = kChecksPerClockRead - 1;
    read_clocks();
  }
  if (expired_) return std::unexpected(ParseError::budget(time_limit_seconds_, std::string(kResTime)));
  return {};
}

bool ParseBudget::read_clocks() const {
  expired_ = thread_processor_time() > processor_deadline_ || std::chrono::steady_clock::now() > deadline_;
  return expired_;
}

// Clears an earlier expiry, so a budget that ran out can go on if both clocks allow it. The
// processor deadline is left as it was and can end the parse at the next reading.
void ParseBudget::set_deadline(std::chrono::steady_clock::time_point at) {
  deadline_ = at;
  checks_until_clock_ = 0;
  chars_until_clock_ = 0;
  expired_ = false;
}

std::chrono::nanoseconds ParseBudget::processor_time_left() const {
  const nanoseconds used = thread_processor_time();
  return used >= processor_deadline_ ? nanoseconds(0) : processor_deadline_ - used;
}

// Unlike set_deadline this keeps expired_, so a copy of a budget that has already expired stays
// expired whatever allowance it gets.
void ParseBudget::set_processor_allowance(std::chrono::nanoseconds left) {
  processor_deadline_ = saturating_add(thread_processor_time(), left);
  checks_until_clock_ = 0;
  chars_until_clock_ = 0;
}

Status ParseBudget::charge_work(uint64_t units) {
  if (auto s = check_deadline(); !s) return s;
  // A charge is taken whole or not at all, and the error carries the units that were left, not
  // those asked for.
  if (work_left < units) return std::unexpected(ParseError::budget(work_left, std::string(kResWork)));
  work_left -= units;
  return {};
}

Status ParseBudget::take_page() {
  if (auto s = check_deadline(); !s) return s;
  if (pages_used >= max_pages) return std::unexpected(ParseError::budget(max_pages, std::string(kResPages)));
  ++pages_used;
  return {};
}

std::expected<bool, ParseError> ParseBudget::push_text(std::string& out, std::string_view text) {
  if (auto s = check_deadline(); !s) return std::unexpected(s.error());
  if (chars_left == 0) {
    truncated = true;
    return true;
  }
  if (text.empty()) return false;
  // Find how many characters fit and where they end.
  uint64_t taken = 0;
  size_t end = 0;
  bool cut = false;
  while (end < text.size()) {
    if (taken == chars_left) {
      cut = true;
      break;
    }
    // Steps over the lead byte, then over the continuation bytes (10xxxxxx) that follow, so a cut
    // never splits a character.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++taken;
  }
  // One unit before character 0, 1,024, 2,048 ...: charged one at a time so a
  // refusal leaves the units before it spent, as the budget promises.
  uint64_t units = (taken + kCharsPerWorkUnit - 1) / kCharsPerWorkUnit;
  // For 2,500 characters this charges 3 units. If one is refused, nothing has been appended to out
  // yet and chars_left is unchanged.
  for (uint64_t u = 0; u < units; ++u) {
    if (auto s = charge_work(1); !s) return std::unexpected(s.error());
  }
  if (cut) truncated = true;
  out.append(text.data(), end);
  chars_left -= taken;
  // Text that fits exactly returns false although no characters are left; it is the next call that
  // reports the cut.
  return chars_left == 0 && cut;
}

std::expected<bool, ParseError> ParseBudget::push_char(std::string& out, char32_t c) {
  // push_text checks the deadline once itself and once more in charge_work;
  // here both are the one reading below, taken at the first character and
  // every kCharsPerClockRead-th after it.
  if (!expired_) {
    if (chars_until_clock_ > 0) {
      --chars_until_clock_;
    } else {
      chars_until_clock_ = kCharsPerClockRead - 1;
      read_clocks();
    }
  }
  if (expired_) return std::unexpected(ParseError::budget(time_limit_seconds_, std::string(kResTime)));
  if (chars_left == 0) {
    truncated = true;
    return true;
  }
  if (work_left == 0) return std::unexpected(ParseError::budget(work_left, std::string(kResWork)));
  // Each call costs a full unit, so 1,024 characters pushed one by one cost 1,024 units, where a
  // single push_text of them costs 1.
  --work_left;
  append_utf8(out, c);
  --chars_left;
  return false;
}

Status ParseBudget::push_shared_string(std::string& out, std::string_view text) {
  if (auto s = check_deadline(); !s) return s;
  uint64_t n = char_count(text);
  // An empty string still costs one unit, so a long run of empty entries uses up the budget too.
  uint64_t units = n == 0 ? 1 : (n + kCharsPerWorkUnit - 1) / kCharsPerWorkUnit;
  if (auto s = charge_work(units); !s) return s;
  // A shared string is never shortened: one that doesn't fit fails the call and leaves out
  // untouched, though its work units stay spent.
  if (shared_chars_left < n) {
    return std::unexpected(ParseError::budget(shared_chars_left, std::string(kResSharedChars)));
  }
  shared_chars_left -= n;
  out.append(text);
  return {};
}

}  // namespace qv::parser
