// Clustering and naming of "Sort for me" on small vectors: ties, the threshold
// itself, the sample cap with leftovers, result order, the fixed dot-product
// order and agreement between worker counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qv-core/core/helpers.h"
#include "qv-core/smart/suggest.h"
#include "qv-core/state/on_demand.h"

namespace qv {
namespace {

using Clusters = std::vector<std::vector<size_t>>;

// Results are lists of positions in the input. Positions ascend within a group, and groups run
// from largest to smallest, with equal sizes ordered by their first position.
TEST(SortForMeClustering, TablesOfSmallCases) {
  // Cosine and sine of 30 degrees, about 0.866 and 0.5. In the tie cases two vectors lie 30
  // degrees either side of the third, hence 60 degrees apart with similarity 0.5. After the first
  // merge the left-over vector averages (0.866 + 0.5) / 2 = 0.683 with the pair, just under the
  // threshold of 0.7.
  const float c30 = std::cos(0.5235988f), s30 = std::sin(0.5235988f);
  // t is the similarity threshold and cap the largest number of vectors clustered directly. With 9
  // vectors and cap 4 the sample positions are i * 9 / 4 rounded down, which gives 0, 2, 4 and 6.
  struct Case {
    const char* what;
    std::vector<std::vector<float>> v;
    float t;
    size_t cap;
    Clusters expect;
  } cases[] = {
      {"nothing", {}, 0.62f, 3000, {}},
      {"one", {{1, 2}}, 0.62f, 3000, {{0}}},
      {"identical pair at the finest level", {{3, 4}, {3, 4}}, 0.66f, 3000, {{0, 1}}},
      {"orthogonal pair", {{1, 0}, {0, 1}}, 0.58f, 3000, {{0}, {1}}},
      // 0 is as close to 1 as to 2: the smaller partner wins, and the average
      // with 2 then falls below the threshold.
      {"tie keeps the smaller index", {{1, 0}, {c30, s30}, {c30, -s30}}, 0.7f, 3000, {{0, 1}, {2}}},
      {"tie, mirrored", {{c30, s30}, {c30, -s30}, {1, 0}}, 0.7f, 3000, {{0, 2}, {1}}},
      // Sample 0,2,4,6; 1 and 3 join; 5,7,8 are clustered among themselves.
      {"cap 4 of 9",
       {{1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, -1}, {0, 1}, {0, -1}, {-1, 0}},
       0.62f,
       4,
       {{0, 1, 2}, {3, 4, 6}, {5, 7}, {8}}},
      {"equal sizes by smallest position", {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, 0.62f, 3000, {{0, 2}, {1, 3}}},
      {"shorter padded, longer cut", {{1, 0, 0}, {1}, {1, 0, 0, 5}}, 0.62f, 3000, {{0, 1, 2}}},
      {"zero vector stays alone", {{0, 0}, {1, 0}}, 0.0f, 3000, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster_vectors(c.v, c.t, c.cap, 1), c.expect) << c.what;
  }
}

TEST(SortForMeClustering, SimilarityExactlyAtTheThresholdMerges) {
  const std::vector<std::vector<float>> v{{1, 0.1f}, {0.7f, 0.9f}};
  const auto u = unit_vectors(v, 2);
  // Computed with the library's own functions, since a typed-in decimal (about 0.689) could miss
  // the exact float by one step and the test would no longer sit on the boundary.
  const float t = dot_f32(u[0], u[1]);
  EXPECT_EQ(cluster_vectors(v, t, 3000, 1), (Clusters{{0, 1}}));
  // nextafter gives the next larger float, the smallest possible step above the similarity, and
  // that must already keep the two apart.
  EXPECT_EQ(cluster_vectors(v, std::nextafter(t, 2.0f), 3000, 1), (Clusters{{0}, {1}}));
}

// Arguments are the first and end index, the number of rows and the cap. With no more rows than
// the cap needs, positions follow i * rows / cap in whole numbers: 2999 * 3001 / 3000 is 2999.
TEST(SortForMeClustering, SampleAndWorkerHelpers) {
  EXPECT_EQ(evenly_spaced_positions(0, 3, 3001, 3000), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(evenly_spaced_positions(2998, 3000, 3001, 3000), (std::vector<size_t>{2998, 2999}));
  EXPECT_EQ(evenly_spaced_positions(0, 4, 6000, 3000), (std::vector<size_t>{0, 2, 4, 6}));
  // The rows fit one worker fewer than the available processors, at most 8, at most one per row
  // and at least 1. So 4 processors give 3, 64 give 8, and 3 rows cap the count at 3.
  struct Case {
    size_t available, rows, workers;
  } cases[] = {{0, 100, 1}, {1, 100, 1}, {2, 100, 1}, {4, 100, 3}, {64, 100, 8}, {64, 3, 3}, {64, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(similarity_workers(c.available, c.rows), c.workers) << c.available;
}

// Float addition depends on its order, so the test repeats the expected order: eight running sums,
// added up from the first lane, then the remaining elements one by one.
TEST(SortForMeClustering, DotProductRunsInEightLanesThenTheTail) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  // The lengths cover no elements, tail only (5), one whole block (8), two blocks plus a tail of 3
  // (19) and whole blocks only (1024).
  for (size_t len : {0u, 5u, 8u, 19u, 1024u}) {
    std::vector<float> a(len), b(len + 3);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng);
    float lane[8] = {};
    const size_t whole = len / 8 * 8;
    for (size_t i = 0; i < whole; ++i) lane[i % 8] += a[i] * b[i];
    float want = 0;
    for (float l : lane) want += l;
    for (size_t i = whole; i < len; ++i) want += a[i] * b[i];
    const float got = dot_f32(a, b);  // b is longer: the shorter length counts
    // The bits are compared because a tolerance would hide a different summing order, and == would
    // accept 0.0 for -0.0.
    uint32_t gb, wb;
    std::memcpy(&gb, &got, 4);
    std::memcpy(&wb, &want, 4);
    EXPECT_EQ(gb, wb) << len;
  }
}

// Fixed seed, 300 vectors around six axes, 50 per axis, with enough noise to make the similarities
// uneven. Splitting the work must not affect the groups.
TEST(SortForMeClustering, OneAndEightWorkersAgree) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  std::vector<std::vector<float>> v;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> x(24);
    x[static_cast<size_t>(i % 6)] = 1.0f;
    for (auto& e : x) e += noise(rng);
    v.push_back(std::move(x));
  }
  // A cap of 3000 clusters the 300 vectors directly; 64 forces the path with a sample and
  // leftovers.
  for (size_t cap : {3000u, 64u}) {
    const auto one = cluster_vectors(v, 0.62f, cap, 1);
    EXPECT_EQ(cluster_vectors(v, 0.62f, cap, 8), one) << cap;
    EXPECT_EQ(cluster_vectors(v, 0.62f, cap, 0), one) << cap;
    // The group sizes must add up to the input count, so no vector gets lost on the way.
    size_t all = 0;
    for (const auto& c : one) all += c.size();
    EXPECT_EQ(all, v.size());
  }
}

TEST(SortForMeNaming, ScoringAScene) {
  // Three of four members match (a, b, c), giving a share of 0.75. The file x lies outside and
  // counts as 1 of 4 there, so the score is 0.75 - 0.25 = 0.5. The word is the one matched most
  // among members.
  SceneMatches s{"发票", {{"a", "发票"}, {"b", "发票"}, {"c", "票据"}, {"x", "发票"}}};
  const std::unordered_set<std::string> members{"a", "b", "c", "d"};
  auto c = score_scene(s, members, 4, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->word, "发票");
  EXPECT_EQ(c->share, 0.75f);
  EXPECT_EQ(c->score, 0.75f - 1.0f / 4.0f);
  // Fewer characters wins a tie in counts, then byte order.
  SceneMatches tie{"s", {{"a", "abc"}, {"b", "zz"}, {"c", "yy"}}};
  EXPECT_EQ(score_scene(tie, members, 4, 1)->word, "yy");
  SceneMatches blank{"s", {{"a", "  "}, {"b", ""}}};
  EXPECT_FALSE(score_scene(blank, members, 4, 1));
  // The same share inside as outside scores nothing.
  SceneMatches even{"s", {{"a", "w"}, {"b", "w"}, {"o1", "w"}, {"o2", "w"}}};
  // Two of four inside and two of four outside: 0.5 - 0.5 leaves 0.
  EXPECT_LE(score_scene(even, members, 4, 4)->score, 0.0f);
}

TEST(SortForMeNaming, NamesAndWords) {
  auto cand = [](const char* scene, const char* word, float share, float score) {
    return SceneCandidate{scene, word, share, score};
  };
  // The table fixes these rules: a candidate needs a share of at least 0.5 and a score above 0; a
  // second scene joins the name from 0.6 of the best score, if the joined name has at most 8
  // characters (3 + 4 and the separator fit, 4 + 4 do not). Words come from qualifying candidates,
  // without repeats, three at most.
  struct Case {
    const char* what;
    std::vector<SceneCandidate> in;
    std::optional<std::string> name;
    std::vector<std::string> words;
  } cases[] = {
      {"none passes", {cand("甲", "w", 0.4f, 0.3f), cand("乙", "v", 0.9f, 0.0f)}, std::nullopt, {}},
      {"3 and 4 characters join", {cand("合同文", "a", 1, 1), cand("会议纪要", "b", 1, 0.6f)}, "合同文、会议纪要", {"a", "b"}},
      {"4 and 4 do not", {cand("合同文件", "a", 1, 1), cand("会议纪要", "b", 1, 0.9f)}, "合同文件", {"a", "b"}},
      {"below 0.6 of the first", {cand("甲", "a", 1, 1), cand("乙", "b", 1, 0.59f)}, "甲", {"a", "b"}},
      {"exactly half qualifies", {cand("甲", "a", 0.5f, 0.1f)}, "甲", {"a"}},
      {"best first, one entry per scene, three words",
       {cand("甲", "a", 1, 0.5f), cand("乙", "b", 1, 0.9f), cand("乙", "c", 1, 0.8f), cand("丙", "a", 1, 0.7f),
        cand("丁", "d", 1, 0.6f), cand("戊", "e", 1, 0.55f)},
       "乙、丙",
       {"b", "c", "a"}},
      {"equal scores: the larger share first, then the word in byte order",
       {cand("甲", "z", 0.6f, 0.5f), cand("乙", "y", 1, 0.5f), cand("丙", "x", 1, 0.5f)},
       "丙、乙",
       {"x", "y", "z"}},
      {"equal in all three: scene-list order, one word",
       {cand("甲", "a", 1, 0.5f), cand("乙", "a", 1, 0.5f)},
       "甲、乙",
       {"a"}},
      {"a word from a scene left out of the name",
       {cand("发票", "a", 1, 0.9f), cand("报销", "b", 1, 0.5f), cand("报销", "c", 0.4f, 0.8f)},
       "发票",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto g = name_group(c.in);
    // ASSERT stops here on a mismatch, so the lines below do not dereference an empty name.
    ASSERT_EQ(g.has_value(), c.name.has_value()) << c.what;
    if (!g) continue;
    EXPECT_EQ(g->name, *c.name) << c.what;
    EXPECT_EQ(g->words, c.words) << c.what;
  }
  const float first = 0.83f;
  // The bound is computed as 0.6f * first, because a rounded decimal might fall just below it;
  // equality must still join.
  auto joined = name_group({cand("甲", "a", 1, first), cand("乙", "b", 1, 0.6f * first)});
  EXPECT_EQ(joined->name, "甲、乙");
  EXPECT_EQ(joined->scenes, (std::vector<std::string>{"甲", "乙"}));
}

// The number's suffix is kept and the base shortened: "（2）" takes 3 characters, leaving 27 of 30,
// and "（10）" takes 4, leaving 26. Characters are counted, not bytes, as the Chinese base shows.
TEST(SortForMeNaming, NumberedNamesStayWithinThirtyCharacters) {
  const std::string a29(29, 'a');
  struct Case {
    std::string base;
    uint64_t n;
    std::string expect;
  } cases[] = {
      {"X", 2, "X（2）"},
      {a29, 2, std::string(27, 'a') + "（2）"},
      {a29, 10, std::string(26, 'a') + "（10）"},
      {"合同合同合同合同合同合同合同合同合同合同合同合同合同合同合同", 3, "合同合同合同合同合同合同合同合同合同合同合同合同合同合（3）"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.base, c.n, 30), c.expect) << c.base;
}

}  // namespace
}  // namespace qv
