// Built-in synonym groups and the synonym store behind the synonym commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "qv-search/builtin_synonyms.h"
#include "qv-search/embedded_data.h"
#include "qv-search/synonyms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using testing::RawDb;

// Checks how synonym groups get from the built-in file into search_synonyms and how the user's
// edits fare in later installs. The file's text is parsed, then installed per workspace: by the
// first document or added group, by opening a library whose stored version is behind, or by a
// reset. A version kept in search_meta decides whether an unforced install writes, and each
// group's since decides whether it counts as new. Tests act through the index and look at the
// result through RawDb, a separate connection that sees committed rows only.
constexpr std::string_view kWs = kPersonalWorkspace;

class SynonymTest : public IndexTest {
 protected:
  // Counts rows across all workspaces. The where text is pasted into the SQL as it stands, so it
  // must be a valid condition; the default 1 holds for every row.
  long long rows(const std::string& where = "1") {
    return RawDb(db_path()).count("SELECT count(*) FROM search_synonyms WHERE " + where);
  }
  std::string stored_version() {
    return RawDb(db_path()).text("SELECT value FROM search_meta WHERE key='builtin_synonyms_version:ws_personal'");
  }
};

TEST(BuiltinFile, EmbeddedFileHasTheShippedGroups) {
  auto file = read_builtin_synonyms(embedded_builtin_synonyms());
  ASSERT_TRUE(file.has_value()) << file.error().detail;
  EXPECT_EQ(file->version, 2);
  ASSERT_EQ(file->groups.size(), 173u);
  size_t words = 0;
  std::set<std::string> seen, scenes;
  for (const auto& g : file->groups) {
    words += g.words.size();
    scenes.insert(g.scene);
    // The set spans all groups, so a word may stand in only one group of the whole file; insert
    // gives false for a repeat.
    for (const auto& w : g.words) EXPECT_TRUE(seen.insert(w).second) << w;
  }
  EXPECT_EQ(words, 401u);
  EXPECT_EQ(scenes.size(), 17u);
  EXPECT_EQ(file->groups[0].id, "builtin_01");
  EXPECT_EQ(file->groups[0].since, 1);
  // This id has 11 characters where builtin_01 has 10, which lets the upgrade test below pick out
  // the later groups by length: 173 - 14 = 159.
  EXPECT_EQ(file->groups[14].id, "builtin_015");
  EXPECT_EQ(file->groups[14].since, 2);
}

TEST(BuiltinFile, ReadingRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown members and a left-out since are accepted, but a wrong type, a missing or doubled
  // member or stray text at the end fails the whole file. 4294967296 is 2^32, one past what 32
  // bits hold.
  const Case cases[] = {
      {R"({"version":2,"groups":[{"id":"g","scene":"s","words":["a"]}]})", true},
      {R"({"version":2,"extra":[1,{}],"groups":[{"id":"g","scene":"s","words":["a"],"more":null}]} )", true},
      {R"({"version":2,"groups":[{"id":"g","words":["a"]}]})", false},               // no scene
      {R"({"version":2,"groups":[{"id":"g","scene":"s","words":["a"],"since":1.5}]})", false},
      {R"({"version":2,"groups":[{"id":"g","scene":"s","words":["a"],"since":4294967296}]})", false},
      {R"({"version":2,"version":3,"groups":[]})", false},                             // member twice
      {R"({"version":"2","groups":[]})", false},
      {R"({"version":2,"groups":[]} x)", false},
      {R"({"groups":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_builtin_synonyms(c.text).has_value(), c.readable) << c.text;
}

TEST_F(SynonymTest, InstallFollowsEachGroupsSince) {
  const std::string file = R"({"version":3,"groups":[
      {"id":"g_old","scene":"s","words":["甲","乙"]},
      {"id":"g_zero","scene":"s","words":["丙","丁"],"since":0},
      {"id":"g_new","scene":"s","words":["ＡＢ","戊",""],"since":3}]})";
  std::lock_guard guard(index_->lock());
  // The install functions take the bare connection, so the caller holds the index lock. RawDb
  // brings its own connection and isn't held up by it.
  sqlite3* db = index_->db();
  // Stored version 2: only the group introduced by version 3 is new.
  RawDb(db_path()).exec("INSERT INTO search_meta VALUES('builtin_synonyms_version:ws_personal','2')");
  // g_old isn't new to version 2 and has no rows here, so it stays out, just like a group that the
  // user deleted.
  ASSERT_TRUE(install_builtin_synonyms_from(db, file, kWs, false).has_value());
  EXPECT_EQ(rows(), 2);  // "ab" normalised, the empty word skipped
  EXPECT_EQ(rows("id='g_new' AND word='ab'"), 1);
  EXPECT_EQ(stored_version(), "3");
  // Forced: every group with a positive since goes in full; since 0 never does.
  ASSERT_TRUE(install_builtin_synonyms_from(db, file, kWs, true).has_value());
  EXPECT_EQ(rows("id='g_old'"), 2);
  EXPECT_EQ(rows("id='g_zero'"), 0);
  // An unreadable file writes nothing.
  RawDb(db_path()).exec("DELETE FROM search_synonyms; DELETE FROM search_meta WHERE key LIKE 'builtin%'");
  // The group lacks its scene, so the file is refused as a whole before any write, even in a
  // forced run.
  auto r = install_builtin_synonyms_from(db, R"({"version":3,"groups":[{"id":"g","words":[]}]})", kWs, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SearchError::Kind::Internal);
  EXPECT_NE(r.error().detail.find("scene"), std::string::npos) << r.error().detail;
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(stored_version(), "");
}

