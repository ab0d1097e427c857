// Normal forms, index text, term groups, match expressions and in-memory
// matching.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "qv-base/json_read.h"
#include "qv-search/normalize.h"
#include "qv-search/segmenter.h"
#include "qv-search/text_chars.h"
#include "qv-search/synonyms.h"
#include "qv-search/terms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;

// Follows text from its raw form to a search hit. Normalising gives NFKC lower case; index text
// and the term groups of a query are both built on that form, and a match expression turns the
// groups into quoted pieces that index text contains. In-memory matching checks such groups
// against names and contents and returns the forms found. Indexing and querying must cut text the
// same way, with the same character pairs and English prefixes, or stored rows stop matching.
TEST(NormalForm, NfkcThenFullLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"ＡＢＣ１２３", "abc123"},
      {"Hello World", "hello world"},
      {"ﬁle", "file"},               // ligature split by NFKC
      {"ΟΔΟΣ", "οδος"},              // final sigma at the end of a word
      {"Straße", "straße"},
      {"Ⅻ", "xii"},
      {"合同　到期", "合同 到期"},   // ideographic space becomes a space
      {"\xff" "a", "\xEF\xBF\xBD" "a"},  // ill-formed byte
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_search_text(in), out) << in;
}

TEST(NormalForm, QueryIsSplitAtWhiteSpaceAndRejoined) {
  // White space in any form, U+3000 included, only separates words: outer runs vanish and inner
  // ones become one space, so queries that differ just in spacing are equal.
  EXPECT_EQ(normalize_query("  Red\t\n REPORTS\u3000合同  "), "red reports 合同");
  EXPECT_EQ(normalize_query(" \t\u3000 "), "");
}

// The form is a shared key, not always a dictionary word: organisations ends at organ. Spelling
// variants and irregular forms meet there too, while womenswear shows that women is replaced as a
// whole word only.
TEST(NormalForm, EnglishNormalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"women", "woman"},    {"men", "man"},          {"womenswear", "womenswear"},
      {"colours", "color"},  {"colourful", "color"},  {"cancelled", "cancel"},
      {"reports", "report"}, {"running", "run"},      {"paid", "pay"},
      {"centre", "center"},  {"organisations", "organ"}, {"hello", "hello"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(english_normal_form(in), out) << in;
}

