// Keyword match for smart folders and suggestions.
#include <gtest/gtest.h>

#include "qv-search/keyword_match.h"
#include "qv-search/synonyms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using Matches = std::unordered_map<std::string, KeywordMatch>;

class KeywordMatchTest : public IndexTest {
 protected:
  Matches match(const std::vector<std::string>& words, bool only_name = false, bool synonyms = true,
                std::optional<std::string> file_id = std::nullopt) {
    auto r = match_files_by_keywords(*index_, kPersonalWorkspace, words, only_name, synonyms, file_id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
    return r.value_or(Matches{});
  }
};

TEST_F(KeywordMatchTest, NamesContentAndWordOrder) {
  index_doc("r", "MyReport.pdf", {{"nothing here", 1}});
  index_doc("c", "c.txt", {{"two reports", 3}});
  index_doc("m", "m.txt", {{"see myreport", 1}});
  index_doc("h", "合同.txt", {{"到期", 1}});

  const auto m = match({" Report ", "合同"});
  EXPECT_EQ(m.at("r"), (KeywordMatch{"Report", "report", 0, true, false}));
  EXPECT_EQ(m.at("c"), (KeywordMatch{"Report", "reports", 3, false, false}));
  EXPECT_FALSE(m.contains("m"));  // inside another word of a text does not count
  EXPECT_EQ(m.at("h"), (KeywordMatch{"合同", "合同", 0, true, false}));

  // The first word that matches a file decides; a blank word keeps its place.
  const auto order = match({"  ", "到期", "合同"});
  EXPECT_EQ(order.at("h").word, "到期");
  EXPECT_FALSE(order.at("h").in_name);

  // Only names: chunks are never read.
  const auto names = match({"report"}, true);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.contains("r"));

  // One file only.
  const auto one = match({"report"}, false, true, std::string("c"));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("c").page, 3u);
}

TEST_F(KeywordMatchTest, DirectMatchReplacesSynonymMatchOfTheSameWordAndPlace) {
  index_doc("f", "f.txt", {{"双方协议", 2}, {"一些文字", 4}, {"本合同", 5}});
  index_doc("n", "协议.txt", {{"本合同", 1}});
  const auto m = match({"合同"});
  EXPECT_EQ(m.at("f"), (KeywordMatch{"合同", "合同", 5, false, false}));
  // A name match through a synonym is never replaced by a content match.
  EXPECT_EQ(m.at("n"), (KeywordMatch{"合同", "协议", 0, true, true}));
  // Without synonyms the first direct chunk decides.
  EXPECT_EQ(match({"合同"}, false, false).at("f").page, 5u);
  EXPECT_FALSE(match({"合同"}, false, false).at("n").in_name);
}

TEST_F(KeywordMatchTest, GroupsMustMeetInOneText) {
  index_doc("s", "s.txt", {{"合同 在此", 1}, {"到期 在彼", 2}});
  index_doc("t", "t.txt", {{"合同已经到期", 1}});
  const auto m = match({"合同到期"}, false, false);
  EXPECT_FALSE(m.contains("s"));
  EXPECT_EQ(m.at("t").alt, "合同 到期");
}

TEST_F(KeywordMatchTest, SingleCharacterWordScansEveryChunk) {
  index_doc("a", "a.txt", {{"一本书", 1}});
  index_doc("b", "b.txt", {{"没有", 1}});
  const auto m = match({"书"});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a").page, 1u);
}

// Matching a list of files gives, for each, what the match over the whole
// workspace gives it: the same word, form, page, place and synonym flag.
TEST_F(KeywordMatchTest, ListedFilesMatchAsInTheWholeWorkspace) {
  index_doc("r", "MyReport.pdf", {{"nothing here", 1}});
  index_doc("c", "c.txt", {{"two reports", 3}, {"本合同", 4}});
  index_doc("f", "f.txt", {{"双方协议", 2}, {"一些文字", 4}, {"本合同", 5}});
  index_doc("n", "协议.txt", {{"本合同", 1}});
  index_doc("a", "a.txt", {{"一本书", 1}});
  index_doc("e", "e.txt", {});
  struct Case {
    std::vector<std::string> words;
    bool only_name;
    bool synonyms;
  };
  const Case cases[] = {
      {{"report", "合同"}, false, true},
      {{"合同"}, false, false},
      {{"协议"}, true, true},
      {{"书"}, false, true},
      {{"到期", "reports"}, false, true},
  };
  const std::vector<std::string> listed = {"c", "f", "n", "a", "e", "not-indexed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    const Matches whole = match(c.words, c.only_name, c.synonyms);
    auto got = match_listed_files_by_keywords(*index_, kPersonalWorkspace, c.words, c.only_name, c.synonyms, listed);
    ASSERT_TRUE(got.has_value());
    Matches want;
    for (const auto& id : listed) {
      if (auto it = whole.find(id); it != whole.end()) want.emplace(id, it->second);
    }
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace qv::search
