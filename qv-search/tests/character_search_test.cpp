// Terms without a pair of adjacent characters (a single Chinese character, a
// digit) are narrowed through the single characters a chunk's row lists. The
// search must find exactly what reading every chunk finds, as it did for rows
// written before rows listed them: on texts whose characters NFKC turns into
// the one searched for, and on libraries with such older rows, some or all.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "qv-search/keyword_match.h"
#include "qv-search/keyword_search.h"
#include "qv-search/terms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using testing::RawDb;

struct Doc {
  const char* file_id;
  const char* name;
  std::vector<PageText> pages;
  const char* workspace = "ws_personal";
};

std::string long_text() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += i % 7 == 0 ? "第" + std::to_string(i) + "本书放在桌上。" : "今天天气很好，适合散步。";
  return s;
}

const std::vector<Doc>& docs() {
  static const std::vector<Doc> d = {
      {"d01", "读后感.txt", {{"这本书很好看，值得一读。", 1}}},
      {"d02", "电话.txt", {{"联系电话：１２３４", 1}}},                 // full-width digits
      {"d03", "日志.txt", {{"\u2F47记一则：晴", 1}}},                    // Kangxi radical sun, NFKC 日
      {"d04", "compat.txt", {{"\uF900然如此", 1}}},                      // compatibility ideograph, NFKC 豈
      {"d05", "会社.txt", {{"\u3231会社的章程", 1}}},                     // parenthesised 株, NFKC "(株)"
      {"d06", "etude.txt", {{"une e\u0301tude de cas", 1}}},              // e + combining acute, NFKC é
      {"d07", "编号.txt", {{"\u2460号文件已归档", 1}}},                   // circled one, NFKC 1
      {"d08", "面积.txt", {{"面积 12 m\u00B2", 1}}},                      // superscript two, NFKC 2
      {"d09", "STRASSE.txt", {{"\u1E9E ist ein Buchstabe", 1}}},          // capital sharp s, lower ß
      {"d10", "长文.txt", {{long_text(), 1}, {"书 。 书", 2}, {"最后一页有书。", 3}}},
      {"d11", "English.txt", {{"The book shelf, 2 rows.", 1}}},
      {"d12", "书单.txt", {}},                                            // a name alone
      {"d13", "标点.txt", {{"只有标点。。。！", 1}}},
      {"d14", "别处.txt", {{"另一个资料库里的书", 1}}, "ws_other"},
  };
  return d;
}

struct Case {
  const char* query;
  uint32_t limit;
  bool finds;  // whether anything is found, so a case cannot pass by finding nothing on both sides
};

const Case kCases[] = {
    {"书", 0, true},    {"书", 2, true},   {"日", 0, true},  {"\u2F47", 0, true}, {"豈", 0, true},
    {"株", 0, true},    {"é", 0, true},    {"1", 0, true},   {"2", 0, true},     {"ß", 0, true},
    {"。", 0, true},    {"书 。", 0, true}, {"书 好看", 0, true}, {"书 x", 0, true}, {"本 第", 0, true},
    {"龘", 0, false},   {"！ 书", 0, false}, {"Ａ", 0, true},
};

std::string describe(const KeywordResult& r) {
  std::ostringstream os;
  for (const auto& h : r.hits) {
    os << h.file_id << " p" << h.page << " k" << static_cast<int>(h.kind) << " " << h.score << " " << h.snippet
       << " | " << h.context << "\n";
  }
  for (const auto& s : r.synonyms_used) os << "synonym " << s << "\n";
  return os.str();
}

