// Member rows on a real library and keyword index: pins and exclusions on top
// of the rule, stable first-membership times, windows that age, deleted files,
// and the recomputes that run beside commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "qv-base/clock.h"
#include "qv-core/smart/smart_eval.h"
#include "qv-core/smart/smart_members.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/smart/smart_fixture.h"

namespace qv::testing {
namespace {

class SmartMembers : public SmartTest {
 protected:
  int64_t added_at(const std::string& folder, const std::string& file) {
    return scalar_int(db(), "SELECT added_at FROM smart_member WHERE folder_id=?1 AND file_id=?2", {folder, file});
  }
  size_t rows(std::string_view table, const std::string& file) {
    return static_cast<size_t>(
        scalar_int(db(), "SELECT COUNT(*) FROM " + std::string(table) + " WHERE file_id=?1", {file}));
  }

  // Set when a member row is written; each write takes a few milliseconds.
  static inline std::atomic<bool> writing{false};

  // `n` text files and a folder of text files whose members are to be worked
  // out again (no members, no basis), each member write made slow (a few
  // milliseconds, as at a million files); the folder's id.
  std::string many_members_to_write(int n) {
    exec(db(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
         "SELECT 'f'||i,'ws_personal','s1','/data/f'||i,'f'||i,'txt',10,1,'keyword',1,1 FROM n",
         {int64_t{n}});
    const std::string txt = create("Text", R"({"exts":["txt"]})");
    EXPECT_EQ(members(txt).size(), static_cast<size_t>(n));
    exec(db(), "DELETE FROM smart_member WHERE folder_id=?1", {txt});
    exec(db(), "DELETE FROM smart_folder_basis");
    writing = false;
    {
      LockedDb held = db();
      EXPECT_EQ(sqlite3_create_function_v2(
                    held->handle(), "slow_member_write", 0, SQLITE_UTF8, nullptr,
                    [](sqlite3_context* ctx, int, sqlite3_value**) {
                      writing = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      sqlite3_result_null(ctx);
                    },
                    nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    exec(db(), "CREATE TEMP TRIGGER slow_members AFTER INSERT ON smart_member BEGIN SELECT slow_member_write(); END");
    return txt;
  }
};

// A rule worked out over every file reads beside the library lock, not under
// it (on a large library the read takes seconds), and a read cut short by
// closing writes nothing and is no failure.
TEST_F(SmartMembers, ARuleOverEveryFileReadsWithoutTheLibraryLockAndEndsAtClose) {
  for (int i = 0; i < 5; ++i) add_file("t" + std::to_string(i), "t" + std::to_string(i), "", i % 2 ? "txt" : "md");
  const Json rule_json = J(R"({"exts":["txt"]})");
  auto rule = parse_smart_rule(&rule_json);
  ASSERT_TRUE(rule.has_value());
  {
    std::optional<LibraryLock> held;
    held.emplace(*core);
    auto read = std::async(std::launch::async, [&] { return query_rule_candidates(*core, *rule, std::nullopt); });
    const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(answered) << "waited for the library lock";
    auto got = read.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (FileIdSet{"t1", "t3"}));
  }
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  exec(db(), "DELETE FROM smart_member WHERE folder_id=?1", {txt});
  exec(db(), "DELETE FROM smart_folder_basis");
  core->stop = true;
  auto n = recompute_smart_folders_on_start(*core);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(members(txt).empty());
  core->stop = false;
}

// The start's pass, busy writing a large folder's members when the program
// closes, ends within the shutdown's bound: the members go in a slice at a time
// and the pass stops between two slices. Each member write is made slow here
// (a few milliseconds, as at a million files) so that writing them all takes
// twice the bound. The folder keeps no basis, so the next start works it out
// again and gives every member.
TEST_F(SmartMembers, APassWritingManyMembersEndsAtCloseWithinTheShutdownBound) {
  constexpr int kFiles = 3000;
  const std::string txt = many_members_to_write(kFiles);
  ASSERT_FALSE(HasFailure());

  write_bytes(dir.path() / ".running", "1");
  core->english.store(true);
  BackgroundBodies bodies = default_background_bodies();
  bodies.recompute_smart_folders_on_start = [](CoreState& c) -> Answer<void> {
    if (auto r = recompute_smart_folders_on_start(c); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  bodies.run_status_broadcaster = [](std::shared_ptr<CoreState> c) {
    while (!c->stop.load()) std::this_thread::sleep_for(kStopPollInterval);
  };
  start_background_threads(core, bodies);
  for (int i = 0; i < 4000 && !writing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(writing.load());
  shutdown_core(core, bodies);

  const auto entries = logs();
  for (const auto& e : entries) EXPECT_EQ(e.msg.find("did not end"), std::string::npos) << e.msg;
  EXPECT_EQ(entries.back().msg, "Closed normally");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".running"));
  // The shutdown closed the library: the next start opens it again (without
  // the slow writes, which were its closed connection's).
  ASSERT_TRUE(core->library_closed);
  core->library_closed.reset();
  LibraryLock(*core).db() = open_migrated(dir.db_path());
  EXPECT_LT(members(txt).size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_folder_basis WHERE folder_id=?1", {txt}), 0);

  // The next start's pass gives every member.
  core->stop = false;
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  EXPECT_EQ(members(txt).size(), static_cast<size_t>(kFiles));
}

// A close in the middle of matching the files of a large scan (every folder
// worked out again) is no failure: nothing is logged as one, and the next
// start's pass gives every member.
TEST_F(SmartMembers, ACloseDuringTheMatchAfterALargeScanIsNoFailure) {
  constexpr int kFiles = 3000;
  const std::string txt = many_members_to_write(kFiles);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> scanned;
  for (int i = 1; i <= kFiles; ++i) scanned.push_back("f" + std::to_string(i));
  ASSERT_GT(scanned.size(), kPerFileMatchLimit);
  const size_t before = logs().size();
  auto match = std::async(std::launch::async, [&] { match_smart_folders_after_scan(*core, scanned); });
  for (int i = 0; i < 4000 && !writing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(writing.load());
  core->stop = true;
  ASSERT_EQ(match.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto entries = logs();
  for (size_t i = before; i < entries.size(); ++i) EXPECT_NE(entries[i].src, "smart") << entries[i].msg;
  EXPECT_LT(members(txt).size(), static_cast<size_t>(kFiles));

  exec(db(), "DROP TRIGGER temp.slow_members");
  core->stop = false;
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  EXPECT_EQ(members(txt).size(), static_cast<size_t>(kFiles));
}

// An update over every file that fails part way (not at a close) leaves the
// folder as far as it got; the next pass of the same run, here one matching an
// unrelated file, works it out again.
TEST_F(SmartMembers, AnUpdateThatFailedPartWayIsRedoneByTheNextPass) {
  add_file("A", "a.txt");
  add_file("B", "b.txt");
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  ASSERT_EQ(members(txt).size(), 2u);
  add_file("C", "c.txt");
  add_file("D", "d.txt");
  exec(db(), "CREATE TEMP TRIGGER refuse_member BEFORE INSERT ON smart_member WHEN NEW.file_id='D' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(sync_smart_folder(*core, txt).has_value());
  exec(db(), "DROP TRIGGER temp.refuse_member");
  ASSERT_FALSE(members(txt).contains("D"));

  match_file_to_smart_folders(*core, "A");
  std::set<std::string> ids;
  for (const auto& [id, why] : members(txt)) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"A", "B", "C", "D"}));
}

TEST_F(SmartMembers, PinsAndExclusionsOnTopOfTheRule) {
  add_file("A", "a.txt", "the invoice of march");
  add_file("B", "b.txt", "another invoice");
  add_file("C", "c.txt", "holiday photos");
  const std::string f = create("Invoices", R"({"words":["invoice"]})");
  EXPECT_EQ(members(f).size(), 2u);
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", f}, {"fileId", "B"}})), "null");
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", f}, {"fileId", "C"}})), "null");
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", f}, {"fileId", "A"}})), "null");
  auto n = sync_smart_folder(*core, f);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  const auto m = members(f);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("A"), R"({"alt":"invoice","inName":false,"k":"word","page":1,"pin":true,"syn":false,"word":"invoice"})");
  EXPECT_EQ(m.at("C"), R"({"k":"pin","pin":true})");
}

TEST_F(SmartMembers, FirstMembershipTimeStaysUntilTheFileLeaves) {
  add_file("A", "a.txt", "budget plan");
  const std::string f = create("Budget", R"({"words":["budget"]})");
  const int64_t first = added_at(f, "A");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(sync_smart_folder(*core, f).has_value());
  ASSERT_TRUE(sync_smart_folder(*core, f).has_value());
  EXPECT_EQ(added_at(f, "A"), first);

  // A stops matching, leaves, and counts as new when it comes back.
  ASSERT_TRUE(search::index_document(*core->keyword_index, {"ws_personal", "A", "a.txt", {{"nothing here", 1}}}));
  ASSERT_TRUE(sync_file_memberships(*core, "A").has_value());
  EXPECT_TRUE(members(f).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(search::index_document(*core->keyword_index, {"ws_personal", "A", "a.txt", {{"budget again", 1}}}));
  ASSERT_TRUE(sync_file_memberships(*core, "A").has_value());
  EXPECT_GT(added_at(f, "A"), first);
}

TEST_F(SmartMembers, OpeningRefreshesOnlyFoldersWithATimeWindow) {
  const int64_t now = now_ms();
  add_file("A", "a.txt", "x", "txt", now);
  add_file("B", "b.txt", "x", "txt", now);
  const std::string recent = create("Recent", R"({"time":{"kind":"modified_days","days":7}})");
  const std::string texts = create("Texts", R"({"exts":["txt"]})");
  EXPECT_EQ(members(recent).size(), 2u);
  exec(db(), "UPDATE file SET mtime=?1, ext='md' WHERE id='B'", {now - 8 * 86'400'000});
  ASSERT_TRUE(refresh_smart_folder(*core, recent).has_value());
  ASSERT_TRUE(refresh_smart_folder(*core, texts).has_value());
  EXPECT_EQ(members(recent).size(), 1u);
  EXPECT_EQ(members(texts).size(), 2u) << "a folder without a window is not re-evaluated when opened";
  auto gone = refresh_smart_folder(*core, "nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().key.value_or(""), "err.core.smartFolderMissing");
}

TEST_F(SmartMembers, DeletedFileLosesMembersAndPinsButKeepsExclusions) {
  add_file("A", "a.txt", "report");
  add_file("B", "b.txt", "report");
  const std::string x = create("X", R"({"words":["report"]})");
  const std::string y = create("Y", R"({"exts":["txt"]})");
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", x}, {"fileId", "A"}})), "null");
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", y}, {"fileId", "A"}})), "null");
  delete_file("A");
  ASSERT_TRUE(sync_file_memberships(*core, "A").has_value());
  EXPECT_EQ(rows("smart_member", "A"), 0u);
  EXPECT_EQ(rows("smart_pin", "A"), 0u);
  EXPECT_EQ(rows("smart_exclude", "A"), 1u);
  EXPECT_EQ(members(x).size(), 1u);

  // The purge at start and at source removal does the same for every deleted file.
  exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES('ws_personal',?1,'A','{}',1)",
       {x});
  exec(db(), "INSERT INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,'A','u',1)", {x});
  ASSERT_TRUE(purge_deleted_smart_rows(db()).has_value());
  EXPECT_EQ(rows("smart_member", "A") + rows("smart_pin", "A"), 0u);
  EXPECT_EQ(rows("smart_exclude", "A"), 1u);
}

// A removed source's rows in the smart folders go in slices (here several:
// each member's deletion is made slow), every one of its files' and no other
// source's; exclusions stay. Stopped first, it leaves them all to the start.
TEST_F(SmartMembers, ARemovedSourcesRowsGoInSlicesAndAStopLeavesThemToTheStart) {
  add_source("s2");
  exec(db(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
       "SELECT 'f'||i,'ws_personal','s1','/data/f'||i,'f'||i,'txt',10,1,'keyword',1,1 FROM n");
  add_file("g1", "g1.txt", "", "txt", 1, 1, "s2");
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", txt}, {"fileId", "f1"}})), "null");
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", txt}, {"fileId", "f2"}})), "null");
  ASSERT_EQ(members(txt).size(), 300u);  // 299 of s1 and g1
  exec(db(), "UPDATE file SET deleted_at=5 WHERE source_id='s1'");
  {
    LockedDb held = db();
    ASSERT_EQ(sqlite3_create_function_v2(
                  held->handle(), "slow_member_delete", 0, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  exec(db(), "CREATE TEMP TRIGGER slow_deletes AFTER DELETE ON smart_member BEGIN SELECT slow_member_delete(); END");

  core->stop.store(true);
  ASSERT_TRUE(purge_removed_source_smart_rows(*core, "s1").has_value());
  EXPECT_EQ(members(txt).size(), 300u);
  core->stop.store(false);
  ASSERT_TRUE(purge_removed_source_smart_rows(*core, "s1").has_value());
  const auto left = members(txt);
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left.count("g1"), 1u);
  EXPECT_EQ(rows("smart_pin", "f1"), 0u);
  EXPECT_EQ(rows("smart_exclude", "f2"), 1u);
}

TEST_F(SmartMembers, SeveralFilesAtOnceMatchAsOneByOne) {
  add_file("A", "a.txt", "invoice one");
  add_file("B", "b.txt", "invoice two");
  add_file("C", "c.md", "holiday", "md");
  add_file("D", "d.md", "nothing", "md");
  add_file("E", "e.md", "nothing", "md");
  const std::string words = create("Invoices", R"({"words":["invoice"]})");
  const std::string texts = create("Texts", R"({"exts":["txt"]})");
  EXPECT_EQ(cmd("smart.exclude", Json::object({{"id", words}, {"fileId", "B"}})), "null");
  EXPECT_EQ(cmd("smart.pin", Json::object({{"id", texts}, {"fileId", "C"}})), "null");
  exec(db(), "DELETE FROM smart_member");
  // A stale row of a file no folder takes goes; a deleted file loses its rows.
  exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES('ws_personal',?1,'D','{}',1)",
       {words});
  delete_file("E");
  exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES('ws_personal',?1,'E','{}',1)",
       {texts});
  ASSERT_TRUE(sync_files_memberships(*core, {"A", "B", "C", "D", "E"}).has_value());
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(members(words)), (std::vector<std::string>{"A"}));
  EXPECT_EQ(keys(members(texts)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(members(texts).at("C"), R"({"k":"pin","pin":true})");
  EXPECT_EQ(rows("smart_member", "E"), 0u);
}

TEST_F(SmartMembers, WithoutLiveFoldersNothingIsWritten) {
  exec(db(), "INSERT INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal','gone','Z','u',1)");
  ASSERT_TRUE(sync_file_memberships(*core, "Z").has_value());
  EXPECT_EQ(rows("smart_pin", "Z"), 1u);
}

TEST_F(SmartMembers, ScanMatchesFileByFileUpToTheLimitThenEveryFolder) {
  add_file("A", "a.txt", "alpha");
  const std::string f = create("Alpha", R"({"words":["alpha"]})");
  for (size_t many : {kPerFileMatchLimit, kPerFileMatchLimit + 1}) {
    // A stale row of a file the scan did not name shows which way was taken.
    exec(db(), "INSERT OR REPLACE INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
               "VALUES('ws_personal',?1,'stale','{}',1)",
         {f});
    std::vector<std::string> ids(many, "A");
    match_smart_folders_after_scan(*core, ids);
    EXPECT_EQ(members(f).contains("stale"), many <= kPerFileMatchLimit) << many;
  }
  const size_t logged = logs().size();
  match_smart_folders_after_scan(*core, {});
  EXPECT_EQ(logs().size(), logged);
}

TEST_F(SmartMembers, SynonymRecomputeTouchesOnlyFoldersUsingSynonyms) {
  add_file("A", "a.txt", "alpha");
  const std::string one = create("One", R"({"exts":["txt"]})");
  const std::string two = create("Two", R"({"words":["alpha"]})");
  const std::string three = create("Three", R"({"words":["alpha"],"syn":false})");
  for (const auto& f : {one, two, three}) {
    exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
               "VALUES('ws_personal',?1,'stale','{}',1)",
         {f});
  }
  auto n = recompute_synonym_smart_folders(*core);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(members(one).contains("stale"));
  EXPECT_FALSE(members(two).contains("stale"));
  EXPECT_TRUE(members(three).contains("stale"));
  // Through the dispatcher, after a synonym command whose answer stands.
  exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
             "VALUES('ws_personal',?1,'stale','{}',1)",
       {two});
  EXPECT_EQ(text("syn.toggle", R"({"on":true})"), "null");
  EXPECT_FALSE(members(two).contains("stale"));
  EXPECT_TRUE(members(one).contains("stale"));
}

// The start-up recompute works a folder out over every file only when its
// rule (or the window it gives) changed; otherwise it passes it over, or
// matches only the files changed since. A planted member row (no rule gives
// it) survives only a folder not worked out over every file; every folder
// ends with the members a fresh evaluation gives.
TEST_F(SmartMembers, StartupRecomputeWorksOutOverEveryFileOnlyFoldersWhoseRuleChanged) {
  add_file("A", "alpha.txt", "alpha text");
  add_file("B", "b.md", "beta", "md", 5000);
  const std::map<std::string, std::string> folders = {
      {"words", create("W", R"({"words":["alpha"]})")},
      {"exts", create("E", R"({"exts":["md"]})")},
      {"range", create("R", R"({"time":{"kind":"range","from":1000,"to":9000}})")},
      {"recent", create("D", R"({"time":{"kind":"modified_days","days":7}})")},
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::set<std::string> kept_planted;
  };
  const Change changes[] = {
      {"nothing", [] {}, {"words", "exts", "range"}},
      {"a file's state", [&] { exec(db(), "UPDATE file SET state='failed', retries=1 WHERE id='A'"); },
       {"words", "exts", "range"}},
      {"a file added", [&] { add_file("C", "c.md", "alpha", "md", 3000); }, {"words", "exts", "range"}},
      {"a file's text", [&] {
         const search::DocumentInput doc{"ws_personal", "B", "b.md", {{"alpha now", 1}}};
         ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
       },
       {"words", "exts", "range"}},
      {"a file's time", [&] { exec(db(), "UPDATE file SET mtime=20000 WHERE id='B'"); }, {"words", "exts", "range"}},
      {"a file deleted", [&] { delete_file("C"); }, {"words", "exts", "range"}},
      {"a pin", [&] {
         exec(db(), "INSERT INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,'A','u',1)",
              {folders.at("exts")});
       },
       {"words", "exts", "range"}},
      {"a rule", [&] { exec(db(), "UPDATE smart_folder SET rule=?2 WHERE id=?1", {folders.at("exts"), R"({"exts":["txt"]})"}); },
       {"words", "range"}},
  };
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    for (const auto& [_, id] : folders) plant_member(id);
    c.apply();
    auto n = recompute_smart_folders_on_start(*core);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 4);
    for (const auto& [name, id] : folders) {
      auto now = members(id);
      EXPECT_EQ(now.erase("planted") == 1, c.kept_planted.contains(name)) << name;
      auto rule = load_smart_folder(*core, id);
      ASSERT_TRUE(rule.has_value());
      auto fresh = evaluate_smart_rule(*core, rule->rule, std::nullopt);
      ASSERT_TRUE(fresh.has_value());
      auto pins = db_query_list(db(), "SELECT file_id FROM smart_pin WHERE folder_id=?1", {id},
                                [](DbRow& r) { return r.text(0); });
      ASSERT_TRUE(pins.has_value());
      std::set<std::string> want;
      for (const auto& [file, _why] : *fresh) want.insert(file);
      want.insert(pins->begin(), pins->end());
      std::set<std::string> got;
      for (const auto& [file, _why] : now) got.insert(file);
      EXPECT_EQ(got, want) << name;
    }
    exec(db(), "DELETE FROM smart_member WHERE file_id='planted'");
    ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  }
}

TEST_F(SmartMembers, StartupRecomputeBesideConcurrentPinsEndsAsAFreshRecompute) {
  for (int i = 0; i < 30; ++i) {
    add_file("f" + std::to_string(i), "f" + std::to_string(i) + ".txt", i % 2 ? "alpha beta" : "beta");
  }
  const std::string a = create("A", R"({"words":["alpha"]})");
  const std::string b = create("B", R"({"words":["beta"],"exclude":["alpha"]})");
  const std::string c = create("C", R"({"exts":["txt"]})");
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        const std::string file = "f" + std::to_string((t * 7 + k) % 30);
        const std::string& folder = (k % 3 == 0) ? a : (k % 3 == 1 ? b : c);
        const char* action = (k % 2) ? "smart.pin" : "smart.exclude";
        auto r = dispatch_command(core, svc, action, Json::object({{"id", folder}, {"fileId", file}}));
        if (!r) failed = true;
        if (!sync_file_memberships(*core, file)) failed = true;
      }
    });
  }
  auto started = recompute_smart_folders_on_start(*core);
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed.load());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, 3);
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& f : {a, b, c}) before[f] = members(f);
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  for (const auto& f : {a, b, c}) EXPECT_EQ(members(f), before[f]) << f;
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

