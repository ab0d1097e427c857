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

TEST(SortForMeClustering, TablesOfSmallCases) {
  const float c30 = std::cos(0.5235988f), s30 = std::sin(0.5235988f);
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
  const float t = dot_f32(u[0], u[1]);
  EXPECT_EQ(cluster_vectors(v, t, 3000, 1), (Clusters{{0, 1}}));
  EXPECT_EQ(cluster_vectors(v, std::nextafter(t, 2.0f), 3000, 1), (Clusters{{0}, {1}}));
}

TEST(SortForMeClustering, SampleAndWorkerHelpers) {
  EXPECT_EQ(evenly_spaced_positions(0, 3, 3001, 3000), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(evenly_spaced_positions(2998, 3000, 3001, 3000), (std::vector<size_t>{2998, 2999}));
  EXPECT_EQ(evenly_spaced_positions(0, 4, 6000, 3000), (std::vector<size_t>{0, 2, 4, 6}));
  struct Case {
    size_t available, rows, workers;
  } cases[] = {{0, 100, 1}, {1, 100, 1}, {2, 100, 1}, {4, 100, 3}, {64, 100, 8}, {64, 3, 3}, {64, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(similarity_workers(c.available, c.rows), c.workers) << c.available;
}

TEST(SortForMeClustering, DotProductRunsInEightLanesThenTheTail) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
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
    uint32_t gb, wb;
    std::memcpy(&gb, &got, 4);
    std::memcpy(&wb, &want, 4);
    EXPECT_EQ(gb, wb) << len;
  }
}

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
  for (size_t cap : {3000u, 64u}) {
    const auto one = cluster_vectors(v, 0.62f, cap, 1);
    EXPECT_EQ(cluster_vectors(v, 0.62f, cap, 8), one) << cap;
    EXPECT_EQ(cluster_vectors(v, 0.62f, cap, 0), one) << cap;
    size_t all = 0;
    for (const auto& c : one) all += c.size();
    EXPECT_EQ(all, v.size());
  }
}

TEST(SortForMeNaming, ScoringAScene) {
  SceneMatches s{"发票", {{"a", "发票"}, {"b", "发票"}, {"c", "票据"}, {"x", "发票"}}};
  const std::unordered_set<std::string> members{"a", "b", "c", "d"};
  auto c = score_scene(s, members, 4, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->word, "发票");
  EXPECT_EQ(c->share, 0.75f);
  EXPECT_EQ(c->score, 0.75f - 1.0f / 4.0f);
  EXPECT_EQ(c->focus, 0.75f);  // three of the four files found are members
  EXPECT_EQ(c->spread, 0.5f);  // four of the eight files are found
  // Fewer characters wins a tie in counts, then byte order.
  SceneMatches tie{"s", {{"a", "abc"}, {"b", "zz"}, {"c", "yy"}}};
  EXPECT_EQ(score_scene(tie, members, 4, 1)->word, "yy");
  SceneMatches blank{"s", {{"a", "  "}, {"b", ""}}};
  EXPECT_FALSE(score_scene(blank, members, 4, 1));
  // The same share inside as outside scores nothing.
  SceneMatches even{"s", {{"a", "w"}, {"b", "w"}, {"o1", "w"}, {"o2", "w"}}};
  EXPECT_LE(score_scene(even, members, 4, 4)->score, 0.0f);
}

