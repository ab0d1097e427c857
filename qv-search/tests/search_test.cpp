// The multi-pass keyword search: passes, scores, kinds, snippets, the per-
// document cap, limits, the shortened retry, and hostile queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "qv-search/keyword_search.h"
#include "qv-search/synonyms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using testing::RawDb;

struct Hit {
  std::string file_id;
  uint32_t page;
  float score;
  MatchKind kind;
  std::string snippet;
  std::string context;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << h.file_id << " p" << h.page << " " << h.score << " k" << static_cast<int>(h.kind) << " "
            << h.snippet << " | " << h.context << "}";
}

class SearchTest : public IndexTest {
 protected:
  KeywordResult search(const std::string& q, uint32_t limit = 0, bool synonyms = true) {
    auto r = keyword_search(*index_, KeywordQuery{"ws_personal", q, limit, synonyms});
    EXPECT_TRUE(r.has_value()) << q << ": " << (r ? "" : r.error().detail);
    return r.value_or(KeywordResult{});
  }
  static std::vector<Hit> hits(const KeywordResult& r) {
    std::vector<Hit> out;
    for (const auto& h : r.hits) out.push_back(Hit{h.file_id, h.page, h.score, h.kind, h.snippet, h.context});
    return out;
  }
  static std::vector<std::string> files(const KeywordResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.file_id + "/" + std::to_string(h.page));
    return out;
  }
};

TEST_F(SearchTest, FullExampleWithSynonyms) {
  index_doc("d1", "合同范本.docx", {{"本合同到期后自动续签。", 1}});
  index_doc("d2", "租房协议.pdf", {{"房东与租客签订的租房协议，押金两个月。", 1}});
  index_doc("d3", "notes.txt", {{"会议记录：合同条款讨论", 1}, {"下周讨论协议细节", 2}});
  index_doc("d4", "报告.txt", {{"年度报告 the reports were cancelled", 1}});

  const auto r = search("合同");
  const std::vector<Hit> expected = {
      {"d1", 1, 1.0f, MatchKind::Name, "【合同】范本.docx", "本合同到期后自动续签。"},
      {"d1", 1, 0.8f, MatchKind::Keyword, "本【合同】到期后自动续签。", "本【合同】到期后自动续签。"},
      {"d3", 1, 0.8f, MatchKind::Keyword, "会议记录：【合同】条款讨论", "会议记录：【合同】条款讨论"},
      {"d2", 1, 0.7f, MatchKind::Synonym, "租房【协议】.pdf", "房东与租客签订的租房协议，押金两个月。"},
      {"d2", 1, 0.6f, MatchKind::Synonym, "房东与租客签订的租房【协议】，押金两个月。",
       "房东与租客签订的租房【协议】，押金两个月。"},
      {"d3", 2, 0.6f, MatchKind::Synonym, "下周讨论【协议】细节", "下周讨论【协议】细节"},
  };
  EXPECT_EQ(hits(r), expected);
  EXPECT_EQ(r.expanded, (std::vector<std::string>{"协议", "合同", "合约"}));
  EXPECT_EQ(r.synonyms_used, (std::vector<std::string>{"协议"}));

  // Synonyms off: only own texts, no synonym pass.
  const auto plain = search("合同", 0, false);
  EXPECT_EQ(files(plain), (std::vector<std::string>{"d1/1", "d1/1", "d3/1"}));
  EXPECT_EQ(plain.expanded, (std::vector<std::string>{"合同"}));
  EXPECT_TRUE(plain.synonyms_used.empty());
  // The workspace switch turns them off whatever the caller asks.
  ASSERT_TRUE(set_synonyms_enabled(*index_, kPersonalWorkspace, false).has_value());
  EXPECT_EQ(files(search("合同")), files(plain));

  // English words meet through their normal forms, marked as written.
  const auto english = search("Reports CANCELLED");
  EXPECT_EQ(hits(english), (std::vector<Hit>{{"d4", 1, 0.8f, MatchKind::Keyword,
                                               "年度报告 the 【reports】 were 【cancelled】",
                                               "年度报告 the 【reports】 were 【cancelled】"}}));
}

