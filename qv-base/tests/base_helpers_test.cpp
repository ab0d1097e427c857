/*
 * Checks the text hash, id, clock and UTF-8 helpers against fixed results or properties that must
 * hold on every run. The hash and UTF-8 cases compare exact output, while the id and clock cases
 * depend on the current time and so check shape, order and bounds. The id cases reach the
 * generator both through new_id and through new_id_at, which takes the millisecond as an argument
 * and so can act out a clock that stands still or steps back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "qv-base/clock.h"
#include "qv-base/hash.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"

namespace qv {
namespace {

TEST(TextHash, KnownValues) {
  EXPECT_EQ(text_hash("abc"), "e71fa2190541574b");
  // Empty text yields the 64-bit FNV-1a offset basis, since no byte has been mixed in.
  EXPECT_EQ(text_hash(""), "cbf29ce484222325");
  EXPECT_EQ(text_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(text_hash("中").size(), 16u);
}

TEST(NewId, ShapeVersionAndVariant) {
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::regex_match(new_id(), shape));
  // The first 48 bits carry the millisecond (a time later than any id made so far).
  int64_t t = now_ms() + 1000000000;
  // Eight digits, a hyphen and four digits make 13 characters, which with the closing null fit in
  // 16.
  char expect[16];
  std::snprintf(expect, sizeof expect, "%08llx-%04llx", static_cast<unsigned long long>(t >> 16),
                static_cast<unsigned long long>(t & 0xFFFF));
  EXPECT_EQ(new_id_at(t).substr(0, 13), expect);
}

TEST(NewId, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own made[t], sized beforehand, so no lock is needed; t is
  // captured by value because the loop changes it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_id());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) {
    // Within one thread, each id sorts after the one made before it.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // is_sorted accepts equal neighbours, so repeats need this check.
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(NewId, ClockStandingStillOrSteppingBackStillIncreases) {
  std::string a = new_id_at(now_ms() + 100000);
  std::string b = new_id_at(now_ms() + 100000);
  // By itself, 1000 ms would give the prefix 00000000-03e8, far below b.
  std::string c = new_id_at(1000);  // the clock stepped back
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(NowMs, IsTheSystemClockInMilliseconds) {
  // Read between two readings of the system clock: a wrong unit or epoch lands
  // outside them.
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = ms();
  const int64_t got = now_ms();
  const int64_t after = ms();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"中文😀", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.s), c.valid) << c.s;
  // The literal is split because "\x80b" would be read as one longer hex escape.
  EXPECT_EQ(utf8_sanitize("a\x80" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_length("a中😀"), 3u);
}

TEST(Utf8, CodePointsRoundTrip) {
  std::string out;
  for (char32_t cp : {U'a', U'é', U'中', U'😀'}) utf8_append(out, cp);
  // utf8_next moves pos past each code point, here 1, 2, 3 and 4 bytes long.
  size_t pos = 0;
  std::u32string back;
  while (pos < out.size()) back.push_back(utf8_next(out, pos));
  EXPECT_EQ(back, U"aé中😀");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(trim_white_space("\u2003\u2028"), "");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("中"), "中");
}

TEST(Utf8, AsciiLowerFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, out;
  };
  // '@' and '[' differ from '`' and '{' only in bit 0x20, so a range one too wide would show.
  const Case cases[] = {
      {"Content-Length", "content-length"},
      {"100-Continue", "100-continue"},
      {"BR", "br"},
      {"", ""},
      {"ÄÖ中", "ÄÖ中"},  // only ASCII letters fold
      {"@[`{", "@[`{"},  // the neighbours of A-Z stay
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
