// Name matching: the filtered read must find exactly the names that reading
// every name and checking each in code finds, on names that test the filter's
// edges (case and width folding, English forms, "%" and "_", names written
// before the forms were stored).
#include <gtest/gtest.h>

#include <algorithm>

#include "qv-search/keyword_search.h"
#include "qv-search/name_match.h"
#include "qv-search/normalize.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using testing::RawDb;

const char* const kNames[] = {
    "合同到期提醒.pdf", "劳动合同_2024.docx", "Quarterly Reports Q3.xlsx", "REPORTING guide.md",
    "running-notes.txt", "She went home.txt", "gone fishing.txt", "Colour chart.png", "color_palette.png",
    "100%_done.txt", "a_b_c.txt", "50% off.txt", "Straße.txt", "STRASSE plan.txt", "ＡＢＣ全角.txt", "ΟΔΟΣ ΑΘΗΝΩΝ.txt",
    "İstanbul.txt", "Ⅻ章.txt", "㈱会社.txt", "file.txt", "报告 report.docx", "发票invoice paid.pdf",
    "孩子们 children.txt", "协议书.doc", "Myreports2024.xlsx", "noext", "使用说明书",
};

struct Case {
  const char* query;
  bool finds;  // whether any name holds it, so a case cannot pass by finding nothing on both sides
};

const Case kCases[] = {
    {"合同", true},      {"到期", true},     {"report", true},    {"Reports", true},   {"REPORTING", true},
    {"run", true},       {"went", true},     {"go", true},        {"colour", true},    {"COLOR", true},
    {"%", true},         {"_", true},        {"100%", true},      {"a_b", true},       {"%_", true},
    {"_%", false},       {"strasse", true},  {"straße", true},    {"STRASSE", true},   {"abc", true},
    {"ＡＢＣ", true},    {"οδος", true},     {"ΟΔΟΣ", true},      {"istanbul", false},  {"İstanbul", true},
    {"xii", true},       {"Ⅻ", true},        {"(株)", true},      {"株", true},        {"报告 report", true},
    {"invoice pay", true}, {"child", true},  {"children", true},  {"txt", true},       {"x", true},
    {"合同 report", false}, {"协议", true},  {"合约", true},      {"不存在", false},   {"2024", true},
    {"reports2024", true}, {"t", true},      {"章", true},        {"孩子", true},      {"e", true},
    // Long enough for the trigram index of the names.
    {"quarterly reports", true}, {"fishing", true}, {"100%_done", true}, {"palette", true},
    {"invoice paid", true}, {"劳动合同_2024", true}, {"到期提醒", true}, {"ＡＢＣ全角", true},
    {"reporting guide", true}, {"noext", true}, {"home went", true}, {"nothing here", false},
    // Shorter than a trigram: the terms of the index they begin, at the end of a name too.
    {"xt", true}, {"明书", true}, {"书", true}, {"说", true}, {"会社", true}, {"书 doc", true}, {"同 报", false},
    {"章 txt", true}, {"到 合同", true}, {"无", false},
};

std::string describe(std::string_view file_id, const GroupMatch& m) {
  std::string out(file_id);
  out += m.via_variant ? " via" : " own";
  for (const auto& f : m.forms) out += " [" + f + "]";
  return out;
}