TEST_F(SearchTest, PhrasePassAndPerDocumentCap) {
  index_doc("a", "历史ai研究.txt", {{"历史ai的发展", 1}, {"历史 与 ai", 2}, {"历史ai再谈", 3}, {"历史ai三谈", 4}});
  index_doc("b", "b.txt", {{"ai 改变 历史", 1}});
  const auto r = search("历史 AI");
  // Name hit, then two chunks (cap of 3 per document); b only by all terms.
  ASSERT_EQ(hits(r).size(), 4u);
  EXPECT_EQ(files(r), (std::vector<std::string>{"a/1", "a/1", "a/3", "b/1"}));
  EXPECT_EQ(r.hits[1].score, 0.9f);
  EXPECT_EQ(r.hits[1].snippet, "【历史ai】的发展");
  EXPECT_EQ(r.hits[2].score, 0.9f);
  EXPECT_EQ(r.hits[3].score, 0.8f);
  EXPECT_EQ(r.hits[3].snippet, "【ai】 改变 【历史】");
}

TEST_F(SearchTest, LimitStopsPassesEarly) {
  index_doc("n1", "合同 到期 一.txt", {{"合同到期", 1}});
  index_doc("n2", "合同 到期 二.txt", {{"合同到期", 1}});
  index_doc("n3", "合同 到期 三.txt", {{"合同到期", 1}});
  const auto r = search("合同 到期", 2);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].file_id, "n1");
  EXPECT_EQ(r.hits[1].file_id, "n2");
  EXPECT_EQ(r.hits[0].kind, MatchKind::Name);
  EXPECT_EQ(r.hits[1].kind, MatchKind::Name);
  // A limit of 0 means the default.
  EXPECT_EQ(search("合同 到期", 0).hits.size(), 6u);
}