TEST_F(SmartMembers, AnUnreadableStoredRuleReadsAsTheDefaultRule) {
  add_file("A", "a.txt", "x");
  add_file("B", "b.md", "y", "md");
  const std::string f = create("Md", R"({"exts":["md"]})");
  EXPECT_EQ(members(f).size(), 1u);
  for (const char* stored : {R"({"exts":["md"],"exts":["txt"]})", "not json", R"({"words":"x"})"}) {
    exec(db(), "UPDATE smart_folder SET rule=?2 WHERE id=?1", {f, stored});
    auto loaded = load_smart_folder(*core, f);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->rule, Rule{}) << stored;
    ASSERT_TRUE(sync_smart_folder(*core, f).has_value());
    EXPECT_EQ(members(f).size(), 2u) << stored;
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

TEST_F(SmartMembers, MatchingFailuresAreLoggedNotReturned) {
  add_file("A", "a.txt", "alpha");
  const std::string f = create("Alpha", R"({"words":["alpha"]})");
  core->keyword_index.reset();  // every keyword match now fails
  const size_t before = logs().size();
  match_file_to_smart_folders(*core, "A");
  match_smart_folders_after_scan(*core, std::vector<std::string>(kPerFileMatchLimit + 1, "A"));
  const auto entries = logs();
  ASSERT_EQ(entries.size(), before + 2);
  for (size_t i = before; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, "warn");
    EXPECT_EQ(entries[i].src, "smart");
    EXPECT_EQ(entries[i].code.value_or(""), "E_INTERNAL");
    EXPECT_TRUE(entries[i].msg.starts_with("智能文件夹对照没成功：")) << entries[i].msg;
  }
  EXPECT_EQ(members(f).size(), 1u) << "rows of a failed update stay as they were";
}

}  // namespace
}  // namespace qv::testing