TEST(IndexText, Examples) {
  // After the marker come the segmented words, then a prefixed form for each run of ASCII letters,
  // then the pairs of neighbouring characters. A pair may hold one space but not two, so "x  y"
  // gives "x " and " y". In abc123 the digits spoil the run and no English form is written; é ends
  // a run, leaving caf.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello 世界", "qvenglishformat4 hello 世界 qvenghello he el ll lo o   世 世界"},
      {"", "qvenglishformat4"},
      {"a", "qvenglishformat4 a qvenga"},
      {"合", "qvenglishformat4 合"},
      {"ab", "qvenglishformat4 ab qvengab ab"},
      {"x  y", "qvenglishformat4 x y qvengx qvengy x   y"},
      {"abc123", "qvenglishformat4 abc123 ab bc c1 12 23"},
      {"e-mail", "qvenglishformat4 e - mail qvenge qvengmail e- -m ma ai il"},
      {"café", "qvenglishformat4 caf é qvengcaf ca af fé"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(build_index_text(in), out) << in;
  const std::string snake = build_index_text("snake_case");
  // The search starts behind the marker, because the marker itself begins with qveng. An
  // underscore belongs to the run but is no letter, so snake_case gets no English form.
  EXPECT_EQ(snake.find("qveng", std::string("qvenglishformat4").size()), std::string::npos) << snake;
}

TEST(IndexText, SameResultFromEightThreadsAtOnce) {
  const std::vector<std::string> texts = {
      "根据合同第五条约定，乙方应于2023年12月31日前支付全部款项。",
      "The colours of the reports were cancelled by the women.",
      "iPhone手机的价格是多少？ Hello 世界 e-mail café",
      "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
  };
  // Expected texts are made on one thread first. Each thread then adds to its own element of
  // mismatches, which needs no lock, and the totals are read after the joins.
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(build_index_text(t));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          if (build_index_text(texts[i]) != expected[i]) ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The index texts against their plain definition (each item re-encoded
// character by character, every English run stemmed afresh, a set of the
// characters seen), on the golden table's real sentences and on mixed,
// spaced, ill-formed and long texts.
std::string plain_index_items(std::string_view normalized, const std::u32string& chars) {
  // Both arguments must be the same text, once as UTF-8 bytes and once decoded: word spans and
  // pairs index chars, while the English runs are scanned in bytes.
  std::string out(kFormatMarker);
  for (const WordSpan& word : segment_spans(chars, SegmentMode::Search, true)) {
    size_t b = word.start, e = word.start + word.length;
    while (b < e && is_white_space(chars[b])) ++b;
    while (e > b && is_white_space(chars[e - 1])) --e;
    if (b == e) continue;
    out.push_back(' ');
    for (size_t i = b; i < e; ++i) append_utf8(out, chars[i]);
  }
  size_t i = 0;
  while (i < normalized.size()) {
    if (!is_word_char(static_cast<unsigned char>(normalized[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    bool letters = true;
    for (; j < normalized.size() && is_word_char(static_cast<unsigned char>(normalized[j])); ++j) {
      if (!is_ascii_letter(static_cast<unsigned char>(normalized[j]))) letters = false;
    }
    // One digit or underscore anywhere clears letters, and the whole run is passed over, not just
    // that character.
    if (letters) out += " " + std::string(kEnglishPrefix) + english_normal_form(normalized.substr(i, j - i));
    i = j;
  }
  // With k + 1 < size the loop ends at once for empty text, where size - 1 would wrap round.
  for (size_t k = 0; k + 1 < chars.size(); ++k) {
    if (is_white_space(chars[k]) && is_white_space(chars[k + 1])) continue;
    out.push_back(' ');
    append_utf8(out, chars[k]);
    append_utf8(out, chars[k + 1]);
  }
  return out;
}

std::string plain_body_text(std::string_view text) {
  const std::string normalized = normalize_search_text(text);
  const std::u32string chars = decode_utf8(normalized);
  std::string out = plain_index_items(normalized, chars) + " " + std::string(kCharacterMarker);
  std::set<char32_t> seen;
  for (char32_t c : chars) {
    // insert reports a repeat, so a character is written once, at its first place: 报告报 adds 报 and
    // 告.
    if (!seen.insert(c).second || !is_alphanumeric(c)) continue;
    out += " " + std::string(kCharacterPrefix);
    append_utf8(out, c);
  }
  return out;
}

TEST(IndexText, SameAsThePlainDefinition) {
  std::vector<std::string> texts;
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/qv-search/tests/data/segmenter_golden.jsonl");
  std::string line, all;
  while (std::getline(in, line)) {
    auto row = json_value_from_str(line);
    if (!row || !row->find("text")) continue;
    texts.push_back(*row->find("text")->as_string());
    all += texts.back() + "\n";
  }
  // A golden file that can't be opened yields no lines and no error; without this floor the
  // comparison would run only on the few texts added below.
  ASSERT_GE(texts.size(), 50u);
  texts.push_back(all);  // one long page: repeated words, every kind of character
  texts.insert(texts.end(), {
      "合同 Contracts were SIGNED 于 2023年12月31日, colours & centres — naïve café ½ Ⅻ",
      "  spaced\t\tout \u3000 全角　空格  \r\n\r\n  lines  ",
      "\xff\xfe bad \xc3 bytes \xe4\xb8 中\xed\xa0\x80文",  // ill-formed UTF-8
      "emoji 😀🎉 and 𠀀𠀁 beyond the basic plane 😀",
      "ＡＢＣ全角ＡＢＣ and ﬁle ligatures",
  });
  // More distinct English words than the per-thread stem memory holds.
  std::string words;
  for (int n = 0; n < 20000; ++n) {
    std::string w;
    // Writes n in base 26, lowest digit first, padded with a to four letters: 0 gives aaaa and 27
    // gives bbaa. Four digits suffice up to 19999, so all 20000 words differ.
    for (int v = n; w.size() < 4 || v > 0; v /= 26) w.push_back(static_cast<char>('a' + v % 26));
    words += w + "ing ";
  }
  texts.push_back(words);
  for (const auto& t : texts) {
    const std::string normalized = normalize_search_text(t);
    EXPECT_EQ(build_index_text(t), plain_index_items(normalized, decode_utf8(normalized))) << t.substr(0, 80);
    EXPECT_EQ(build_body_text(t), plain_body_text(t)) << t.substr(0, 80);
  }
}

class TermGroups : public IndexTest {
 protected:
  std::vector<TermGroup> groups(const std::string& query, bool synonyms) {
    // build_term_groups works on the bare connection, hence the lock. An error fails the EXPECT
    // but still returns, as an empty list.
    std::lock_guard guard(index_->lock());
    auto g = build_term_groups(index_->db(), kPersonalWorkspace, normalize_query(query), synonyms);
    EXPECT_TRUE(g.has_value());
    return g.value_or(std::vector<TermGroup>{});
  }
};

TEST_F(TermGroups, TokensStopWordsAndSynonyms) {
  // A document makes the workspace and installs the built-in groups.
  index_doc("f1", "a.txt", {});
  ASSERT_TRUE(add_synonym_group(*index_, kPersonalWorkspace, kUserScene, {"Red Report", "赤色报告"}).has_value());
  ASSERT_TRUE(add_synonym_group(*index_, kPersonalWorkspace, kUserScene, {"历史", "史学"}).has_value());
  using G = std::vector<TermGroup>;
  struct Case {
    std::string query;
    bool synonyms;
    G expected;
  };
  // Each group holds a term and its variants, the term first. With synonyms on, a stored phrase is
  // taken whole: "RED  report" becomes "red report" and stays one group, where the same words make
  // two with synonyms off. Stop words go unless nothing else is left, and repeated terms make one
  // group.
  const Case cases[] = {
      {"the", true, G{{"the", {"the"}}}},
      {"the report", true, G{{"report", {"report"}}}},
      {"什么时候", false, G{{"什么", {"什么"}}, {"时候", {"时候"}}}},  // only stop words: kept
      {"什么时候到期", false, G{{"到期", {"到期"}}}},
      {"什么 合同", false, G{{"什么", {"什么"}}, {"合同", {"合同"}}}},  // short tokens are never stop words
      {"报告 报告", false, G{{"报告", {"报告"}}}},
      {"红色报告", false, G{{"红色", {"红色"}}, {"报告", {"报告"}}}},
      {"历史", false, G{{"历史", {"历史"}}}},
      {"历史", true, G{{"历史", {"历史", "史学"}}}},
      {"合同到期", true, G{{"合同", {"合同", "协议", "合约"}}, {"到期", {"到期", "届满", "期满"}}}},
      {"合同到期", false, G{{"合同", {"合同"}}, {"到期", {"到期"}}}},
      {"iPhone手机", true, G{{"iphone", {"iphone"}}, {"手机", {"手机", "移动电话"}}}},
      {"RED  report", true, G{{"red report", {"red report", "赤色报告"}}}},
      {"red report", false, G{{"red", {"red"}}, {"report", {"report"}}}},
      {"违约金", true, G{{"违约金", {"违约金", "滞纳金", "罚款", "罚金"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(groups(c.query, c.synonyms), c.expected) << c.query;
}

TEST(MatchExpression, BuiltFromQuotedPairsAndEnglishForms) {
  using G = std::vector<TermGroup>;
  struct Case {
    G groups;
    std::optional<std::string> expected;
  };
  // Groups are joined by AND, their variants by OR. A variant of letters only becomes its prefixed
  // English form; others become pairs, so 历史ai needs 历史, 史a and ai. Pairs with punctuation are
  // left out: near(a keeps ne, ea and ar. A variant with no pair can't be looked up, so its group
  // is dropped and the others narrow the search alone; with no group left there is no expression.
  const Case cases[] = {
      {G{{"历史ai", {"历史ai"}}}, R"((("历史" AND "史a" AND "ai")))"},
      {G{{"历史", {"历史"}}, {"ai", {"ai"}}}, R"((("历史")) AND ("qvengai"))"},
      {G{{"历史", {"历史", "史学"}}, {"ai", {"ai"}}}, R"((("历史") OR ("史学")) AND ("qvengai"))"},
      {G{{"redreports", {"redreports"}}}, R"(("qvengredreport"))"},
      {G{{"red", {"red"}}, {"reports", {"reports"}}}, R"(("qvengred") AND ("qvengreport"))"},
      {G{{"书", {"书"}}}, std::nullopt},
      {G{{"书", {"书"}}, {"学习", {"学习"}}}, R"((("学习")))"},
      {G{{"学习", {"学习", "学"}}}, std::nullopt},  // one single-character synonym drops the group
      {G{{"a\"b", {"a\"b"}}, {"x*y", {"x*y"}}}, std::nullopt},
      {G{{"near(a", {"near(a"}}}, R"((("ne" AND "ea" AND "ar")))"},
      {G{{"报告报告", {"报告报告"}}}, R"((("报告" AND "告报")))"},  // a repeated pair is written once
      {G{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_match_expression(c.groups), c.expected);
  EXPECT_TRUE(contains_english_variant(G{{"合同", {"合同", "deal"}}}));
  EXPECT_FALSE(contains_english_variant(G{{"合同", {"合同", "a1"}}}));
}

TEST(Matching, TermFormsNamesAndContent) {
  // The text's own spelling comes back, not the query's: runs and running share the form run.
  // English needs a whole word, so run isn't found in rerun, while 数据 is found inside 大数据.
  EXPECT_EQ(find_term_form("he was running", "runs"), "running");
  EXPECT_EQ(find_term_form("rerun", "run"), std::nullopt);
  EXPECT_EQ(find_term_form("大数据", "数据"), "数据");
  EXPECT_EQ(find_term_form("report 2024", "report"), "report");
  EXPECT_EQ(find_term_form("abc", ""), "");

  const std::vector<TermGroup> port{{"port", {"port"}}};
  // A name takes port anywhere, even inside report; content wants it as a word. An empty list of
  // groups matches no content.
  EXPECT_TRUE(match_groups_in_name("report.pdf", port).has_value());
  EXPECT_FALSE(match_groups_in_content("report.pdf", port).has_value());
  EXPECT_FALSE(match_groups_in_content("anything", {}).has_value());

  const std::vector<TermGroup> g{{"合同", {"合同", "协议"}}, {"reports", {"reports"}}};
  auto m = match_groups_in_content("双方协议 and the report", g);
  ASSERT_TRUE(m.has_value());
  // Set because 合同 was found through 协议; report for reports is only another English form and
  // doesn't count as a variant.
  EXPECT_TRUE(m->via_variant);
  EXPECT_EQ(m->forms, (std::vector<std::string>{"协议", "report"}));
  m = match_groups_in_content("合同 协议 reporting", g);
  ASSERT_TRUE(m.has_value());
  // The term itself wins over its synonym when both occur.
  EXPECT_FALSE(m->via_variant);
  EXPECT_EQ(m->forms, (std::vector<std::string>{"合同", "reporting"}));
  // Every group has to be found, and nothing in this text answers reports.
  EXPECT_FALSE(match_groups_in_content("合同 only", g).has_value());
}

}  // namespace
}  // namespace qv::search