TEST_F(SynonymTest, FirstDocumentInstallsAllBuiltinGroups) {
  index_doc("f1", "a.txt", {});
  EXPECT_EQ(rows("builtin = 1"), 401);
  EXPECT_EQ(RawDb(db_path()).count("SELECT count(DISTINCT id) FROM search_synonyms"), 173);
  EXPECT_EQ(stored_version(), "2");
  EXPECT_TRUE(synonyms_enabled(*index_, kWs));
  // A forced install run twice leaves the same rows.
  {
    std::lock_guard guard(index_->lock());
    ASSERT_TRUE(install_builtin_synonyms(index_->db(), kWs, true).has_value());
  }
  EXPECT_EQ(rows(), 401);
}

TEST_F(SynonymTest, UpgradeAddsNewGroupsAndTopsUpKeptOnes) {
  index_doc("f1", "a.txt", {});
  RawDb raw(db_path());
  // As left by the first file: version unknown, builtin_02 missing a word,
  // builtin_05 deleted by the user, and none of the later groups.
  raw.exec("DELETE FROM search_meta WHERE key='builtin_synonyms_version:ws_personal';"
           "DELETE FROM search_synonyms WHERE id='builtin_02' AND word='合约';"
           "DELETE FROM search_synonyms WHERE id='builtin_05';"
           "DELETE FROM search_synonyms WHERE length(id) = 11;");
  EXPECT_EQ(rows("id='builtin_02'"), 2);
  // The top-up runs when the library is opened, so the index is closed and opened again.
  index_.reset();
  index_ = open();
  EXPECT_EQ(rows("id='builtin_02'"), 3);
  // A kept group gets its missing words back, but an older group with no rows left counts as
  // deleted and isn't restored by an unforced install.
  EXPECT_EQ(rows("id='builtin_05'"), 0);
  EXPECT_EQ(RawDb(db_path()).count("SELECT count(DISTINCT id) FROM search_synonyms WHERE length(id) = 11"), 159);
  EXPECT_EQ(stored_version(), "2");
}

TEST_F(SynonymTest, StoredVersionDecidesWhetherAnUnforcedRunWrites) {
  index_doc("f1", "a.txt", {});
  struct Case {
    std::string stored;
    bool writes;
  };
  // An equal or higher version writes nothing. Text that isn't a plain number makes the run write,
  // unlike the format version, where bad text stops the open.
  const Case cases[] = {{"2", false}, {"3", false}, {"1", true}, {"abc", true}, {"", true}, {" 2", true}, {"2.0", true}};
  RawDb raw(db_path());
  for (const auto& c : cases) {
    // builtin_173 is the probe: it is removed in each round, so its return shows that the run
    // wrote.
    raw.exec("DELETE FROM search_synonyms WHERE id='builtin_173'");
    raw.exec("UPDATE search_meta SET value='" + c.stored + "' WHERE key='builtin_synonyms_version:ws_personal'");
    {
      std::lock_guard guard(index_->lock());
      ASSERT_TRUE(install_builtin_synonyms(index_->db(), kWs, false).has_value());
    }
    EXPECT_EQ(rows("id='builtin_173'") > 0, c.writes) << c.stored;
    EXPECT_EQ(stored_version(), c.writes ? "2" : c.stored) << c.stored;
  }
  // A forced run writes the file's version even over a higher one.
  ASSERT_TRUE(reset_builtin_synonyms(*index_, kWs).has_value());
  EXPECT_EQ(stored_version(), "2");
}

