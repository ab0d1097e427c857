#include "qv-base/id.h"

#include <mutex>
#include <random>

#include "qv-base/clock.h"

namespace qv {
namespace {

// The 74 bits after the version and variant hold a counter. It is seeded with
// random bits, top bit clear so a burst in one millisecond has room to count,
// whenever the millisecond moves on. A clock that steps back keeps the last
// millisecond, so ids never go backwards.
struct V7State {
  std::mutex mu;
  int64_t last_ms = -1;
  uint64_t hi = 0;  // upper 12 bits of the counter (rand_a)
  uint64_t lo = 0;  // lower 62 bits of the counter (rand_b)
  std::mt19937_64 rng{std::random_device{}()};
};

V7State& state() {
  static V7State s;
  return s;
}

}  // namespace

std::string new_id_at(int64_t unix_ms) {
  auto& s = state();
  uint64_t ms, hi, lo;
  {
    std::lock_guard lock(s.mu);
    if (unix_ms > s.last_ms) {
      s.last_ms = unix_ms;
      s.hi = s.rng() & 0x7FF;  // 11 random bits: the 12th stays clear
      s.lo = s.rng() & ((uint64_t{1} << 62) - 1);
    } else {
      s.lo = (s.lo + 1) & ((uint64_t{1} << 62) - 1);
      if (s.lo == 0 && ++s.hi > 0xFFF) {
        // Counter exhausted within one millisecond: borrow the next one.
        ++s.last_ms;
        s.hi = 0;
      }
    }
    ms = static_cast<uint64_t>(s.last_ms);
    hi = s.hi;
    lo = s.lo;
  }
  uint64_t a = (ms << 16) | (0x7000 | hi);
  uint64_t b = (uint64_t{0b10} << 62) | lo;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string new_id() { return new_id_at(now_ms()); }

}  // namespace qv