class NameMatchTest : public IndexTest {
 protected:
  void seed() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      // Every third document has no text at all: only its name is indexed.
      std::vector<PageText> pages;
      if (i % 3 != 0) pages.push_back({"正文 body text", 1});
      char id[24];
      std::snprintf(id, sizeof id, "f%02zu", i);
      index_doc(id, kNames[i], std::move(pages));
    }
  }
  std::vector<TermGroup> groups(const char* query) {
    auto g = build_term_groups(index_->db(), kPersonalWorkspace, normalize_query(query), true);
    EXPECT_TRUE(g.has_value());
    return g.value_or(std::vector<TermGroup>{});
  }
  // Every name read and checked in code, as the search did before it filtered.
  std::vector<std::string> every_name_checked(const std::vector<TermGroup>& gs) {
    std::vector<std::string> out;
    auto st = Stmt::prepare(index_->db(),
                            "SELECT file_id, name_normalized FROM search_docs WHERE workspace_id = ?1 ORDER BY file_id");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_text(1, kPersonalWorkspace).has_value());
    while (*st->step()) {
      if (auto m = match_groups_in_name(*st->text_view(1), gs)) out.push_back(describe(*st->text(0), *m));
    }
    return out;
  }
  // The statements `run` prepares on the index's connection, as their text.
  template <typename F>
  std::vector<std::string> statements_of(F&& run) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        index_->db(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
            static_cast<std::vector<std::string>*>(out)->push_back(sql);
          return 0;
        },
        &statements);
    run();
    sqlite3_trace_v2(index_->db(), 0, nullptr, nullptr);
    return statements;
  }
  std::vector<std::string> filtered(const std::vector<TermGroup>& gs) {
    std::vector<std::string> out;
    auto r = for_each_name_match(index_->db(), kPersonalWorkspace, gs, std::nullopt, [&](NameMatch&& m) {
      out.push_back(describe(m.file_id, m.match));
      return true;
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
    return out;
  }
  // `finds` is checked while the names are the seeded ones.
  void expect_same_as_every_name_checked(const char* stage, bool seeded_names = true) {
    std::lock_guard guard(index_->lock());
    for (const auto& c : kCases) {
      const auto gs = groups(c.query);
      const auto expected = every_name_checked(gs);
      EXPECT_EQ(filtered(gs), expected) << stage << ": " << c.query;
      if (seeded_names) {
        EXPECT_EQ(!expected.empty(), c.finds) << stage << ": " << c.query;
      }
    }
  }
};

TEST_F(NameMatchTest, FilteredReadFindsWhatCheckingEveryNameFinds) {
  seed();
  expect_same_as_every_name_checked("stored forms");

  // Rows written by a release that stored no forms are still found by form.
  {
    RawDb raw(db_path());
    raw.exec("UPDATE search_docs SET name_forms = NULL WHERE rowid % 2 = 0");
  }
  expect_same_as_every_name_checked("rows without forms");

  // An index of such a release has no forms column; opening adds and fills
  // it, and makes the index the name search reads.
  index_.reset();
  {
    RawDb raw(db_path());
    raw.exec("DROP TRIGGER search_name_trigrams_insert; DROP TRIGGER search_name_trigrams_update;"
             "DROP TRIGGER search_name_trigrams_delete; DROP TABLE search_name_trigrams;"
             "DROP INDEX search_docs_without_forms;"
             "DROP INDEX search_docs_names; ALTER TABLE search_docs DROP COLUMN name_forms");
  }
  index_ = open();
  ASSERT_TRUE(index_);
  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.count("SELECT count(*) FROM search_docs WHERE name_forms IS NULL"), 0);
    EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name = 'search_docs_names'"), 1);
    EXPECT_EQ(raw.text("SELECT name_forms FROM search_docs WHERE file_id = 'f05'"), " she go home txt ");
  }
  expect_same_as_every_name_checked("forms filled on open");

  // The trigram index follows every change of the names.
  ASSERT_TRUE(remove_document(*index_, kPersonalWorkspace, "f00").has_value());
  index_doc("f01", "fishing report 2025.txt", {});
  index_doc("f30", "Quarterly fishing palette.txt", {{"body", 1}});
  {
    RawDb raw(db_path());
    raw.exec("UPDATE search_docs SET name_normalized = 'invoice paid late.txt', name_forms = NULL WHERE file_id = 'f02'");
    EXPECT_EQ(raw.count("SELECT count(*) FROM search_name_trigrams"), raw.count("SELECT count(*) FROM search_docs"));
  }
  expect_same_as_every_name_checked("names changed", false);

  // Those answers came through the trigram index where a query allows it.
  std::lock_guard guard(index_->lock());
  for (const auto& [query, indexed] : {std::pair{"quarterly reports", true}, {"合同", true}, {"书", true},
                                      {"e", false}, {"invoice pay", true}}) {
    const auto statements = statements_of([&] { filtered(groups(query)); });
    const bool used = std::any_of(statements.begin(), statements.end(), [](const std::string& sql) {
      return sql.find("search_name_trigrams MATCH") != std::string::npos;
    });
    EXPECT_EQ(used, indexed) << query;
    // Reading through the index never reads every name besides, from the
    // table or from the index of the names.
    for (const std::string& sql : indexed ? statements : std::vector<std::string>{}) {
      if (!sql.starts_with("SELECT")) continue;
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(index_->db(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK);
      std::string plan = "\n";
      while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
      sqlite3_finalize(st);
      EXPECT_EQ(plan.find("\nSCAN search_docs\n"), std::string::npos) << query << ": " << sql << plan;
      EXPECT_EQ(plan.find("search_docs_names"), std::string::npos) << query << ": " << sql << plan;
    }
  }
}

