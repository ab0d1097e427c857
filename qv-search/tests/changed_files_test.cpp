// The per-file log of keyword-index changes: which files a caller that read
// the change count at some moment must match again.
#include <gtest/gtest.h>

#include <algorithm>

#include "qv-search/changed_files.h"
#include "qv-search/synonyms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;

class ChangedFilesTest : public IndexTest {
 protected:
  int64_t changes() {
    auto n = read_index_changes(*index_);
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }
  ChangedFiles since(int64_t at, size_t most = 100) {
    auto r = read_changed_files(*index_, kPersonalWorkspace, at, most);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
    if (r) std::ranges::sort(r->file_ids);
    return r.value_or(ChangedFiles{});
  }
};

TEST_F(ChangedFilesTest, EveryKindOfChangeNamesItsFileFromTheCountReadBeforeIt) {
  index_doc("a", "a.txt", {{"alpha", 1}});
  index_doc("b", "b.txt", {{"beta", 1}});
  index_doc("c", "c.txt", {{"gamma", 1}});
  index_doc("o", "o.txt", {{"other", 1}}, "ws_other");
  const int64_t at = changes();
  EXPECT_TRUE(since(at + 1).file_ids.empty());
  index_doc("a", "a.txt", {{"alpha changed", 1}});  // text changed
  index_doc("b", "b2.txt", {{"beta", 1}});           // renamed
  ASSERT_TRUE(remove_document(*index_, kPersonalWorkspace, "c").has_value());
  index_doc("d", "d.txt", {{"delta", 1}});  // new
  index_doc("o", "o.txt", {{"other changed", 1}}, "ws_other");
  const ChangedFiles got = since(at);
  EXPECT_EQ(got.file_ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(got.every_file);
  EXPECT_FALSE(got.too_many);
  EXPECT_EQ(since(changes() + 1).file_ids, std::vector<std::string>{});

  // More than asked for: cut short and said so.
  const ChangedFiles cut = since(at, 2);
  EXPECT_TRUE(cut.too_many);
  EXPECT_EQ(cut.file_ids.size(), 2u);

  // Forgetting what came before a count keeps everything from it on.
  const int64_t later = changes();
  index_doc("a", "a.txt", {{"alpha again", 1}});
  ASSERT_TRUE(forget_changed_files(*index_, later).has_value());
  EXPECT_EQ(since(at).file_ids, std::vector<std::string>{"a"});
}

TEST_F(ChangedFilesTest, SynonymChangesConcernEveryFile) {
  index_doc("a", "a.txt", {{"alpha", 1}});
  int64_t at = changes();
  ASSERT_TRUE(add_synonym_group(*index_, kPersonalWorkspace, "场景", {"甲方", "客户"}).has_value());
  EXPECT_TRUE(since(at).every_file);
  ASSERT_TRUE(forget_changed_files(*index_, changes() + 1).has_value());
  EXPECT_FALSE(since(at).every_file);
  at = changes();
  ASSERT_TRUE(set_synonyms_enabled(*index_, kPersonalWorkspace, false).has_value());
  EXPECT_TRUE(since(at).every_file);
  EXPECT_TRUE(since(at).file_ids.empty());
}

// The log survives a reopen and its triggers are not made twice.
TEST_F(ChangedFilesTest, ReopeningKeepsTheLog) {
  index_doc("a", "a.txt", {{"alpha", 1}});
  const int64_t at = changes();
  index_doc("b", "b.txt", {{"beta", 1}});
  index_.reset();
  index_ = open();
  ASSERT_TRUE(index_);
  EXPECT_EQ(since(at).file_ids, std::vector<std::string>{"b"});
  index_doc("c", "c.txt", {{"gamma", 1}});
  EXPECT_EQ(since(at).file_ids, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace qv::search
