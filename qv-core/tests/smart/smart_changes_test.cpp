// The start-up recompute after changes: a folder whose rule is unchanged is
// matched for the files changed since its members were worked out, and ends
// with the members a recompute over every file gives, whatever the change.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "qv-core/smart/smart_members.h"
#include "qv-core/tests/smart/smart_fixture.h"
#include "qv-search/synonyms.h"

namespace qv::testing {
namespace {

using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

class SmartChanges : public SmartTest {
 protected:
  void SetUp() override {
    SmartTest::SetUp();
    add_source("s2");
    add_file("A", "alpha.txt", "alpha invoice");
    add_file("B", "b.md", "beta", "md", 5000);
    add_file("C", "contract.pdf", "合同 到期", "pdf", 2000, 1, "s2");
    add_file("D", "d.txt", "alpha review");
    folders = {
        {"words", create("W", R"({"words":["alpha"]})")},
        {"excl", create("X", R"({"words":["alpha","beta"],"exclude":["review"]})")},
        {"name", create("N", R"({"words":["contract"],"onlyName":true})")},
        {"syn", create("S", R"({"words":["协议"]})")},
        {"exts", create("E", R"({"exts":["md","pdf"]})")},
        {"source", create("O", R"({"sources":["s2"]})")},
        {"range", create("R", R"({"time":{"kind":"range","from":1000,"to":9000}})")},
        {"recent", create("D", R"({"time":{"kind":"modified_days","days":7}})")},
    };
    exec(db(), "INSERT INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,'A','u',1)",
         {folders.at("exts")});
    ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  }

  Snapshot snapshot() {
    Snapshot out;
    for (const auto& [name, id] : folders) out[name] = members(id);
    return out;
  }
  void reindex(const std::string& id, const std::string& name, const std::string& text) {
    const search::DocumentInput doc{"ws_personal", id, name, {{text, 1}}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  }

  std::map<std::string, std::string> folders;
};

// Each change is applied on top of the ones before. A member row planted for
// a file that does not exist survives only where the folder was not worked
// out over every file; the members otherwise equal those of a recompute over
// every file that follows.
TEST_F(SmartChanges, MembersAfterEachKindOfChangeEqualAWholeRecompute) {
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::set<std::string> whole;  // folders worked out over every file ("recent" always is)
  };
  const std::set<std::string> none;
  const Change changes[] = {
      {"nothing", [] {}, none},
      {"a file added", [&] { add_file("E", "e.md", "alpha beta", "md", 3000); }, none},
      {"a file's text", [&] { reindex("B", "b.md", "alpha now"); }, none},
      {"a rename", [&] {
         exec(db(), "UPDATE file SET name='contract-b', path='/data/contract-b.md' WHERE id='B'");
         reindex("B", "contract-b.md", "alpha now");
       },
       none},
      {"an extension", [&] {
         exec(db(), "UPDATE file SET name='alpha', ext='md' WHERE id='A'");
         reindex("A", "alpha.md", "alpha invoice");
       },
       none},
      {"a time", [&] { exec(db(), "UPDATE file SET mtime=20000 WHERE id='B'"); }, none},
      {"a state with text found later", [&] {
         exec(db(), "UPDATE file SET state='ocr_wait' WHERE id='C'");
         reindex("C", "contract.pdf", "合同 到期 双方协议 alpha");
       },
       none},
      {"a pin", [&] {
         exec(db(), "INSERT INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,'D','u',1)",
              {folders.at("words")});
       },
       none},
      {"an exclusion", [&] {
         exec(db(), "INSERT INTO smart_exclude(workspace_id,folder_id,file_id,by_user,at) VALUES('ws_personal',?1,'A','u',1)",
              {folders.at("words")});
       },
       none},
      {"an unpin", [&] { exec(db(), "DELETE FROM smart_pin WHERE file_id='A'"); }, none},
      {"a deletion", [&] { delete_file("E"); }, none},
      // A move whose text was not written again before the program stopped,
      // then written after the next start.
      {"the first of two writes", [&] { exec(db(), "UPDATE file SET ext='pdf', mtime=4000 WHERE id='D'"); }, none},
      {"the second of two writes", [&] { reindex("D", "d.pdf", "beta only"); }, none},
      {"a rule", [&] {
         exec(db(), "UPDATE smart_folder SET rule=?2 WHERE id=?1", {folders.at("exts"), R"({"exts":["txt","md"]})"});
       },
       {"exts"}},
      {"synonyms switched off", [&] {
         ASSERT_TRUE(search::set_synonyms_enabled(*core->keyword_index, "ws_personal", false).has_value());
       },
       {"words", "excl", "name", "syn"}},
      {"more files than are matched one by one", [&] {
         for (int i = 0; i < 70; ++i) add_file("m" + std::to_string(i), "m.md", i % 2 ? "alpha" : "beta", "md", 3000);
       },
       {"words", "excl", "name", "syn", "exts", "source", "range"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    for (const auto& [_, id] : folders) plant_member(id);
    c.apply();
    auto n = recompute_smart_folders_on_start(*core);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 8);
    Snapshot incremental = snapshot();
    for (auto& [name, members] : incremental) {
      const bool whole = name == "recent" || c.whole.contains(name);
      EXPECT_EQ(members.erase("planted") == 0, whole) << name;
    }
    exec(db(), "DELETE FROM smart_member WHERE file_id='planted'");
    exec(db(), "DELETE FROM smart_folder_basis");
    ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
    EXPECT_EQ(incremental, snapshot());
  }
}

// After a start every folder's basis has passed every recorded change, so the
// records are forgotten; a change after it is recorded and matched again.
TEST_F(SmartChanges, ChangesEveryFolderHasPassedAreForgotten) {
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_changed_file"), 0);
  exec(db(), "UPDATE file SET ext='md' WHERE id='A'");
  reindex("D", "d.txt", "beta");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_changed_file"), 1);
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_changed_file"), 0);
  EXPECT_LE(scalar_int(db(), "SELECT COUNT(*) FROM search_changed_files"), 1);
  EXPECT_TRUE(members(folders.at("exts")).contains("A"));
  EXPECT_TRUE(members(folders.at("excl")).contains("D"));

  // Without folders nothing needs the records.
  exec(db(), "UPDATE smart_folder SET deleted_at=1");
  add_file("F", "f.txt", "alpha");
  ASSERT_TRUE(recompute_smart_folders_on_start(*core).has_value());
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM smart_changed_file"), 0);
  EXPECT_LE(scalar_int(db(), "SELECT COUNT(*) FROM search_changed_files"), 1);
}

}  // namespace
}  // namespace qv::testing
