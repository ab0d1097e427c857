// The folder list's member counts, kept by the library itself, against a
// count over the members after every kind of change, made through the
// library connection and through a second one.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/db/smart_member_counts.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"
#include "qv-core/tests/smart/smart_fixture.h"

namespace qv::testing {
namespace {

// Gives each test two independent readings of the same folders, one from list_smart_folders and
// one from a direct count, both keyed by folder id. Comparing the maps whole also catches a folder
// that appears in only one of them.
class SmartCounts : public SmartTest {
 protected:
  // folder id -> (count, newCount) as the list gives them.
  std::map<std::string, std::pair<int64_t, int64_t>> listed() {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    auto r = list_smart_folders(db());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // map. After a failed query the map is empty but the test is already marked as failed, so two
    // empty maps cannot pass unnoticed.
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    for (const Json& f : *r)
      out[*f.find("id")->as_string()] = {*f.find("count")->as_i64(), *f.find("newCount")->as_i64()};
    return out;
  }
  // The same from the members and files themselves.
  std::map<std::string, std::pair<int64_t, int64_t>> counted() {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    // A member counts when its file is live or when no file row exists for it; only a member whose
    // file row has deleted_at set is left out. The second number adds a strict test against
    // last_opened_at: with an opening at 50, a member added at 60 is new, and one added at 50 or
    // 40 is not.
    auto rows = db_query_list(
        db(),
        "SELECT s.id,"
        " (SELECT count(*) FROM smart_member m JOIN file f ON f.id=m.file_id AND f.deleted_at IS NULL"
        "   WHERE m.folder_id=s.id) + (SELECT count(*) FROM smart_member m WHERE m.folder_id=s.id"
        "   AND NOT EXISTS(SELECT 1 FROM file f WHERE f.id=m.file_id)),"
        " (SELECT count(*) FROM smart_member m JOIN file f ON f.id=m.file_id AND f.deleted_at IS NULL"
        "   WHERE m.folder_id=s.id AND m.added_at>s.last_opened_at) + (SELECT count(*) FROM smart_member m"
        "   WHERE m.folder_id=s.id AND m.added_at>s.last_opened_at AND NOT EXISTS(SELECT 1 FROM file f WHERE f.id=m.file_id))"
        " FROM smart_folder s WHERE s.deleted_at IS NULL",
        {}, [](DbRow& r) { return std::pair(r.text(0), std::pair(r.i64(1), r.i64(2))); });
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (auto& [id, n] : *rows) out[id] = n;
    return out;
  }
  // The table of kept counts and its triggers, as the file holds them.
  static int64_t kept_count_parts(Db& on) {
    // The database passed in is the one asked, so a second connection can be checked too. A full
    // set is 6: the table and its five triggers, insert, delete, update, folder_insert and
    // folder_opened.
    return scalar_int(on, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'smart_member_count%'");
  }
};

TEST_F(SmartCounts, KeptCountsMatchACountOverTheMembersAfterEveryChange) {
  for (int i = 0; i < 12; ++i) add_file("t" + std::to_string(i), "t" + std::to_string(i), "", i % 2 ? "txt" : "md");
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  const std::string md = create("Notes", R"({"exts":["md"]})");
  // The open made the counts: every later change is followed by the triggers.
  ASSERT_EQ(kept_count_parts(db()), 6);
  ASSERT_EQ(smart_member_counts_kept(db()), true);
  EXPECT_EQ(listed(), counted());
  // Odd numbers get the txt extension, so t1, t3, t5, t7, t9 and t11 make 6. A fixed number here
  // keeps the comparison above from passing on two empty readings.
  EXPECT_EQ(listed()[txt].first, 6);
  // The triggers are stored in the database file, so they also have to run for writes made through
  // this connection.
  auto other = open_library_db(dir.db_path());
  ASSERT_TRUE(other.has_value());
  struct Change {
    const char* what;
    std::vector<std::string> statements;
    bool elsewhere = false;  // through a second connection
  };
  // The changes build on each other, so their order matters. The member added for t1 tests a
  // deleted file only because the first entry deleted t1, and the last entry finds its folder only
  // under the id 'moved'. Opening at 65 makes t0, added at 60, old again while t4, moved to 70,
  // stays new.
  const Change changes[] = {
      {"files deleted", {"UPDATE file SET deleted_at=5 WHERE id IN ('t1','t2')"}},
      {"a file restored", {"UPDATE file SET deleted_at=NULL WHERE id='t2'"}},
      {"a folder opened", {"UPDATE smart_folder SET last_opened_at=50 WHERE id='" + txt + "'"}},
      {"members added after and before the opening",
       {"INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES"
        "('ws_personal','" + txt + "','t0','{}',60),('ws_personal','" + txt + "','t4','{}',40)"}},
      {"a member's time moved", {"UPDATE smart_member SET added_at=70 WHERE file_id='t4' AND folder_id='" + txt + "'"}},
      {"a member moved to another folder",
       {"UPDATE smart_member SET folder_id='" + md + "' WHERE file_id='t9' AND folder_id='" + txt + "'"}},
      {"members removed elsewhere", {"DELETE FROM smart_member WHERE file_id IN ('t3','t5')"}, true},
      {"a member of no file", {"INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES"
                               "('ws_personal','" + md + "','nofile','{}',90)"}},
      {"a deleted file's member kept", {"INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
                                        "VALUES('ws_personal','" + md + "','t1','{}',95)"}},
      {"opened again elsewhere", {"UPDATE smart_folder SET last_opened_at=65 WHERE id='" + txt + "'"}, true},
      {"rolled back", {"BEGIN", "DELETE FROM smart_member", "UPDATE smart_folder SET last_opened_at=0", "ROLLBACK"}},
      {"a file removed", {"DELETE FROM file WHERE id='t7'"}},
      {"a folder's id changed", {"UPDATE smart_folder SET id='moved' WHERE id='" + txt + "'"}},
      {"and changed back", {"UPDATE smart_folder SET id='" + txt + "', last_opened_at=45 WHERE id='moved'"}},
  };
  for (const auto& change : changes) {
    // All statements of an entry go through one connection, which the rollback entry needs: what
    // the triggers wrote inside the transaction must be undone along with the member rows.
    for (const auto& st : change.statements) exec(change.elsewhere ? *other : db(), st);
    EXPECT_EQ(listed(), counted()) << change.what;
  }
  // Through the folder's own commands: members worked out again from the rule.
  for (int i = 12; i < 16; ++i) add_file("t" + std::to_string(i), "t" + std::to_string(i), "", "txt");
  ASSERT_TRUE(refresh_smart_folder(*core, txt).has_value());
  EXPECT_EQ(listed(), counted());
  EXPECT_EQ(cmd("smart.delete", Json::object({{"id", md}})), "null");
  // The direct count skips deleted folders, so the list must have dropped this one as well.
  EXPECT_EQ(listed(), counted());
}

TEST_F(SmartCounts, TheListReadsTheKeptCountsNotTheMembers) {
  for (int i = 0; i < 4; ++i) add_file("t" + std::to_string(i), "t" + std::to_string(i), "", "txt");
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  // Taken from the member rows before the kept row is altered, so it stays a true reference: 4
  // members here, and 104 expected from the list below.
  const auto before = counted().at(txt);
  ASSERT_EQ(before.first, 4);
  ASSERT_EQ(listed()[txt], before);
  // A kept row set apart from the members shows in the list as it is.
  exec(db(), "UPDATE smart_member_count SET n=n+100, fresh=fresh+10 WHERE folder_id=?1", {txt});
  EXPECT_EQ(listed()[txt], std::pair(before.first + 100, before.second + 10));
}

// Strips the library of its kept counts, changes the members meanwhile, then checks that migrating
// rebuilds the counts and that both connections list them.
TEST_F(SmartCounts, AnOpenMakesMissingCountsFromTheMembersThere) {
  for (int i = 0; i < 6; ++i) add_file("t" + std::to_string(i), "t" + std::to_string(i), "", i % 2 ? "txt" : "md");
  const std::string txt = create("Text", R"({"exts":["txt"]})");
  const std::string md = create("Notes", R"({"exts":["md"]})");
  exec(db(), "UPDATE smart_folder SET last_opened_at=50 WHERE id=?1", {txt});
  // These two updates name files, not folders, so they must run before t3 also joins the second
  // folder, or that row's time would change too.
  exec(db(), "UPDATE smart_member SET added_at=40 WHERE file_id IN ('t1','t3')");
  exec(db(), "UPDATE smart_member SET added_at=60 WHERE file_id='t5'");
  // A library from before the counts were kept: the members, and nothing that counts them.
  exec(db(), "DROP TABLE smart_member_count");
  // Dropping a table removes only the triggers attached to it. Those on the member and folder
  // tables remain and have to be dropped by name.
  for (const char* t : {"insert", "delete", "update", "folder_insert", "folder_opened"})
    exec(db(), std::string("DROP TRIGGER smart_member_count_") + t);
  ASSERT_EQ(kept_count_parts(db()), 0);
  // Added while no trigger exists, so this row can only be counted by going through the members
  // themselves.
  exec(db(), "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES"
             "('ws_personal',?1,'t3','{}',70)", {md});

  auto other = open_library_db(dir.db_path());
  ASSERT_TRUE(other.has_value());
  // Opening the file alone does not make the counts; the migration that follows does.
  EXPECT_EQ(smart_member_counts_kept(*other), false);
  ASSERT_TRUE(migrate_library(*other).has_value());
  EXPECT_EQ(kept_count_parts(*other), 6);
  EXPECT_EQ(smart_member_counts_kept(*other), true);
  const auto want = counted();
  // t1, t3 and t5 are members, and only t5, added at 60, came after the opening at 50.
  EXPECT_EQ(want.at(txt), (std::pair<int64_t, int64_t>(3, 1)));
  // Three md files, t0, t2 and t4, plus the t3 row put in by hand.
  EXPECT_EQ(want.at(md).first, 4);
  // The fixture's listed() reads through the first connection only, so the same map is built here
  // for the second.
  auto on_other = list_smart_folders(*other);
  ASSERT_TRUE(on_other.has_value());
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const Json& f : *on_other)
    got[*f.find("id")->as_string()] = {*f.find("count")->as_i64(), *f.find("newCount")->as_i64()};
  EXPECT_EQ(got, want);
  // The first connection, which dropped the table, must list the counts the other one made without
  // being reopened.
  EXPECT_EQ(listed(), want);
}

}  // namespace
}  // namespace qv::testing