TEST_F(SearchTest, ANameEqualToTheQueryThenOneHoldingItWholeComeBeforeNamesMatchedByParts) {
  // A camera's library: 200 names end in "_0147.jpg", and "014" is the start
  // of "0147", so every one of them holds the terms of "img_014_0147.jpg".
  // Read in file id order, the name itself comes after the first 50 of them.
  std::string exact;
  int seq = 0;
  for (int folder = 199; folder >= 0; --folder) {
    for (const char* shot : {"0147", "0148"}) {
      char name[32];
      std::snprintf(name, sizeof name, "img_%03d_%s.jpg", folder, shot);
      char id[16];
      std::snprintf(id, sizeof id, "f%04d", seq++);
      index_doc(id, name, {});
      if (std::string(name) == "img_014_0147.jpg") exact = id;
    }
  }
  index_doc("z1", "copy of img_014_0147.jpg", {});
  index_doc("z2", "img_014_01470.jpg", {});
  ASSERT_GT(exact, "f0100") << "the exact name is read late";
  const struct {
    const char* query;
    std::vector<std::string> first;  // the first hits, in order
  } rows[] = {
      {"img_014_0147.jpg", {exact, "z1"}},
      {"IMG_014_0147.JPG", {exact, "z1"}},
      {"  img_014_0147.jpg ", {exact, "z1"}},
      {"img_014_0147", {exact, "z1", "z2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const auto r = search(row.query);
    ASSERT_EQ(r.hits.size(), 50u);
    for (size_t i = 0; i < row.first.size(); ++i) EXPECT_EQ(r.hits[i].file_id, row.first[i]) << i;
    for (const auto& h : r.hits) EXPECT_EQ(h.kind, MatchKind::Name) << h.file_id;
    // Names that hold the terms only apart follow, each once, in file id order.
    std::set<std::string> seen;
    for (size_t i = row.first.size(); i < r.hits.size(); ++i) {
      EXPECT_TRUE(seen.insert(r.hits[i].file_id).second) << r.hits[i].file_id;
      EXPECT_EQ(std::count(row.first.begin(), row.first.end(), r.hits[i].file_id), 0) << r.hits[i].file_id;
      if (i > row.first.size()) {
        EXPECT_LT(r.hits[i - 1].file_id, r.hits[i].file_id);
      }
    }
  }
  // Asked for one hit, the name itself is the one.
  const auto one = search("img_014_0147.jpg", 1);
  ASSERT_EQ(one.hits.size(), 1u);
  EXPECT_EQ(one.hits[0].file_id, exact);
}

// A name equal to the query but for its extension is an equal name too, also
// when it was written last and so has the highest file id.
TEST_F(SearchTest, ANameEqualToTheQueryWithoutItsExtensionComesFirst) {
  const char* holding[] = {"budget 2026 draft.xlsx", "Q3 budget.pdf", "budget-review.docx", "old budget.txt",
                           "budget.2026.xlsx",       "budgets.csv",   "team budget plan.pptx", "budget notes.md",
                           "my budget.xlsx"};
  int seq = 0;
  for (const char* name : holding) index_doc("a" + std::to_string(seq++), name, {});
  index_doc("m1", "budget", {});
  index_doc("z9", "Budget.XLSX", {});
  const struct {
    const char* query;
    std::vector<std::string> first;
  } rows[] = {
      {"budget", {"m1", "z9"}},
      {"BUDGET", {"m1", "z9"}},
      {"budget.xlsx", {"z9"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const auto r = search(row.query);
    ASSERT_GE(r.hits.size(), row.first.size());
    for (size_t i = 0; i < row.first.size(); ++i) EXPECT_EQ(r.hits[i].file_id, row.first[i]) << i;
  }
  // A name whose stem is longer than the query ("budget.2026") is no equal name.
  const auto r = search("budget");
  ASSERT_EQ(r.hits.size(), 11u);
  for (size_t i = 2; i < r.hits.size(); ++i) EXPECT_EQ(r.hits[i].file_id[0], 'a') << i;
}

TEST_F(SearchTest, ShortenedRetryWithoutSingleCharacterTerms) {
  index_doc("s", "s.txt", {{"我们一起学习", 1}});
  auto once = keyword_search_once(*index_, KeywordQuery{"ws_personal", "书 学习", 0, true});
  ASSERT_TRUE(once.has_value());
  EXPECT_TRUE(once->result.hits.empty());
  EXPECT_EQ(once->proposed_query, "学习");
  const auto r = search("书 学习");
  EXPECT_EQ(files(r), (std::vector<std::string>{"s/1"}));
  EXPECT_EQ(r.expanded, (std::vector<std::string>{"学习"}));
  // Nothing to drop, or nothing left: no retry.
  EXPECT_FALSE(keyword_search_once(*index_, KeywordQuery{"ws_personal", "书 画", 0, true})->proposed_query);
  EXPECT_FALSE(keyword_search_once(*index_, KeywordQuery{"ws_personal", "存在 没有", 0, true})->proposed_query);
  EXPECT_FALSE(keyword_search_once(*index_, KeywordQuery{"ws_personal", "没有", 0, true})->proposed_query);
}

TEST_F(SearchTest, SingleCharacterQueryReadsEveryChunk) {
  index_doc("x", "x.txt", {{"一本书", 1}, {"没有", 2}});
  EXPECT_EQ(files(search("书")), (std::vector<std::string>{"x/1"}));
}

TEST_F(SearchTest, RowsOfAnOlderFormatAreConfirmedInCode) {
  index_doc("old", "old.txt", {{"quarterly reports", 1}});
  // A full-text row of an older format: no marker and no "qveng" tokens.
  RawDb raw(db_path());
  raw.exec("DELETE FROM search_fts; INSERT INTO search_fts(rowid, title, body) "
           "SELECT chunk_id, 'old txt', 'quarterly reports' FROM search_chunks");
  EXPECT_EQ(files(search("report")), (std::vector<std::string>{"old/1"}));
  // Without an English word only what the index finds is read.
  EXPECT_TRUE(search("季度").hits.empty());
}

// Names that hold every term by its own text and fill the answer stop the
// name pass, but the synonym forms of the later names that hold a term only
// through a synonym are still reported: the answer is the one reading every
// name gives. One workspace per case, names only (no text), limit 3.
TEST_F(SearchTest, NamesFillingTheAnswerKeepEverySynonymFormOfLaterNames) {
  struct Case {
    const char* query;
    std::vector<const char*> names;  // files n0, n1, ... in file id order
    std::vector<std::string> hits;
    std::vector<std::string> synonyms_used;
  };
  const Case cases[] = {
      // 协议 before the third 合同, 合约 only after it.
      {"合同", {"协议1", "合同a", "合同b", "合同c", "合同d", "合约书"}, {"n1", "n2", "n3"}, {"协议", "合约"}},
      // Every synonym shown before the limit; later names add nothing.
      {"合同", {"合约", "协议", "合同a", "合同b", "合同c", "合同d", "协议2"}, {"n2", "n3", "n4"}, {"协议", "合约"}},
      // A later name holding a synonym beside the term shows no synonym form.
      {"合同", {"合同a", "合同b", "合同c", "合同 协议", "合约 合同"}, {"n0", "n1", "n2"}, {}},
      // Two terms: a later name holds one through a synonym and the other by itself.
      {"合同 发票", {"合同发票1", "合同发票2", "发票合同3", "协议发票", "合同发票4"}, {"n0", "n1", "n2"}, {"协议"}},
      // Fewer names than the limit: every one read, synonym hits after direct ones.
      {"合同", {"合约1", "合同a", "协议"}, {"n1", "n0", "n2"}, {"协议", "合约"}},
  };
  int ws = 0;
  for (const auto& c : cases) {
    const std::string workspace = "ws_case" + std::to_string(++ws);
    SCOPED_TRACE(workspace + " " + c.query);
    for (size_t i = 0; i < c.names.size(); ++i) index_doc("n" + std::to_string(i), c.names[i], {}, workspace);
    auto r = keyword_search(*index_, KeywordQuery{workspace, c.query, 3, true});
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> got;
    for (const auto& h : r->hits) got.push_back(h.file_id);
    EXPECT_EQ(got, c.hits);
    std::vector<std::string> want_forms = c.synonyms_used;
    std::sort(want_forms.begin(), want_forms.end());
    EXPECT_EQ(r->synonyms_used, want_forms);
  }
}

TEST_F(SearchTest, HostileQueriesNeverFailAsDatabaseErrors) {
  index_doc("h", "hostile \"name\" (1).txt", {{"NEAR AND OR NOT * ^ : - \"quoted\" 合同", 1}});
  const std::string long_query = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "w" + std::to_string(i) + "x ";
    return s;
  }();
  const std::string many_words = [] {
    std::string s;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "report", "合同", "到期"};
    for (int i = 0; i < 20000; ++i) s += std::string(words[i % 7]) + (i % 3 ? " " : "");
    return s;
  }();
  const std::vector<std::string> queries = {
      "\"", "\"\"", "*", "NEAR(", "NEAR(a b, 2)", "AND", "OR NOT", "-", ":", "^", "title:合同", "body:x",
      "合同 AND 协议", "\"合同\"", "a*", "(", ")", "{a b}", "a:b", "x\"y", "合同\"到期", "\x01\x02\x03",
      std::string("a\0b", 3), "\xff\xfe", "\xc3", "ौौ", "\u0301\u0301", "𝔘𝔫𝔦", "😀😀", "ǅǆ", "ŉ", long_query,
      many_words, std::string(100000, 'a'),
  };
  for (const auto& q : queries) {
    auto r = keyword_search(*index_, KeywordQuery{"ws_personal", q, 0, true});
    if (!r) {
      EXPECT_EQ(r.error().kind, SearchError::Kind::BadQuery) << q.substr(0, 40) << ": " << r.error().detail;
    }
  }
  // Syntax characters are searched as text.
  EXPECT_EQ(search("\"quoted\"").hits.size(), 1u);
  EXPECT_EQ(search("NEAR").hits.size(), 1u);
  EXPECT_EQ(search("(1)").hits.size(), 1u);
}

TEST_F(SearchTest, BlankQueriesAreBadQueries) {
  for (const std::string q : {"", " ", "\t\n", "\u3000", "\u00a0"}) {
    auto r = keyword_search(*index_, KeywordQuery{"ws_personal", q, 0, true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SearchError::Kind::BadQuery);
  }
}

TEST_F(SearchTest, OtherWorkspacesAreNotSearched) {
  index_doc("mine", "合同.txt", {{"合同", 1}});
  index_doc("theirs", "合同.txt", {{"合同", 1}}, "ws_other");
  for (const auto& h : search("合同").hits) EXPECT_EQ(h.file_id, "mine");
}

}  // namespace
}  // namespace qv::search