TEST_F(NameMatchTest, NameScanReadsItsIndexInFileIdOrder) {
  seed();
  RawDb raw(db_path());
  std::string plan;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw.get(), ("EXPLAIN QUERY PLAN " + std::string(kNameScanSql)).c_str(), -1, &st,
                               nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  EXPECT_NE(plan.find("COVERING INDEX search_docs_names"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Two short terms, each in more names than a search stopping after a few hits
// reads by id, but together in few: the names holding both come through the
// name index, and they are the first names a check of every name finds.
TEST_F(NameMatchTest, ShortTermsInManyNamesNarrowTogether) {
  for (int i = 0; i < 3000; ++i) {
    const char* word = i % 10 == 1 ? "北京 " : i % 10 == 2 ? "公司 " : i % 500 == 3 ? "北京公司 " : "memo ";
    index_doc("d" + std::to_string(10000 + i), word + std::to_string(i) + ".txt", {});
  }
  std::lock_guard guard(index_->lock());
  const auto gs = groups("北京 公司");
  auto every = every_name_checked(gs);
  ASSERT_EQ(every.size(), 6u);
  every.resize(3);
  std::vector<std::string> first;
  SearchResult<void> r;
  const auto statements = statements_of([&] {
    r = for_each_name_match(index_->db(), kPersonalWorkspace, gs, std::nullopt, [&](NameMatch&& m) {
      first.push_back(describe(m.file_id, m.match));
      return first.size() < 3;
    }, 3);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(first, every);
  EXPECT_TRUE(std::any_of(statements.begin(), statements.end(), [](const std::string& sql) {
    return sql.find("search_name_trigrams MATCH") != std::string::npos;
  }));
}

TEST_F(NameMatchTest, NamePassStopsAtTheLimitWithTheSameHits) {
  seed();
  for (int i = 0; i < 6; ++i) index_doc("z" + std::to_string(i), "季度报告" + std::to_string(i) + ".txt", {});
  // Without synonyms the first hits by file id are the answer; with them,
  // synonym hits of names are ordered after content hits and every name is read.
  for (const char* q : {"报告", "txt", "合同"}) {
    auto all = keyword_search(*index_, KeywordQuery{std::string(kPersonalWorkspace), q, 1000, true});
    auto few = keyword_search(*index_, KeywordQuery{std::string(kPersonalWorkspace), q, 3, true});
    ASSERT_TRUE(all && few) << q;
    ASSERT_GE(all->hits.size(), 3u) << q;
    ASSERT_EQ(few->hits.size(), 3u) << q;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(few->hits[i].file_id, all->hits[i].file_id) << q << " " << i;
      EXPECT_EQ(few->hits[i].kind, all->hits[i].kind) << q << " " << i;
    }
    EXPECT_EQ(few->synonyms_used, all->synonyms_used) << q;
  }
}

}  // namespace
}  // namespace qv::search