class CharacterSearchTest : public IndexTest {
 protected:
  void seed() {
    for (const auto& d : docs()) index_doc(d.file_id, d.name, d.pages, d.workspace);
  }
  std::vector<std::string> run_cases() {
    std::vector<std::string> out;
    for (const auto& c : kCases) {
      auto r = keyword_search(*index_, KeywordQuery{"ws_personal", c.query, c.limit, true});
      EXPECT_TRUE(r.has_value()) << c.query;
      out.push_back(r ? describe(*r) : std::string("failed"));
    }
    return out;
  }
  // Keyword matching of each case's query as one rule word: the files, each
  // with how it matched, in file id order.
  std::vector<std::string> run_matches() {
    std::vector<std::string> out;
    for (const auto& c : kCases) {
      auto r = match_files_by_keywords(*index_, "ws_personal", {c.query}, false, true, std::nullopt);
      EXPECT_TRUE(r.has_value()) << c.query;
      std::map<std::string, KeywordMatch> sorted(r ? r->begin() : decltype(r->begin()){}, r ? r->end() : decltype(r->end()){});
      std::ostringstream os;
      for (const auto& [fid, m] : sorted)
        os << fid << " " << m.word << " [" << m.alt << "] p" << m.page << (m.in_name ? " name" : "")
           << (m.via_variant ? " via" : "") << "\n";
      out.push_back(os.str());
    }
    return out;
  }
  // Writes the full-text rows of the chunks `where` selects as they were
  // written before rows listed their single characters.
  void write_rows_as_before(const std::string& where) {
    RawDb raw(db_path());
    std::vector<std::tuple<int64_t, std::string, std::string>> rows;
    {
      sqlite3_stmt* st = nullptr;
      const std::string sql =
          "SELECT c.chunk_id, d.name, c.content FROM search_chunks c JOIN search_docs d "
          "ON d.workspace_id = c.workspace_id AND d.file_id = c.file_id WHERE " + where;
      ASSERT_EQ(sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      }
      sqlite3_finalize(st);
    }
    ASSERT_FALSE(rows.empty()) << where;
    raw.exec("BEGIN");
    for (const auto& [id, name, content] : rows) {
      raw.exec("DELETE FROM search_fts WHERE rowid = " + std::to_string(id));
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "INSERT INTO search_fts(rowid, title, body) VALUES(?1, ?2, ?3)", -1,
                                   &st, nullptr),
                SQLITE_OK);
      const std::string title = build_index_text(name), body = build_index_text(content);
      sqlite3_bind_int64(st, 1, id);
      sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    raw.exec("COMMIT");
  }
  long long rows_listing_characters() {
    return RawDb(db_path()).count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvsinglecharacters'");
  }
};

TEST_F(CharacterSearchTest, FindsWhatReadingEveryChunkFinds) {
  seed();
  const auto listed = run_cases();
  const auto listed_matches = run_matches();

  // Every row as before: no row lists its characters, so every such term is
  // tested on every chunk, which is what the search and keyword matching
  // answered before.
  write_rows_as_before("1");
  EXPECT_EQ(rows_listing_characters(), 0);
  const auto every_chunk = run_cases();
  const auto every_chunk_matches = run_matches();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(listed[i], every_chunk[i]) << kCases[i].query << " limit " << kCases[i].limit;
    EXPECT_EQ(!every_chunk[i].empty(), kCases[i].finds) << kCases[i].query << ":\n" << every_chunk[i];
    EXPECT_EQ(listed_matches[i], every_chunk_matches[i]) << "matching: " << kCases[i].query;
  }

  // Old and new rows in one library: every document written again, then
  // every other row as before.
  seed();
  write_rows_as_before("c.chunk_id % 2 = 0");
  const auto mixed = run_cases();
  const auto mixed_matches = run_matches();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(mixed[i], every_chunk[i]) << "mixed: " << kCases[i].query << " limit " << kCases[i].limit;
    EXPECT_EQ(mixed_matches[i], every_chunk_matches[i]) << "matching, mixed: " << kCases[i].query;
  }

  // The rebuild writes every row with its characters again.
  ASSERT_TRUE(rebuild_keyword_index(*index_).has_value());
  EXPECT_EQ(rows_listing_characters(), RawDb(db_path()).count("SELECT count(*) FROM search_chunks"));
  const auto rebuilt = run_cases();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(rebuilt[i], every_chunk[i]) << "rebuilt: " << kCases[i].query << " limit " << kCases[i].limit;
  }
}

TEST(MatchExpression, TermsWithoutPairsGiveTheirCharacters) {
  using G = std::vector<TermGroup>;
  const std::pair<G, std::optional<std::string>> cases[] = {
      {G{{"书", {"书"}}}, R"((("qvc书")))"},
      {G{{"书", {"书"}}, {"学习", {"学习"}}}, R"((("qvc书")) AND (("学习")))"},
      {G{{"学习", {"学习", "学"}}}, R"((("学习") OR ("qvc学")))"},
      {G{{"a-a", {"a-a"}}}, R"((("qvca")))"},  // each character once
      {G{{"。", {"。"}}}, std::nullopt},
      {G{{"。", {"。"}}, {"x", {"x"}}}, R"(("qvengx"))"},
  };
  for (const auto& [groups, expected] : cases) EXPECT_EQ(build_match_expression_with_characters(groups), expected);
}

}  // namespace
}  // namespace qv::search
