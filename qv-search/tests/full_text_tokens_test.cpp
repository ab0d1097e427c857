// Bodies split into the full-text table's words ahead of the writer: the table
// must hold, word for word and place for place, what SQLite's own tokenizer
// makes of the text as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "qv-search/full_text_tokens.h"
#include "qv-search/terms.h"

namespace qv::search {
namespace {

using Row = std::tuple<std::string, int64_t, std::string, int64_t>;  // word, row, column, place

struct Table {
  sqlite3* db = nullptr;
  explicit Table(bool split) {
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    if (split) {
      EXPECT_TRUE(take_split_bodies(db).has_value());
    }
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize='unicode61', content='', "
                           "contentless_delete=1);"
                           "CREATE VIRTUAL TABLE v USING fts5vocab(t, instance);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~Table() { sqlite3_close_v2(db); }
  void insert(int64_t id, const std::string& title, const std::string& body) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, title, body) VALUES(?1, ?2, ?3)", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  std::vector<Row> rows() {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT term, doc, col, offset FROM v ORDER BY doc, col, offset", -1, &st,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sqlite3_column_int64(st, 3));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<int64_t> matches(const std::string& query) {
    std::vector<int64_t> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

TEST(SplitBodies, TheTableHoldsWhatItsOwnTokenizerMakesOfTheText) {
  const std::string report = "合同到期前，请联系 Zhang Wei：CONTRACT-42 renewals (v2.1) résumé café naïve";
  const struct {
    std::string text;
    bool split_ahead;  // false: left whole for the tokenizer
  } cases[] = {
      {build_body_text(report), true},
      {build_index_text("季度报告 Q3 Report.docx"), true},
      {"Hello, World! MiXeD case_words and-dashes 3.14", true},
      {"e\xCC\x81t\xC3\xA9 \xCC\x81lead", true},         // a combining mark inside a word and at its start
      {"ＡＢＣ１２３ ΟΔΟΣ Straße Ǆ \xEE\x80\x80x", true},  // full width, Greek, ß, a title-case pair, private use
      {"，。！？、…—  \t\n", true},                      // separators only
      {"", true},
      {std::string("a\x01" "b c", 5), true},              // the mark itself in a text
      {"smile \xF0\x9F\x98\x80 now \xF0\xA0\x80\x80", false},  // beyond the Basic Multilingual Plane
      {"broken \xC3 bytes \xE4\xB8", false},
      {std::string("nul\0inside", 10), true},
  };
  Table own(false), split(true);
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    const std::string ahead = split_for_full_text(c.text);
    EXPECT_EQ(!ahead.empty() && ahead[0] == kSplitBodyMark, c.split_ahead) << c.text;
    own.insert(id, c.text, c.text);
    split.insert(id, ahead, ahead);
  }
  EXPECT_EQ(split.rows(), own.rows());
  // The split body read by SQLite's own tokenizer gives the same words too.
  Table plain(false);
  id = 0;
  for (const auto& c : cases) plain.insert(++id, split_for_full_text(c.text), split_for_full_text(c.text));
  EXPECT_EQ(plain.rows(), own.rows());
  // Queries on the splitting connection are split as always.
  for (const std::string q : {"\"合同\"", "resume", "contract", "Café", "\"e\xCC\x81t\xC3\xA9\"", "ǆ", "qvc合"}) {
    EXPECT_EQ(split.matches(q), own.matches(q)) << q;
  }
}

}  // namespace
}  // namespace qv::search