TEST(SortForMeNaming, NamesAndWords) {
  auto cand = [](const char* scene, const char* word, float share, float score) {
    return SceneCandidate{scene, word, share, score};
  };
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
  };
  for (const auto& c : cases) {
    auto g = name_group(c.in);
    ASSERT_EQ(g.has_value(), c.name.has_value()) << c.what;
    if (!g) continue;
    EXPECT_EQ(g->name, *c.name) << c.what;
    EXPECT_EQ(g->words, c.words) << c.what;
  }
  // Whether a candidate names the group clearly: what else it finds.
  auto found = [](const char* word, float share, float score, float focus, float spread) {
    return SceneCandidate{word, word, share, score, focus, spread};
  };
  struct Fit {
    const char* what;
    std::vector<SceneCandidate> in;
    std::optional<std::string> name;
  } fits[] = {
      {"a word in most of the library, finding far more than the group, names nothing",
       {found("一个", 1, 0.5f, 0.3f, 0.6f)}, std::nullopt},
      {"a word in most of a small library, finding at most twice the group, names it",
       {found("gcloud", 1, 0.5f, 0.5f, 0.6f)}, "gcloud"},
      {"a rare word finding mostly other files is not shown", {found("账号", 1, 0.9f, 0.3f, 0.05f)}, std::nullopt},
      {"a third of what it finds inside is enough", {found("账号", 1, 0.9f, 1.0f / 3.0f, 0.05f)}, "账号"},
      {"a clear name wins over a better-scored unclear one",
       {found("可以", 1, 0.9f, 0.2f, 0.1f), found("doveadm", 0.8f, 0.7f, 0.9f, 0.05f)}, "doveadm"},
  };
  for (const auto& c : fits) {
    auto g = name_group(c.in);
    ASSERT_EQ(g.has_value(), c.name.has_value()) << c.what;
    if (g) {
      EXPECT_EQ(g->name, *c.name) << c.what;
    }
  }
  // Clusters combine through a word that could name them before it is clear:
  // pages of one family, each cluster a small part of all the word finds.
  EXPECT_TRUE(could_name(found("gcloud", 1, 0.9f, 0.07f, 0.12f)));
  EXPECT_FALSE(could_name(found("一个", 1, 0.6f, 0.07f, 0.3f)));

  const float first = 0.83f;
  auto joined = name_group({cand("甲", "a", 1, first), cand("乙", "b", 1, 0.6f * first)});
  EXPECT_EQ(joined->name, "甲、乙");
  EXPECT_EQ(joined->scenes, (std::vector<std::string>{"甲", "乙"}));
}

