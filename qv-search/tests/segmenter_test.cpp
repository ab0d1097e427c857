// The segmenter against the golden table written by the reference segmenter,
// in the three ways the index uses it, plus the sharing of its one dictionary
// between threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "qv-base/json_read.h"
#include "qv-search/segmenter.h"

namespace qv::search {
namespace {

std::vector<std::string> strings_of(const Json& v) {
  std::vector<std::string> out;
  for (const auto& item : *v.as_array()) out.push_back(*item.as_string());
  return out;
}

std::vector<Json> golden_rows() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qv-search/tests/data/segmenter_golden.jsonl");
  std::vector<Json> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json_value_from_str(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) rows.push_back(*v);
  }
  return rows;
}

TEST(Segmenter, MatchesGoldenTableInEveryMode) {
  const auto rows = golden_rows();
  ASSERT_GE(rows.size(), 50u);
  struct Use {
    const char* column;
    SegmentMode mode;
    bool hmm;
  };
  const Use uses[] = {
      {"default", SegmentMode::Default, false},
      {"default_hmm", SegmentMode::Default, true},
      {"search_hmm", SegmentMode::Search, true},
  };
  for (const auto& row : rows) {
    const std::string& text = *row.find("text")->as_string();
    for (const auto& use : uses) {
      EXPECT_EQ(segment_text(text, use.mode, use.hmm), strings_of(*row.find(use.column)))
          << use.column << ": " << text;
    }
  }
}

TEST(Segmenter, IllFormedInputReadsAsReplacementCharacters) {
  const std::string bad = std::string("合同") + "\xff\xfe" + "到期";
  const auto words = segment_text(bad, SegmentMode::Default, false);
  EXPECT_EQ(words, (std::vector<std::string>{"合同", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "到期"}));
}

TEST(Segmenter, FirstUseFromManyThreadsBuildsOneDictionary) {
  const std::string text = "中国科学院计算技术研究所的研究人员取得了重大突破";
  const auto expected = std::vector<std::string>{"中国科学院计算技术研究所", "的", "研究", "人员", "取得", "了", "重大突破"};
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = segment_text(text, SegmentMode::Default, false); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// A preload given up (the program stopping meanwhile) keeps nothing half
// built: the next caller unpacks the dictionary whole. Run in a process of its
// own, where nothing has unpacked the dictionary yet.
TEST(SegmenterPreload, AGivenUpUnpackingLeavesTheNextCallToUnpackItWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int asks = 0;
        if (preload_segmenter([&] { return ++asks == 3; })) std::_Exit(1);
        if (asks != 3) std::_Exit(2);
        const auto words = segment_text("中国科学院计算技术研究所的研究人员", SegmentMode::Default, false);
        if (words != std::vector<std::string>{"中国科学院计算技术研究所", "的", "研究", "人员"}) std::_Exit(3);
        // Unpacked now: a later preload has nothing left to give up.
        if (!preload_segmenter([] { return true; })) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::search
