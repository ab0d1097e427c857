// Name searches of the file list kept across commits of the keyword writer's
// connection: the rows it reports are judged again, the answer stays the one
// a test of every name gives, and no request reads every name again.
#include <gtest/gtest.h>

// The library's SQLite is built with its pre-update hook; this declares it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/file_change_follow.h"
#include "qv-core/sources/file_list.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-core/sources/path_keys.h"
#include "qv-core/sources/sources_install.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/db/statement_trace.h"

namespace qv {
namespace {

using testing::exec;
using testing::scalar_int;
using testing::StatementTrace;

class NameSearchReports : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto cs = std::make_shared<CoreServices>(default_core_services());
    install_sources(*cs);
    core->services = cs;
    svc.list_files = cs->command.list_files;
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES"
               "('s1','ws_personal','A','/a','ok','local_user',1)");
    exec(db(), "BEGIN");
    // Names "report N" and "note N"; every seventh file shares its time with
    // the one before, so the pages meet files of one time.
    for (int i = 0; i < 300; ++i) {
      const std::string id = "f" + std::to_string(1000 + i);
      const std::string name = (i % 3 ? "report " : "note ") + std::to_string(i);
      const int64_t mtime = 1000 + i - (i % 7 == 0 ? 1 : 0);
      exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                 "VALUES('" + id + "','ws_personal','s1','/a/" + id + "','" + name + "','txt',1," +
                     std::to_string(mtime) + ",'" + (i % 4 ? "keyword" : "queued") + "',1,1)");
    }
    exec(db(), "COMMIT");
    ASSERT_TRUE(register_unicode_lower(db()).has_value());
  }
  std::vector<std::string> ids_of(const Json& page) {
    std::vector<std::string> got;
    for (const Json& i : *page.find("items")->as_array()) got.push_back(*i.find("id")->as_string());
    return got;
  }
  // The live files whose names hold `q` under the state condition, in list
  // order, from a test of every name.
  std::vector<std::string> every_name(std::string_view q, std::string_view state) {
    auto rows = db_query_list(db(),
                              "SELECT f.id FROM file f NOT INDEXED JOIN source s ON s.id=f.source_id "
                              "WHERE f.workspace_id='ws_personal' AND f.deleted_at IS NULL AND "
                              "qv_unicode_lower(f.name || '.' || f.ext) LIKE ?1" + std::string(state) +
                                  " ORDER BY f.mtime DESC, f.id DESC",
                              {"%" + std::string(q) + "%"}, [](DbRow& r) { return r.text(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }
  // Every case's pages against the test of every name; the statements the
  // requests ran.
  std::vector<std::string> check(const std::string& when) {
    struct Case {
      const char* q;
      const char* filter;
      const char* condition;
      int offset;
    };
    const Case cases[] = {{"report", "all", "", 0},
                          {"report", "all", "", 95},
                          {"REPORT", "keyword", " AND f.state='keyword' AND s.status<>'offline'", 33},
                          {"note 1", "all", "", 0},
                          {"no such name", "all", "", 0}};
    std::vector<std::string> statements;
    for (const auto& c : cases) {
      SCOPED_TRACE(when + ": " + c.q + " " + c.filter + " +" + std::to_string(c.offset));
      const auto want = every_name(lower_unicode_text(c.q), c.condition);
      JsonObject args{{"q", Json(c.q)}, {"stateFilter", Json(c.filter)}, {"limit", Json(10)}, {"offset", Json(c.offset)}};
      CommandReply page;
      {
        StatementTrace trace(db()->handle(), statements);
        page = call("files.list", json_write(Json(std::move(args))));
      }
      EXPECT_TRUE(page.has_value());
      if (!page) continue;
      const std::vector<std::string> got = ids_of(*page);
      const size_t from = std::min<size_t>(c.offset, want.size());
      const size_t to = std::min<size_t>(from + 10, want.size());
      EXPECT_EQ(got, std::vector<std::string>(want.begin() + from, want.begin() + to));
      EXPECT_EQ(json_write(*page->find("total")), std::to_string(want.size()));
    }
    return statements;
  }
  static bool reads_every_name(const std::vector<std::string>& statements) {
    return std::any_of(statements.begin(), statements.end(), [](const std::string& s) {
      const bool every = s.find("NOT INDEXED") != std::string::npos || s.find("MATCH") != std::string::npos;
      return every;
    });
  }
};

TEST_F(NameSearchReports, ReportedCommitsAreJudgedRowByRowAndUnreportedOnesReadAfresh) {
  check("at first");
  EXPECT_FALSE(reads_every_name(check("unchanged")));
  // The writer's connection, as the keyword writer holds it.
  auto writer = open_library_db(dir.db_path());
  ASSERT_TRUE(writer.has_value());
  watch_file_changes(writer->handle());
  struct Change {
    const char* what;
    std::vector<const char*> statements;
  };
  const Change reported[] = {
      {"states change", {"UPDATE file SET state='keyword' WHERE id IN ('f1000','f1004','f1008')",
                         "UPDATE file SET state='queued' WHERE id='f1001'"}},
      {"renamed into and out of the searches",
       {"UPDATE file SET name='report x' WHERE id='f1003'", "UPDATE file SET name='other' WHERE id='f1299'"}},
      {"added, deleted and removed",
       {"INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
        "VALUES('n1','ws_personal','s1','/a/n1','report new','txt',1,1150,'keyword',1,1)",
        "UPDATE file SET deleted_at=5 WHERE id='f1298'", "DELETE FROM file WHERE id='f1100'"}},
      {"a new time amid the page", {"UPDATE file SET mtime=1204 WHERE id IN ('f1280','f1011')"}},
      {"a transaction rolled back", {"BEGIN", "UPDATE file SET name='gone' WHERE id LIKE 'f12%'", "ROLLBACK"}},
  };
  for (const auto& change : reported) {
    for (const char* st : change.statements) exec(*writer, st);
    report_file_changes(writer->handle());
    EXPECT_FALSE(reads_every_name(check(change.what))) << change.what;
  }
  // A commit nothing reported could have changed any row: read afresh, right.
  auto other = open_library_db(dir.db_path());
  ASSERT_TRUE(other.has_value());
  exec(*other, "UPDATE file SET name='report far' WHERE id='f1006'");
  EXPECT_TRUE(reads_every_name(check("unreported")));
}

TEST_F(NameSearchReports, AFreshReadLetsTheLibraryLockGoAndJudgesWhatChangedMeanwhile) {
  auto writer = open_library_db(dir.db_path());
  ASSERT_TRUE(writer.has_value());
  watch_file_changes(writer->handle());
  int opened = 0;
  bool lock_was_free = false;
  std::vector<std::string> statements;
  auto on_open = [&] {
    if (opened++) return;
    lock_was_free = LibraryLock(*core, std::try_to_lock).owns();
    if (!lock_was_free) return;
    // While the members are read: this connection renames one file out of the
    // search and adds one to it; the writer renames one into it and reports.
    exec(db(), "UPDATE file SET name='other' WHERE id='f1002'");
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES('n1','ws_personal','s1','/a/n1','report meanwhile','txt',1,1400,'keyword',1,1)");
    exec(*writer, "UPDATE file SET name='report w', mtime=1401 WHERE id='f1000'");
    report_file_changes(writer->handle());
  };
  CommandReply page;
  {
    StatementTrace trace(db()->handle(), statements, on_open);
    page = call("files.list", R"({"q":"report","limit":5,"offset":0})");
  }
  ASSERT_TRUE(page.has_value());
  EXPECT_GT(opened, 0);
  EXPECT_TRUE(lock_was_free) << "the members were read under the library lock";
  const auto want = every_name("report", "");
  EXPECT_EQ(ids_of(*page), std::vector<std::string>(want.begin(), want.begin() + 5));
  EXPECT_EQ(ids_of(*page).front(), "f1000");
  EXPECT_EQ(json_write(*page->find("total")), std::to_string(want.size()));
  // Kept from then on: asked again, no search reads every name.
  check("the other searches");
  EXPECT_FALSE(reads_every_name(check("after")));
}

// A scan's follow begun and ended while a fresh read of the members has the
// library lock let go, from the same place in the connection's change log as
// the read: the read still finds its own place afterwards, and the answer is
// the one a test of every name gives.
TEST_F(NameSearchReports, AFollowBegunAndEndedDuringAFreshReadLeavesTheReadsPlace) {
  int opened = 0;
  bool lock_was_free = false;
  std::vector<std::string> statements;
  auto on_open = [&] {
    if (opened++) return;
    LibraryLock lk(*core, std::try_to_lock);
    lock_was_free = lk.owns();
    if (!lock_was_free) return;
    FileChangeFollow follow = FileChangeFollow::begin(lk.db());
    ASSERT_TRUE(follow.following());
    follow.end(lk.db());
    exec(lk.db(), "UPDATE file SET name='report late' WHERE id='f1000'");
  };
  CommandReply page;
  {
    StatementTrace trace(db()->handle(), statements, on_open);
    page = call("files.list", R"({"q":"report","limit":5,"offset":0})");
  }
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(lock_was_free) << "the members were read under the library lock";
  const auto want = every_name("report", "");
  EXPECT_EQ(ids_of(*page), std::vector<std::string>(want.begin(), want.begin() + 5));
  EXPECT_EQ(json_write(*page->find("total")), std::to_string(want.size()));
  // The read's place is let go too: a follow begun now is told only what changes from now on.
  FileChangeFollow follow = FileChangeFollow::begin(db());
  exec(db(), "UPDATE file SET size=9 WHERE id='f1001'");
  auto changed = follow.changed(db());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, std::vector<int64_t>{scalar_int(db(), "SELECT rowid FROM file WHERE id='f1001'")});
  follow.end(db());
  check("after");
}

// A follow of the changed file rows, as a scan uses it to judge again what
// changed while it read beside the library lock: it is told every change of
// the library connection and of a watched connection, reported or not yet,
// and those of a watched batch already under way when it began; it tells
// nothing when a change may have gone unseen.
TEST_F(NameSearchReports, AFollowIsToldEveryFileRowChangedSinceItBegan) {
  auto writer = open_library_db(dir.db_path());
  ASSERT_TRUE(writer.has_value());
  auto rowid = [&](const char* id) { return scalar_int(db(), "SELECT rowid FROM file WHERE id=?1", {id}); };
  std::vector<int64_t> want = {rowid("f1000"), rowid("f1001"), rowid("f1002"), rowid("f1003")};
  std::sort(want.begin(), want.end());

  // The writer's batch is under way (committed, not yet reported) when the follow begins.
  watch_file_changes(writer->handle());
  exec(*writer, "UPDATE file SET mtime=7 WHERE id='f1000'");
  FileChangeFollow follow = FileChangeFollow::begin(db());
  ASSERT_TRUE(follow.following());
  exec(db(), "UPDATE file SET size=2 WHERE id='f1001'");
  exec(*writer, "UPDATE file SET size=3 WHERE id='f1002'");
  report_file_changes(writer->handle());
  watch_file_changes(writer->handle());
  exec(*writer, "DELETE FROM file WHERE id='f1003'");
  auto changed = follow.changed(db());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, want);
  follow.end(db());
  report_file_changes(writer->handle());

  // Begun after those batches ended, a follow is told none of them.
  follow = FileChangeFollow::begin(db());
  changed = follow.changed(db());
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());
  // Another pre-update hook on the library connection hid what it changed meanwhile.
  sqlite3_preupdate_hook(
      db()->handle(), [](void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64) {}, nullptr);
  exec(db(), "UPDATE file SET size=4 WHERE id='f1004'");
  EXPECT_FALSE(follow.changed(db()).has_value());
  follow.end(db());
  // Changes made inside a transaction under way at the begin are not followed.
  exec(db(), "BEGIN");
  follow = FileChangeFollow::begin(db());
  EXPECT_FALSE(follow.following());
  EXPECT_FALSE(follow.changed(db()).has_value());
  exec(db(), "ROLLBACK");
}

}  // namespace
}  // namespace qv