TEST(SortForMeNaming, TheNameIsTheWordMostParticularToTheGroup) {
  // share, score, focus (members found over all found), uses (times per
  // member the passages say it); spread stays low throughout.
  auto word = [](const char* w, float share, float score, float focus, float uses) {
    return SceneCandidate{w, w, share, score, focus, 0.05f, uses};
  };
  auto scene = [](const char* label, const char* w, float share, float score, float focus, float uses) {
    return SceneCandidate{label, w, share, score, focus, 0.05f, uses, true};
  };
  auto name_only = [&](SceneCandidate c) {
    c.name_only = true;
    return c;
  };
  struct Case {
    const char* what;
    std::vector<SceneCandidate> in;
    std::string name;
    std::vector<std::string> words;
  } cases[] = {
      {"the family's name, said on every page, beats a word every page has that finds as many others",
       {word("diablo", 1, 0.97f, 0.35f, 3.8f), word("pitch", 1, 0.97f, 0.34f, 3.8f),
        word("dpkg", 0.75f, 0.74f, 0.55f, 8.9f)},
       "dpkg",
       {"dpkg", "diablo", "pitch"}},
      {"a heading every page of the kind has loses to the group's own word",
       {word("帮助", 0.9f, 0.82f, 0.35f, 2.2f), word("版本信息", 0.83f, 0.78f, 0.47f, 1),
        word("coreutils", 0.75f, 0.72f, 0.52f, 4.6f)},
       "coreutils",
       {"coreutils", "帮助", "版本信息"}},
      {"a word that is mostly the group's comes before one said more often but found far outside",
       {word("indent", 1, 0.93f, 0.45f, 4), word("largest", 1, 0.98f, 0.7f, 1)},
       "largest",
       {"largest", "indent"}},
      {"a theme's label that finds more outside than inside gives way to a word of the files",
       {scene("电脑", "密码", 0.68f, 0.65f, 0.34f, 3), word("shadow", 0.57f, 0.55f, 0.49f, 1.4f)},
       "shadow",
       {"shadow"}},
      {"a theme's label that is mostly the group names it",
       {scene("合同", "zorblax", 0.8f, 0.78f, 0.6f, 1), word("clause", 0.6f, 0.59f, 0.6f, 1)},
       "合同",
       {"zorblax", "clause"}},
      {"a second scene joins only when it weighs at least 0.6 of the first",
       {word("单价", 1, 0.98f, 0.45f, 1), word("备注", 1, 0.97f, 0.42f, 1), word("数量", 1, 0.95f, 0.34f, 0.3f)},
       "单价、备注",
       {"单价", "备注", "数量"}},
      {"... and not when it scores well but weighs little",
       {word("单价", 1, 0.98f, 0.45f, 4), word("数量", 1, 0.95f, 0.4f, 0.3f)},
       "单价",
       {"单价", "数量"}},
      {"a word said by rote names nothing, however often its files say it",
       {[&] {
          auto c = word("enclosure", 1, 0.99f, 0.9f, 6);
          c.rote = true;
          return c;
        }(),
        word("canvas", 0.75f, 0.74f, 0.6f, 2)},
       "canvas",
       {"canvas"}},
      {"a word tried for the name alone stands in the rule only as the name",
       {name_only(word("coreutils", 0.75f, 0.72f, 0.52f, 4.6f)), name_only(word("gpl", 0.76f, 0.71f, 0.45f, 2.5f)),
        word("版本信息", 0.83f, 0.78f, 0.47f, 1)},
       "coreutils",
       {"coreutils", "版本信息"}},
  };
  for (const auto& c : cases) {
    auto g = name_group(c.in);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(g->name, c.name) << c.what;
    EXPECT_EQ(g->words, c.words) << c.what;
  }
  // A theme's label that a third but not half of what it finds is the group's
  // names nothing, where a word of the files would.
  EXPECT_FALSE(name_group({scene("电脑", "密码", 0.68f, 0.65f, 0.4f, 3)}));
  EXPECT_TRUE(name_group({word("密码", 0.68f, 0.65f, 0.4f, 3)}));
}

