// The segmenter against the golden table written by the reference segmenter,
// in the three ways the index uses it, plus the sharing of its one dictionary
// between threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "qv-base/json_read.h"
#include "qv-search/segmenter.h"
#include "qv-search/segmenter_dictionary.h"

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

// The image the build makes reads back what the data says, and a damaged one
// (cut short, a wrong mark, bytes added, not aligned) or damaged data is refused
// rather than read.
TEST(SegmenterImage, ReadsBackItsDataAndRefusesDamage) {
  const std::string data =
      "qvjieba 1\ntotal 20\nwords 3\n中 5\n中国 10\n中国人 5\nstart -1 -2 -3 -4\ntrans B E -0.5\nemit S 2\n中 -1.5\n国 -2.5\n";
  std::string error;
  auto image = make_segmenter_image(data, error);
  ASSERT_TRUE(image) << error;
  // Copied into 8-aligned storage, as the program carries it.
  std::vector<uint64_t> store(image->size() / 8 + 2);
  auto view_of = [&](std::string_view bytes, size_t offset = 0) {
    std::memcpy(reinterpret_cast<char*>(store.data()) + offset, bytes.data(), bytes.size());
    return SegmenterDictionary::view(std::string_view(reinterpret_cast<const char*>(store.data()) + offset, bytes.size()));
  };
  auto d = view_of(*image);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->word_freq(U"中国"), 10);
  EXPECT_EQ(d->word_freq(U"中国人"), 5);
  EXPECT_EQ(d->word_freq(U"国"), 0);
  EXPECT_EQ(d->child(d->child(0, U'中'), U'美'), -1);
  EXPECT_EQ(d->start(3), -4);
  EXPECT_EQ(d->trans(0, 1), -0.5);
  EXPECT_EQ(d->trans(1, 0), kSegmenterMinScore);
  EXPECT_EQ(d->emit_p(3, U'国'), -2.5);
  EXPECT_EQ(d->emit_p(0, U'国'), kSegmenterMinScore);
  EXPECT_DOUBLE_EQ(d->log_total(), std::log(20.0));

  std::string marked = *image;
  marked[0] = 'x';
  const struct {
    const char* what;
    std::string bytes;
    size_t offset;
  } damaged[] = {
      {"cut short", image->substr(0, image->size() - 8), 0},
      {"a wrong mark", marked, 0},
      {"bytes added", *image + std::string(8, '\0'), 0},
      {"not aligned", *image, 1},
      {"empty", "", 0},
  };
  for (const auto& c : damaged) EXPECT_FALSE(view_of(c.bytes, c.offset)) << c.what;

  for (const char* bad : {"qvjieba 2\n", "qvjieba 1\ntotal 20\nwords 2\n中 5\n", "qvjieba 1\ntotal x\n",
                          "qvjieba 1\ntotal 20\nwords 1\n中 5\nstart -1 -2 -3 -4\ntrans B Q -0.5\n"}) {
    EXPECT_FALSE(make_segmenter_image(bad, error)) << bad;
  }
}

}  // namespace
}  // namespace qv::search
