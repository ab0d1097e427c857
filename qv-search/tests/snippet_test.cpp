// Snippet windows, marks and ellipses.
#include <gtest/gtest.h>

#include "qv-search/snippet.h"

namespace qv::search {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Snippet, WindowsAndMarks) {
  // 200 characters, "X" at 100 (and "Y" at 190 in the second text).
  const std::string at100 = repeat("a", 100) + "X" + repeat("b", 99);
  const std::string at190 = repeat("a", 190) + "Y" + repeat("b", 9);
  struct Case {
    std::string text;
    std::vector<std::string> words;
    size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"合同到期续签", {"到期"}, 80, "合同【到期】续签"},
      {"short text", {}, 80, "short text"},
      {repeat("字", 100), {"无"}, 80, repeat("字", 80) + "…"},
      {at100, {"x"}, 80, "…" + repeat("a", 26) + "【X】" + repeat("b", 53) + "…"},
      {at190, {"y"}, 80, "…" + repeat("a", 70) + "【Y】" + repeat("b", 9)},
      {"ＡＢＣ型号", {"abc"}, 80, "【ＡＢＣ】型号"},               // full-width letters kept as stored
      {"ﬁle list", {"f"}, 80, "【ﬁ】le list"},                     // part of a ligature marks it whole
      {"abcdef", {"bcd", "cde"}, 80, "a【bcde】f"},                 // overlapping
      {"abcdef", {"ab", "cd"}, 80, "【abcd】ef"},                   // touching
      {"报告和报告", {"报告"}, 80, "【报告】和【报告】"},
      {"0123456789", {"456789"}, 6, "…23【4567】…"},               // match running past the window
      {"0123456789", {"", "0123456789abc"}, 80, "0123456789"},
      {"Report.PDF", {"report"}, kNoWidthLimit, "【Report】.PDF"},
      {"ΟΔΟΣ", {"οδος"}, 80, "ΟΔΟΣ"},                               // final sigma differs per character
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.text, c.words, c.width), c.expected) << c.text;
}

TEST(Snippet, MatchBeforeWindowIsMarkedFromItsStart) {
  EXPECT_EQ(make_snippet("xxxxxxxxxxabcdefgh", {"abcdefgh"}, 9), "…xxx【abcdef】…");
  // A window starting inside a long match marks from the window's first character.
  const std::string text = std::string(50, 'z') + "match" + std::string(50, 'q');
  EXPECT_EQ(make_snippet(text, {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzmatch"}, 30),
            "【zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz】…");
}

}  // namespace
}  // namespace qv::search