TEST(SortForMeNaming, AThemeFoundThroughOneOfItsWordsAloneIsNamedByTheWord) {
  // Members a to d. The contract theme finds a, b and c, but only a through
  // two of its synonym groups; the computer theme finds a and b through two.
  // The last source lies beyond the scenes and is not counted.
  const std::vector<SceneMatches> sources{
      {"合同", {{"a", "协议"}, {"b", "协议"}, {"c", "协议"}, {"x", "协议"}}, true},
      {"合同", {{"a", "签订"}, {"y", "签订"}}, true},
      {"电脑", {{"a", "密码"}, {"b", "密码"}}, true},
      {"电脑", {{"a", "账号"}, {"b", "账号"}, {"c", "账号"}}, true},
      {"合同", {{"b", "签订"}}, false},
  };
  const std::unordered_set<std::string> members{"a", "b", "c", "d"};
  const auto backing = scene_backing(sources, 4, members);
  EXPECT_EQ(backing.at("合同"), 0.25f);
  EXPECT_EQ(backing.at("电脑"), 0.5f);
  EXPECT_EQ(scene_backing(sources, 5, members).at("合同"), 0.5f);  // a person's group counts as one of the theme's

  auto theme = [](const char* label, const char* word, float backed) {
    SceneCandidate c{label, word, 0.75f, 0.7f, 0.75f, 0.05f};
    c.scene_label = true;
    c.backed = backed;
    return c;
  };
  struct Case {
    const char* what;
    SceneCandidate in;
    const char* name;
  } cases[] = {
      {"backed by half of the group: the theme", theme("电脑", "密码", 0.5f), "电脑"},
      {"backed by less: the word", theme("合同", "协议", 0.25f), "协议"},
      {"a word that could not name the group on its own names nothing",
       [&] {
         auto c = theme("合同", "协议", 0.0f);
         c.focus = 0.2f;
         return c;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    auto g = name_group({c.in});
    ASSERT_EQ(g.has_value(), c.name != nullptr) << c.what;
    if (!g) continue;
    EXPECT_EQ(g->name, c.name) << c.what;
    EXPECT_EQ(g->scenes, std::vector<std::string>{c.name}) << c.what;
    EXPECT_EQ(g->words, std::vector<std::string>{c.in.word}) << c.what;
  }
}

TEST(SortForMeNaming, OwnWordsCountTheirUses) {
  const OwnWords words = own_words_of_text("Tcl tcl TCL 帮助 帮助 ab x1y 帮");
  EXPECT_EQ(words, (OwnWords{{"tcl", 3}, {"帮助", 2}}));
  struct Case {
    std::string_view word;
    uint32_t uses;
  } cases[] = {{"tcl", 3}, {"Tcl", 3}, {"帮助", 2}, {"ab", 0}, {"tk", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(own_word_uses(words, c.word), c.uses) << c.word;
}

TEST(SortForMeNaming, OwnWordsSaidByRoteAndPassagesPastAPreamble) {
  // Twenty pages (the fewest whose shared lines count as said by rote) share
  // a licence preamble and the heading line "NAME 名称"; one more has the
  // heading alone and three the preamble's first line alone. The lines the
  // twenty carry word for word are said by rote, and so are the lines among
  // them worded a little differently in each (the copyright year, the
  // version stamp).
  auto page = [](int i, std::vector<std::string> subject) {
    std::vector<std::string> p{
        "Copyright " + std::to_string(1990 + i) + " Sun Microsystems\nSee the file license.terms",
        "See the file license.terms\nfor a DISCLAIMER OF WARRANTIES",
        // The cut fell inside the line the passage before ends with.
        "CLAIMER OF WARRANTIES\nRCS $Id page" + std::to_string(i) + " bbbush\nStart box enclosure",
        "Start box enclosure\nEnd box enclosure",
    };
    p.insert(p.end(), subject.begin(), subject.end());
    return p;
  };
  // The first page's subject runs past sixteen passages: the preamble's
  // passages of rote lines alone are not among them, the two others are.
  std::vector<std::string> long_subject{"NAME 名称\ncanvas draws canvas items"};
  for (int k = 0; k < 13; ++k) long_subject.push_back(std::string(static_cast<size_t>(3 + k), 'q'));
  long_subject.push_back("overflow");
  std::vector<std::vector<std::string>> files{page(0, long_subject)};
  for (int i = 1; i < 20; ++i) files.push_back(page(i, {"NAME 名称\nlisten for connections"}));
  files.push_back({"NAME 名称\nmount file systems"});
  for (int i = 0; i < 3; ++i) files.push_back({"See the file license.terms\nand a colophon", "colophon"});
  const auto read = own_words_of_passages(files);
  ASSERT_EQ(read.files.size(), files.size());
  struct Case {
    const char* word;
    bool rote;
  } cases[] = {{"microsystems", true}, {"license", true}, {"terms", true},  {"bbbush", true},
               {"enclosure", true},    {"名称", true},    {"name", true},   {"canvas", false},
               {"listen", false},       {"mount", false},  {"systems", false}, {"colophon", false}};
  for (const auto& c : cases) EXPECT_EQ(read.rote.contains(c.word), c.rote) << c.word;
  const auto& first = read.files[0];
  EXPECT_EQ(own_word_uses(first, "claimer"), 0u);             // broken at the cut, read whole before it
  EXPECT_EQ(own_word_uses(first, "enclosure"), 1u);           // the rote passage is passed over
  EXPECT_EQ(own_word_uses(first, "canvas"), 2u);
  EXPECT_EQ(own_word_uses(first, std::string(15, 'q')), 1u);  // the sixteenth passage counted
  EXPECT_EQ(own_word_uses(first, "overflow"), 0u);            // the seventeenth not
  // A page with no preamble keeps its heading among its words.
  EXPECT_EQ(own_word_uses(read.files[20], "名称"), 1u);
}

TEST(SortForMeNaming, ALargeLibrarysLinesAreCountedOnFilesSpreadOverIt) {
  // A hundred files: the first thirty carry one line, the last sixty another.
  // Counted on every file, both are said by rote; counted on forty files
  // spread over the library, the last sixty's line still is (24 of the
  // forty carry it) and the first thirty's is not (12 do).
  std::vector<std::vector<std::string>> files;
  for (int i = 0; i < 100; ++i) {
    std::string text = "page" + std::to_string(i) + " topic";
    if (i < 30) text += "\nearly shared wording";
    if (i >= 40) text += "\nshared licence line";
    files.push_back({text});
  }
  struct Case {
    size_t sample;
    const char* word;
    bool rote;
  } cases[] = {{kRoteSampleFiles, "licence", true}, {kRoteSampleFiles, "early", true},
               {40, "licence", true},               {40, "early", false}};
  for (const auto& c : cases) {
    const auto read = own_words_of_passages(files, c.sample);
    ASSERT_EQ(read.files.size(), files.size());
    EXPECT_EQ(read.rote.contains(c.word), c.rote) << c.word << " on " << c.sample << " files";
    EXPECT_FALSE(read.rote.contains("topic")) << c.sample;
  }
}

TEST(SortForMeCombining, ClustersCombineOnlyThroughASceneOrWordThatStillNamesTheUnion) {
  // Ten files f0..f9; each source is what one word finds.
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("f" + std::to_string(i));
  auto finds = [&](const char* word, std::vector<int> files) {
    SceneMatches s{word, {}};
    for (int f : files) s.matches.emplace(ids[static_cast<size_t>(f)], word);
    return s;
  };
  const std::vector<SceneMatches> sources{
      finds("gcloud", {0, 1, 2, 3, 4, 5}),          // 0: the family's name, on every page of it
      finds("the", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),  // 1: found everywhere
      finds("alloydb", {0, 1, 2}),                  // 2
      finds("compute", {3, 4, 5, 8, 9}),            // 3
      finds("doveadm", {6, 7}),                     // 4
      {"电脑", {{"f0", "账号"}, {"f1", "账号"}, {"f2", "口令"}, {"f3", "口令"}}},  // 5: a scene of two words
  };
  using W = std::vector<std::pair<std::string, size_t>>;
  const W alloydb{{"alloydb", 2}, {"gcloud", 0}}, compute{{"compute", 3}, {"gcloud", 0}};
  struct Case {
    const char* what;
    std::vector<NamedCluster> named;
    Clusters expect;
  } cases[] = {
      {"a shared word found on both and nowhere else combines",
       {{{0, 1, 2}, alloydb}, {{3, 4, 5}, compute}},
       {{0, 1}}},
      {"a shared word found on every file names nothing and combines nothing",
       {{{6, 7}, {{"doveadm", 4}, {"the", 1}}}, {{8, 9}, {{"the", 1}}}},
       {{0}, {1}}},
      {"a shared word found on under half of the union does not combine; larger first",
       {{{0, 1, 2}, {{"alloydb", 2}}}, {{3, 4, 6, 7}, {{"alloydb", 2}}}},
       {{1}, {0}}},
      {"a later cluster joins through a word of any part, as long as the union stays named",
       {{{0, 1, 2}, alloydb}, {{3, 4, 5}, compute}, {{8, 9}, {{"compute", 3}}}},
       {{0, 1, 2}}},
      {"clusters one scene names combine, whichever of its words found them",
       {{{0, 1}, {{"账号", 5}}}, {{2, 3}, {{"口令", 5}}}},
       {{0, 1}}},
      {"unrelated clusters keep their order: size, then smallest position",
       {{{6, 7}, {{"doveadm", 4}}}, {{0, 1}, {{"alloydb", 2}}}, {{3, 4, 5}, {{"compute", 3}}}},
       {{2}, {1}, {0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_named_clusters(c.named, sources, ids), c.expect) << c.what;
}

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