TEST_F(SynonymTest, AddingGroups) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::vector<std::string>> stored;  // nothing: BadQuery
  };
  // Words are normalised, blank ones dropped, repeats merged and the rest sorted; fewer than two
  // left is BadQuery. ＡＢＣ and abc both become abc, so one word remains. Spaces around a word are
  // kept, which makes " 合同 " differ from 合同.
  const Case cases[] = {
      {{"合同", "协议", "合同"}, std::vector<std::string>{"协议", "合同"}},
      {{"Annual", "REPORT"}, std::vector<std::string>{"annual", "report"}},
      {{" 合同 ", "合同"}, std::vector<std::string>{" 合同 ", "合同"}},
      {{"ＡＢＣ", "abc"}, std::nullopt},
      {{"Word", "word"}, std::nullopt},
      {{}, std::nullopt},
      {{"合同", " ", "\t", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = add_synonym_group(*index_, kWs, kUserScene, c.words);
    if (!c.stored) {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().kind, SearchError::Kind::BadQuery);
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error().detail;
    EXPECT_EQ(g->words, *c.stored);
    EXPECT_EQ(g->scene, kUserScene);
    EXPECT_FALSE(g->builtin);
    // The id is user_ and 32 lower-case hex digits without dashes: 5 + 32 = 37. The version digit
    // of a UUID is the 13th, hence index 5 + 12 below.
    ASSERT_EQ(g->id.size(), 37u);
    EXPECT_EQ(g->id.substr(0, 5), "user_");
    EXPECT_EQ(g->id[5 + 12], '4');  // UUID version
    EXPECT_EQ(g->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  }
  // The first addition made the configuration row and the built-in groups.
  EXPECT_EQ(rows("builtin = 1"), 401);
  auto a = add_synonym_group(*index_, kWs, kUserScene, {"x1", "x2"});
  auto b = add_synonym_group(*index_, kWs, kUserScene, {"x1", "x2"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
}

TEST_F(SynonymTest, RefusedAdditionWritesNothing) {
  ASSERT_FALSE(add_synonym_group(*index_, kWs, kUserScene, {"only"}).has_value());
  // The words are checked before the workspace is set up, so neither the configuration row nor the
  // built-in groups appear.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(RawDb(db_path()).count("SELECT count(*) FROM search_workspace_config"), 0);
}

TEST_F(SynonymTest, ListDeleteResetAndSwitch) {
  auto empty = list_synonym_groups(*index_, kWs);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto user = add_synonym_group(*index_, kWs, kUserScene, {"甲", "乙"});
  ASSERT_TRUE(user.has_value());
  ASSERT_TRUE(delete_synonym_group(*index_, kWs, "builtin_02").has_value());
  // Deleting an unknown id succeeds, so a delete can be repeated.
  ASSERT_TRUE(delete_synonym_group(*index_, kWs, "no_such_group").has_value());
  auto listed = list_synonym_groups(*index_, kWs);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 173u);  // 172 built-in left plus the user's
  EXPECT_EQ((*listed)[0].id, "builtin_01");
  EXPECT_EQ((*listed)[1].id, "builtin_015");  // text order, not numeric
  EXPECT_EQ(listed->back(), *user);
  EXPECT_EQ((*listed)[0], (SynonymGroup{"builtin_01", "合同", {"滞纳金", "罚款", "罚金", "违约金"}, true}));

  ASSERT_TRUE(reset_builtin_synonyms(*index_, kWs).has_value());
  listed = list_synonym_groups(*index_, kWs);
  // The reset brings builtin_02 back and leaves the user's group: 173 + 1.
  ASSERT_EQ(listed->size(), 174u);
  EXPECT_EQ(listed->back(), *user);

  ASSERT_TRUE(set_synonyms_enabled(*index_, kWs, false).has_value());
  EXPECT_FALSE(synonyms_enabled(*index_, kWs));
  ASSERT_TRUE(set_synonyms_enabled(*index_, kWs, true).has_value());
  EXPECT_TRUE(synonyms_enabled(*index_, kWs));
  // 2 reads as off, so not every non-zero value means on; a workspace without a row counts as on.
  RawDb(db_path()).exec("UPDATE search_workspace_config SET synonyms_enabled = 2");
  EXPECT_FALSE(synonyms_enabled(*index_, kWs));
  EXPECT_TRUE(synonyms_enabled(*index_, "unknown_workspace"));
}

// A reader whose view of the file began before a write committed reads the
// groups as they were; what it read there must not be kept past that write,
// or the removed group stays listed until some later write.
TEST_F(SynonymTest, AListingReadInAViewOlderThanAWriteIsNotKeptPastIt) {
  index_doc("f1", "a.txt", {});  // the workspace's configuration, so listings are kept
  auto user = add_synonym_group(*index_, kWs, kUserScene, {"甲", "乙"});
  ASSERT_TRUE(user.has_value());
  auto listed = [&](const std::shared_ptr<const SynonymListing>& l) {
    return std::any_of(l->groups.begin(), l->groups.end(), [&](const SynonymGroup& g) { return g.id == user->id; });
  };
  RawDb reader(db_path());
  // The write count has to be read before the view begins. Read afterwards, it could already
  // include a write that the view doesn't show, and the old listing would pass for current.
  const uint64_t before_view = index_->synonym_writes();
  reader.exec("BEGIN");
  // BEGIN alone takes no snapshot in SQLite; the first read does. In WAL mode the delete can then
  // commit while this view stays open.
  ASSERT_GT(reader.count("SELECT count(*) FROM search_synonyms"), 0);  // the view begins here
  ASSERT_TRUE(delete_synonym_group(*index_, kWs, user->id).has_value());
  auto in_old_view = kept_synonym_listing(*index_, reader.get(), kWs, before_view);
  ASSERT_TRUE(in_old_view.has_value());
  EXPECT_TRUE(listed(*in_old_view)) << "the reader's view began before the delete";
  reader.exec("COMMIT");

  auto next = kept_synonym_listing(*index_, reader.get(), kWs, index_->synonym_writes());
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(listed(*next)) << "the listing of the older view was kept past the delete";
  auto again = kept_synonym_listing(*index_, reader.get(), kWs, index_->synonym_writes());
  ASSERT_TRUE(again.has_value());
  // Comparing pointers shows that the same listing object came back, not a second reading with
  // equal contents.
  EXPECT_EQ(again->get(), next->get()) << "a listing of a current view is kept";
}

TEST_F(SynonymTest, SwitchOnANewWorkspaceInstallsNoGroups) {
  // The switch makes the configuration row but no groups, so the row's presence doesn't show that
  // the groups were installed.
  ASSERT_TRUE(set_synonyms_enabled(*index_, "ws_other", false).has_value());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(synonyms_enabled(*index_, "ws_other"));
  // A reset without a configuration row installs the groups but makes no row.
  ASSERT_TRUE(reset_builtin_synonyms(*index_, kWs).has_value());
  EXPECT_EQ(rows("workspace_id='ws_personal'"), 401);
  EXPECT_EQ(RawDb(db_path()).count("SELECT count(*) FROM search_workspace_config WHERE workspace_id='ws_personal'"), 0);
}

TEST_F(SynonymTest, FailedResetLeavesTheOldGroups) {
  index_doc("f1", "a.txt", {});
  ASSERT_TRUE(delete_synonym_group(*index_, kWs, "builtin_03").has_value());
  // A trigger that refuses one insert makes the reset fail half-way.
  RawDb(db_path()).exec("CREATE TRIGGER refuse BEFORE INSERT ON search_synonyms WHEN NEW.id = 'builtin_100' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = reset_builtin_synonyms(*index_, kWs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SearchError::Kind::Db);
  EXPECT_EQ(r.error().detail, "refused");
  // The three words of builtin_03 are the ones missing: 401 - 3 = 398. A lower count, or the
  // return of that group, would show a reset that was left half done.
  EXPECT_EQ(rows("builtin = 1"), 398);
  EXPECT_EQ(rows("id='builtin_03'"), 0);
}

}  // namespace
}  // namespace qv::search
