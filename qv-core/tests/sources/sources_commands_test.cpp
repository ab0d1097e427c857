// The source commands through the dispatcher on a real library: adding
// folders, rescans, dropped paths and the paged file list.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "qv-core/tests/db/statement_trace.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/sources/file_list.h"
#include "qv-core/sources/path_keys.h"
#include "qv-core/sources/sources_install.h"
#include "qv-core/sources/sources_state.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::column_texts;
using testing::exec;
using testing::StatementTrace;
using testing::J;
using testing::scalar_int;
using testing::scalar_text;
using testing::write_text;

// Sets up the source commands on a real library, with the folders to add under lib and the
// program's own data folder beside them. Keeping the two apart matters because the data folder is
// refused as a source.
class SourcesCommands : public testing::CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto cs = std::make_shared<CoreServices>(default_core_services());
    install_sources(*cs);
    // The services also go into core, not just into the svc table, because command code reaches
    // them through core as well as through the dispatcher.
    core->services = cs;
    svc.add_source = cs->command.add_source;
    svc.rescan_all_sources = cs->command.rescan_all_sources;
    svc.classify_drop = cs->command.classify_drop;
    svc.list_files = cs->command.list_files;
    svc.is_cloud_drive_path = cs->command.is_cloud_drive_path;
    lib = dir.path() / "lib";
    fs::create_directories(lib);
    data = dir.path() / "data";
    fs::create_directories(data);
    core->data_dir = data;
  }
  // The reply comes back as text, so a test can compare the plain answers "true" and "false" and a
  // whole error in the same way.
  std::string add(const fs::path& p) { return text("fs.add_folder", json_write(Json::object({{"path", Json(p.string())}}))); }
  std::string last_notice_key() const { return notices.empty() ? "" : notices.back().key.value_or(""); }

  fs::path lib, data;
};

TEST_F(SourcesCommands, AddFolderAnswersAndQueuesTheFirstScan) {
  EXPECT_EQ(text("fs.add_folder", R"({"path":"/nope"})"),
            R"(ERR {"args":{"path":"/nope"},"code":"E_NOT_FOUND","key":"err.core.folderNotFound","msg":"文件夹不存在：/nope"})");
  fs::create_directories(lib / "Docs");
  EXPECT_EQ(add(lib / "Docs"), "true");
  // The new source starts out as scanning, although its scan is only queued and no worker runs in
  // this test. The stored path is the canonical one, which is what lets other spellings of the
  // folder be recognised later.
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source"), "scanning");
  EXPECT_EQ(scalar_text(db(), "SELECT path FROM source"), fs::canonical(lib / "Docs").string());
  EXPECT_EQ(scalar_text(db(), "SELECT title FROM batch WHERE kind='scan'"), "扫描 Docs");
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='scan'"), "msg.batch.scan");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='scan' AND status='queued'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT action FROM change_log WHERE entity='source'"), "add");
  EXPECT_EQ(last_notice_key(), "msg.folder.added");
  // No background threads: the watcher learns of it at its first pass, and the
  // addition stays marked as recent so that pass queues no second scan.
  SourcesState& st = core->sources.get();
  EXPECT_TRUE(st.rewatch_requested.load());
  EXPECT_EQ(st.recently_added.size(), 1u);
}

TEST_F(SourcesCommands, TheSameFolderIsAddedOnceWhateverTheSpelling) {
  fs::create_directories(lib / "Docs");
  fs::create_directories(lib / "docs");
  // The link and the folder whose name differs only in letter case pull in opposite directions:
  // the link must lead to the known source, while the other folder must become a source of its
  // own. The test therefore needs a file system that keeps "Docs" and "docs" apart.
  fs::create_directory_symlink(lib / "Docs", lib / "alias");
  ASSERT_EQ(add(lib / "Docs"), "true");
  struct Case {
    fs::path path;
    const char* reply;
    const char* notice;
  };
  const Case cases[] = {
      {lib.string() + "/Docs/", "false", "msg.folder.alreadyIn"},
      {lib / "alias", "false", "msg.folder.alreadyIn"},
      {lib / "Docs" / ".." / "Docs", "false", "msg.folder.alreadyIn"},
      {lib / "docs", "true", "msg.folder.added"},  // letter case names another folder here
  };
  // A repeated folder is no error: the command answers false and says so in a notice, and no row
  // is written. The count of two below is "Docs" and "docs".
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.path), c.reply) << c.path;
    EXPECT_EQ(last_notice_key(), c.notice) << c.path;
  }
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source"), 2);
  // A removed source's folder comes back as a new source.
  exec(db(), "UPDATE source SET deleted_at=1 WHERE label='Docs'");
  EXPECT_EQ(add(lib / "Docs"), "true");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source"), 3);
}

TEST_F(SourcesCommands, RefusedFoldersWriteNothing) {
  write_text(lib / "a.txt", "x");
  fs::create_directories(data / "inner");
  struct Case {
    std::string path, code, key;
  };
  // The text with a zero byte is six bytes long. Read as a C string it would end at "/tmp", a
  // folder that exists, so the refusal shows that the whole text is judged. The data folder is
  // refused with and without a trailing slash.
  const Case cases[] = {
      {(lib / "a.txt").string(), "E_NOT_FOUND", "err.core.folderNotFound"},
      {"", "E_NOT_FOUND", "err.core.folderNotFound"},
      {std::string("/tmp\0x", 6), "E_NOT_FOUND", "err.core.folderNotFound"},
      {"relative/dir", "E_NOT_FOUND", "err.core.folderNotFound"},
      {data.string(), "E_BAD_REQUEST", "err.core.appDataFolderCannotBeSource"},
      {data.string() + "/", "E_BAD_REQUEST", "err.core.appDataFolderCannotBeSource"},
  };
  for (const auto& c : cases) {
    Candidate cand;
    cand.label = "x";
    cand.path = c.path;
    // The command is called directly with a candidate, so that each error can be checked by code
    // and key. The label is given here because it plays no part in the refusals.
    auto r = svc.add_source(*core, cand);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.path;
  }
  // A refusal must come before the first write; a source row without its scan, or a scan without
  // its source, would show up in these counts.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job"), 0);
  // Inside the data folder is another folder.
  EXPECT_EQ(add(data / "inner"), "true");
}

TEST_F(SourcesCommands, AMountPointIsAWholeDrive) {
  // The table lists a drive mounted in the scratch folder but not "/", as in a container.
  const fs::path usb = lib / "usb";
  fs::create_directories(usb / "docs");
  write_text(dir.path() / "mounts", "/dev/sdz1 " + fs::canonical(usb).string() + " vfat rw 0 0\n");
  // The drive test reads this mount table in place of the system's, so the result does not depend
  // on the machine. The lambda keeps its own copy of the table's path, since it is stored in svc
  // and should not refer to a local variable.
  DriveRoots drives;
  drives.mounts = dir.path() / "mounts";
  svc.is_volume_root = [drives](const std::string& p) { return qv::is_volume_root(p, drives); };
  // The root folder counts as a whole drive although the table has no line for it. A folder below
  // a mount point is an ordinary folder, and adding it first does not stop the mount point itself
  // from being added afterwards.
  EXPECT_EQ(add("/"), "true");
  EXPECT_EQ(last_notice_key(), "msg.folder.addedWholeOne");
  EXPECT_EQ(add(usb / "docs"), "true");
  EXPECT_EQ(last_notice_key(), "msg.folder.added");
  EXPECT_EQ(add(fs::canonical(usb)), "true");
  EXPECT_EQ(last_notice_key(), "msg.folder.addedWholeOne");
}

TEST_F(SourcesCommands, RescansAreTitledByTheOccasion) {
  exec(db(), "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES"
             "('s1','ws_personal','A','/a','local_user',1),('s2','ws_personal','B','/b','local_user',1),"
             "('s3','ws_personal','C','/c','local_user',1)");
  // The third source is deleted before the first rescan, so no occasion may queue a scan for it;
  // the last check of this test looks for its batches.
  exec(db(), "UPDATE source SET deleted_at=5 WHERE id='s3'");
  ASSERT_TRUE(svc.rescan_all_sources(*core, RescanReason::Startup).has_value());
  EXPECT_EQ(column_texts(db(), "SELECT title || '|' || title_key FROM batch ORDER BY source_id"),
            (std::vector<std::string>{"启动时自动扫描：A|msg.batch.rescanStartup", "启动时自动扫描：B|msg.batch.rescanStartup"}));
  // One run value for the whole start.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(DISTINCT json_extract(title_args,'$.run')) FROM batch"), 1);
  // Queued scans are not doubled; once they are done the next occasion gets its own title.
  ASSERT_TRUE(svc.rescan_all_sources(*core, RescanReason::Manual).has_value());
  // Both startup scans are still queued, so the manual rescan succeeds without adding a job. That
  // is why the list of titles below has one manual entry for this source and not two.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job"), 2);
  exec(db(), "UPDATE job SET status='done'");
  ASSERT_TRUE(svc.rescan_all_sources(*core, RescanReason::Manual).has_value());
  exec(db(), "UPDATE job SET status='done'");
  ASSERT_TRUE(svc.rescan_all_sources(*core, RescanReason::WatchOn).has_value());
  // Batches made within the same tick share a created_at, and the row id then settles their order.
  EXPECT_EQ(column_texts(db(), "SELECT title FROM batch WHERE source_id='s1' ORDER BY created_at, rowid"),
            (std::vector<std::string>{"启动时自动扫描：A", "重新扫描：A", "打开自动发现：A"}));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE source_id='s3'"), 0);
}

TEST_F(SourcesCommands, DroppedPathsAreClassified) {
  fs::create_directories(lib / "A" / "B");
  write_text(lib / "A" / "B" / "x.pdf", "x");
  write_text(lib / "A" / "old.DOC", "x");
  write_text(lib / "A" / "pic.png", "x");
  // The inner folder is added as a source of its own although the outer one already covers it. A
  // path below both therefore has two candidates, and the dropped file has to be given to the
  // inner one.
  ASSERT_EQ(add(lib / "A"), "true");
  ASSERT_EQ(add(lib / "A" / "B"), "true");
  const std::string a = fs::canonical(lib / "A").string();
  // With images off, the picture still counts as a file but as an unsupported one. The setting has
  // to be stored before the drop, because the command judges each file by the rules in the
  // library.
  Rules no_images;
  no_images.images = false;
  ASSERT_TRUE(setting_put_rules(db(), kSettingRules, no_images).has_value());
  // Only x.pdf gets a row, under the canonical path the command looks up. The other files stay
  // unknown to the library, so their fileId has to be null.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) "
             "SELECT 'f1','ws_personal',id,'" + a + "/B/x.pdf','x','pdf',1,1,1,1 FROM source WHERE label='B'");

  Json paths = Json::array();
  for (std::string p : {a + "/B/x.pdf", a + "/old.DOC", a + "/pic.png", a, a + "/B", lib.string(), data.string(),
                        std::string("/qv/none")})
    paths.as_array()->push_back(Json(p));
  // Nine entries go in and eight items come out, in the order of the paths. The number stands
  // last, so skipping it shifts none of the indexes used below.
  paths.as_array()->push_back(Json(7));  // not a path: skipped
  auto r = call("fs.classify_drop", json_write(Json::object({{"paths", paths}})));
  ASSERT_TRUE(r.has_value());
  const JsonArray& items = *r->find("items")->as_array();
  ASSERT_EQ(items.size(), 8u);
  auto field = [&](size_t i, const char* k) { return json_write(*items[i].find(k)); };
  // Joins the source's label and its "same" flag as JSON text. A dropped file inside source B
  // gives "B" followed by false, the source folder itself gives true, and a path in no source
  // gives null.
  auto source_label = [&](size_t i) {
    const Json* s = items[i].find("source");
    return s->is_null() ? std::string("null") : json_write(*s->find("label")) + json_write(*s->find("same"));
  };
  EXPECT_EQ(field(0, "kind"), "\"file\"");
  EXPECT_EQ(source_label(0), "\"B\"false");  // the inner source wins
  EXPECT_EQ(field(0, "fileId"), "\"f1\"");
  EXPECT_EQ(field(0, "parent"), "\"" + a + "/B\"");
  EXPECT_EQ(field(1, "ext"), "\"doc\"");
  // The extension is matched without regard to letter case: "old.DOC" is reported as "doc". It is
  // marked both supported and legacy, so the two flags do not exclude each other.
  EXPECT_EQ(field(1, "supported") + field(1, "legacy"), "truetrue");
  EXPECT_EQ(field(1, "fileId"), "null");
  EXPECT_EQ(field(2, "supported"), "false");  // images switched off
  EXPECT_EQ(field(3, "kind") + source_label(3), "\"folder\"\"A\"true");
  EXPECT_EQ(source_label(4), "\"B\"true");
  EXPECT_EQ(source_label(5), "null");  // a parent of sources lies in none
  EXPECT_EQ(field(6, "appData"), "true");
  // A path that does not exist answers with these three fields alone, so a reader has to look at
  // kind before it asks for any other.
  EXPECT_EQ(json_write(items[7]), R"({"kind":"missing","name":"none","path":"/qv/none"})");

  // The same path repeated 501 times is still too many: the limit counts the entries as sent. One
  // entry fewer is accepted, and every repeat gets its own item.
  JsonArray many(501, Json("/qv/none"));
  EXPECT_EQ(text("fs.classify_drop", json_write(Json::object({{"paths", Json(many)}}))),
            R"(ERR {"args":{"max":"500"},"code":"E_BAD_REQUEST","key":"err.core.dropTooMany","msg":"一次最多拖进 500 项，请分几次拖"})");
  many.pop_back();
  EXPECT_EQ(call("fs.classify_drop", json_write(Json::object({{"paths", Json(many)}})))->find("items")->as_array()->size(),
            500u);
  EXPECT_EQ(text("fs.classify_drop", "{}"), R"({"items":[]})");
}

// The home folder is named by $HOME, wherever it lies; it is marked however it
// is written, and a folder inside it is not.
TEST_F(SourcesCommands, DroppedHomeFolderIsMarked) {
  fs::create_directories(lib / "me" / "Documents");
  const std::string me = fs::canonical(lib / "me").string();
  fs::create_directory_symlink(me, lib / "link-to-me");
  const char* was = std::getenv("HOME");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // after the variable changes.
  const std::string saved = was ? was : "";
  // The trailing slash makes HOME itself a different spelling from the canonical path, so both
  // sides of the comparison have to be brought to one form.
  setenv("HOME", (me + "/").c_str(), 1);
  struct Case {
    std::string path;
    const char* home;
  } cases[] = {
      {me, "true"},
      {me + "/", "true"},
      {(lib / "link-to-me").string(), "true"},
      {me + "/Documents", "false"},
      {lib.string(), "false"},
  };
  Json paths = Json::array();
  for (const Case& c : cases) paths.as_array()->push_back(Json(c.path));
  auto r = call("fs.classify_drop", json_write(Json::object({{"paths", paths}})));
  // The same folder is asked about again while HOME names a folder that does not exist; it must
  // then lose its mark. Both replies are collected first and HOME is restored before any ASSERT,
  // which could otherwise leave the test with the changed variable.
  setenv("HOME", "/qv/no-such-home", 1);
  auto none = call("fs.classify_drop", json_write(Json::object({{"paths", Json(JsonArray{Json(me)})}})));
  if (was) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  ASSERT_TRUE(r.has_value());
  const JsonArray& items = *r->find("items")->as_array();
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(json_write(*items[i].find("home")), cases[i].home) << cases[i].path;
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json_write(*(*none->find("items")->as_array())[0].find("home")), "false");
}

// A library made for paging and searching: 250 text files with distinct times in a live source,
// plus three old files for single cases. One of these lies in an offline source. The expected
// totals in the tests follow from this: 253 files in all, 252 of them in s1.
class FileListCommand : public SourcesCommands {
 protected:
  void SetUp() override {
    SourcesCommands::SetUp();
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES"
               "('s1','ws_personal','A','/a','ok','local_user',1),('s2','ws_personal','B','/b','offline','local_user',1)");
    // One transaction for the 250 rows saves a commit to disk for each of them.
    exec(db(), "BEGIN");
    for (int i = 0; i < 250; ++i) {
      // The padding keeps ids in number order when compared as text: 7 becomes f007 and 42 becomes
      // f042. Times grow with the number, so f249 is the newest file.
      const std::string id = "f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
      exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                 "VALUES('" + id + "','ws_personal','s1','/a/" + id + ".txt','" + id + "','txt',2048," +
                     std::to_string(1000 + i) + ",'keyword',1,1)");
    }
    // These three share the oldest time. The first tests the one-character wildcard and the second
    // the folding of accented letters. The third has its extension in its name, a size one byte
    // over 1 KB and a failed state in an offline source.
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
               "('x1','ws_personal','s1','/a/axb.txt','axb','txt',1,1,'keyword',1,1),"
               "('x2','ws_personal','s1','/a/été.pdf','été','pdf',1,1,'keyword',1,1),"
               "('x3','ws_personal','s2','/b/gone.pdf','gone.pdf','pdf',1025,1,'failed',1,1)");
    exec(db(), "COMMIT");
  }
  Json list(std::string_view args) {
    // A failed request is recorded as a failure and turned into an empty object, as a function
    // with a result cannot use ASSERT. The checks that look into the page after that would find no
    // fields in it.
    auto r = call("files.list", args);
    EXPECT_TRUE(r.has_value()) << args << (r ? "" : r.error().msg);
    return r ? *r : Json::object();
  }
  // The ids of the live files whose names hold `q`, under the state
  // condition `state` and in source `source` (empty: every source), in list
  // order, from a test of every name.
  DbResult<std::vector<std::string>> scan_every_name(std::string_view q, const std::string& state,
                                                     std::string_view source) {
    // The text is folded to lower case but its "%" and "_" are left as they are, so the reference
    // keeps the same wildcards as the command. The function qv_unicode_lower has to be registered
    // on this connection before the query can run.
    std::vector<DbValue> params{DbValue("%" + lower_unicode_text(q) + "%")};
    // NOT INDEXED keeps SQLite from using an ordinary index on the file table, and the name index
    // is not mentioned at all. The reference thus does not depend on the structures it is there to
    // check.
    std::string sql = "SELECT f.id FROM file f NOT INDEXED JOIN source s ON s.id=f.source_id "
                      "WHERE f.workspace_id='ws_personal' AND f.deleted_at IS NULL AND "
                      "qv_unicode_lower(f.name || '.' || f.ext) LIKE ?1" + state;
    if (!source.empty()) {
      sql += " AND f.source_id=?2";
      params.emplace_back(std::string(source));
    }
    // The id breaks ties in time, in falling order. Without it, files of the same mtime could come
    // in any order and the comparison of pages would be unreliable.
    return db_query_list(db(), sql + " ORDER BY f.mtime DESC, f.id DESC", DbParams(params.data(), params.size()),
                         [](DbRow& r) { return r.text(0); });
  }
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& i : *page.find("items")->as_array()) out.push_back(*i.find("id")->as_string());
    return out;
  }
};

TEST_F(FileListCommand, ArgumentsAreCheckedBeforeAnythingIsRead) {
  struct Case {
    const char* args;
    const char* key;
  };
  // The limit runs from 1 to 100 and is checked before the offset, which is why the last row,
  // wrong in both, reports the limit. State filters are compared with their letter case.
  const Case cases[] = {
      {R"({"limit":0})", "err.core.limitOutOfRange"},
      {R"({"limit":101})", "err.core.limitOutOfRange"},
      {R"({"offset":-1})", "err.core.offsetBelowZero"},
      {R"({"stateFilter":"Failed"})", "err.core.unsupportedStateFilter"},
      {R"({"limit":0,"offset":-1})", "err.core.limitOutOfRange"},
  };
  for (const auto& c : cases) {
    auto r = call("files.list", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().code, "E_BAD_REQUEST");
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.args;
  }
  // Values of another type read as absent.
  for (const char* args : {R"({"limit":20.0})", R"({"limit":"20"})", R"({"offset":"5","stateFilter":7})"}) {
    Json page = list(args);
    EXPECT_EQ(page.find("items")->as_array()->size(), 100u) << args;
    EXPECT_EQ(json_write(*page.find("offset")), "0") << args;
  }
}

TEST_F(FileListCommand, PagesNewestFirst) {
  Json first = list("{}");
  EXPECT_EQ(json_write(*first.find("total")), "253");
  EXPECT_EQ(ids(first).front(), "f249");
  EXPECT_EQ(json_write(*first.find("hasMore")), "true");
  EXPECT_EQ(json_write(*first.find("smartItems")), "[]");
  EXPECT_EQ(json_write(*first.find("focus")) + json_write(*first.find("excluded")) +
                json_write(*first.find("smartOpenedAt")),
            "nullnullnull");
  struct Case {
    const char* args;
    size_t items;
    const char* has_more;
  };
  // The source has 252 files. From offset 200 there are 52 left, and from 152 a page of 100 ends
  // exactly at the last one, so hasMore must be false on a full page. An empty source id means
  // every source, and an unknown one gives an empty page and no error.
  const Case cases[] = {{R"({"sourceId":"s1","offset":200})", 52, "false"},
                        {R"({"sourceId":"s1","offset":100})", 100, "true"},
                        {R"({"sourceId":"s1","offset":152,"limit":100})", 100, "false"},
                        {R"({"sourceId":"nope"})", 0, "false"},
                        {R"({"sourceId":"","limit":1})", 1, "true"}};
  for (const auto& c : cases) {
    Json page = list(c.args);
    EXPECT_EQ(page.find("items")->as_array()->size(), c.items) << c.args;
    EXPECT_EQ(json_write(*page.find("hasMore")), c.has_more) << c.args;
  }
  // A focus off the page comes with the page; one on it does not.
  EXPECT_EQ(json_write(*list(R"({"limit":1,"focusId":"f000"})").find("focus")->find("id")), "\"f000\"");
  // The newest file is already the one item of this page, so the focus stays null and the file is
  // not sent twice.
  EXPECT_TRUE(list(R"({"limit":1,"focusId":"f249"})").find("focus")->is_null());
}

TEST_F(FileListCommand, NameSearchFoldsEveryLetterAndKeepsWildcards) {
  struct Case {
    const char* q;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"a_b", {"x1"}},          // "_" matches any one character
      {"ÉTÉ", {"x2"}},          // folded beyond ASCII on both sides
      {"  F249.TXT ", {"f249"}},
      {"'; DROP TABLE file; --", {}},
      {"   ", {}},  // blank: no search at all (checked below by the total)
  };
  // The limit of 1 is enough because each real search here has at most one match. A blank text
  // switches the search off, so the total is that of the whole list.
  for (const auto& c : cases) {
    Json page = list(json_write(Json::object({{"q", Json(c.q)}, {"limit", Json(1)}})));
    if (std::string_view(c.q).find_first_not_of(' ') == std::string_view::npos) {
      EXPECT_EQ(json_write(*page.find("total")), "253");
      continue;
    }
    EXPECT_EQ(ids(page), c.ids) << c.q;
  }
  // The text that looks like a statement was searched for like any other and matched nothing; the
  // table is still there with all its rows.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file"), 253);
}

// The name index only narrows the files a name search tests: on names that
// test its folding and its pieces, every answer (items in order and total) is
// the one a scan of every name gives, before and after every kind of change to
// the names.
TEST_F(FileListCommand, NameSearchAnswersAsAScanOfEveryName) {
  // The reference query below calls this SQL function, and without it the statement would not even
  // prepare.
  ASSERT_TRUE(register_unicode_lower(db()).has_value());
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
             "('n01','ws_personal','s1','/a/1','Reİsume','pdf',1,2001,'keyword',1,1),"
             "('n02','ws_personal','s1','/a/2','Box\u212Aey ring','txt',1,2002,'failed',1,1),"
             "('n03','ws_personal','s1','/a/3','ΟΔΟΣ ΣΑΣ','txt',1,2003,'keyword',1,1),"
             "('n04','ws_personal','s1','/a/4','ＡＢＣ年度報告書','docx',1,2004,'keyword',1,1),"
             "('n05','ws_personal','s2','/b/5','合同2024终稿','pdf',1,2005,'keyword',1,1),"
             "('n06','ws_personal','s1','/a/6','MiXeD Case Report','PDF',1,2006,'keyword',1,1),"
             "('n07','ws_personal','s1','/a/7','100%_done','txt',1,2007,'keyword',1,1),"
             "('n08','ws_personal','s1','/a/8','say \"hi\" now','txt',1,2008,'keyword',1,1),"
             "('n09','ws_personal','s1','/a/9','report-final','md',1,2009,'needs_ocr',1,1)");
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
             "VALUES('n10','ws_personal','s1','/a/10','abÇdefg','txt',1,2010,'keyword',1,1)");
  // The queries cut through these names at awkward places: inside a folded letter, across a blank,
  // over the dot before the extension, and with wildcards in the middle or at the start.
  // "rep%port" can match "report" only if the wildcard may stand for nothing at all... and the two
  // sides must agree on such cases too.
  const char* queries[] = {"rei", "reİs", "İsu", "rei\u0307sume", "xkey", "BOXKEY RING", "δος", "ος σα", "年度報告書",
                           "ｃ年度", "合同2024", "mixed case", "case report.pdf", "rep%port", "rep_rt", "100%",
                           "%_do", "say \"hi", "çdefg.txt", "report", "f24", "f2", "nothing at all", ".md",
                           // Shorter than a trigram, at the end of a name too.
                           "xt", "md", "年度", "報", "书", "合同", "稿", "ey", "%报%", "终_"};
  auto check = [&](const char* when) {
    for (const char* q : queries) {
      for (const char* filter : {"all", "attention"}) {
        SCOPED_TRACE(std::string(when) + ": " + q + " " + filter);
        // An offline source puts all its files under attention whatever their own state, so the
        // condition has to look at the source as well as the file.
        const std::string state = std::string(filter) == "all"
                                      ? ""
                                      : " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))";
        const std::string pattern = "%" + lower_unicode_text(q) + "%";
        auto want = db_query_list(db(),
                                  "SELECT f.id FROM file f NOT INDEXED JOIN source s ON s.id=f.source_id "
                                  "WHERE f.workspace_id='ws_personal' AND f.deleted_at IS NULL AND "
                                  "qv_unicode_lower(f.name || '.' || f.ext) LIKE ?1" + state +
                                      " ORDER BY f.mtime DESC, f.id DESC",
                                  {pattern}, [](DbRow& r) { return r.text(0); });
        ASSERT_TRUE(want.has_value());
        Json page = list(json_write(Json::object({{"q", Json(q)}, {"stateFilter", Json(filter)}})));
        // The request sets no limit, so the page stops at 100 items while the total covers every
        // match. A text such as "xt" is in more than 200 names, and there only the first 100 ids
        // are compared.
        EXPECT_EQ(ids(page), std::vector<std::string>(want->begin(), want->begin() + std::min<size_t>(100, want->size())));
        EXPECT_EQ(json_write(*page.find("total")), std::to_string(want->size()));
      }
    }
  };
  check("as written");
  // Each statement reaches the names by another road: a new name, a new extension, a mark of
  // deletion, a removed row and a replaced row. A change the index missed would leave an old name
  // findable or a new one lost. The replaced row also moves to the other source.
  exec(db(), "UPDATE file SET name='Renamed Résumé' WHERE id='n01'");
  exec(db(), "UPDATE file SET ext='md' WHERE id='n06'");
  exec(db(), "UPDATE file SET deleted_at=7 WHERE id='n09'");
  exec(db(), "DELETE FROM file WHERE id='n07'");
  exec(db(), "INSERT OR REPLACE INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at)"
             " VALUES('n05','ws_personal','s1','/a/5','done report 100%','txt',1,2011,'keyword',1,1)");
  check("after the names changed");

  // A search with a piece of three characters, or of two, reads the index,
  // not every file.
  std::vector<std::string> statements;
  {
    // The trace lives in a block of its own so that recording ends before the plans are asked for
    // below.
    StatementTrace trace(db()->handle(), statements);
    // (Texts not asked above, whose totals are not remembered yet.)
    list(R"({"q":"ring"})");
    list(R"({"q":"同2"})");
    list(R"({"q":"df"})");
  }
  // The statements that read the files for the total.
  auto totals = [](const std::string& sql) {
    return sql.starts_with("SELECT COUNT(*)") || sql.starts_with("SELECT f.rowid");
  };
  // One statement per search is expected. This count also keeps the loop below from passing
  // without having looked at anything.
  ASSERT_EQ(std::count_if(statements.begin(), statements.end(), totals), 3);
  for (const std::string& sql : statements) {
    if (!totals(sql)) continue;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db()->handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK);
    // The text starts with a line end so that the first step of the plan is also found by the
    // patterns that begin with one. Column 3 of the plan's rows holds the description of the step.
    std::string all = "\n";
    while (sqlite3_step(st) == SQLITE_ROW) all += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
    sqlite3_finalize(st);
    // SQLite names a virtual table this way in a plan, which shows that the name index is what
    // drives the search.
    EXPECT_NE(all.find("VIRTUAL TABLE INDEX"), std::string::npos) << all;
    // No walk over the file table (a line "SCAN f", with or without an index).
    EXPECT_EQ(all.find("\nSCAN f\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("\nSCAN f USING"), std::string::npos) << all;
  }
}

// A name search reads the files the name index finds and orders them itself
// when they are few, and tests every name when the index finds too many to
// read one by one. Under every filter, page and offset, either way answers as
// a scan of every name: the same items in the same order and the same total,
// before and after files change.
TEST_F(FileListCommand, NameSearchAnswersAsAScanWhicheverWayItReads) {
  ASSERT_TRUE(register_unicode_lower(db()).has_value());
  // 700 files of memos in both sources and every state, with ties in time,
  // some deleted and some of another workspace; a few rare names among them.
  static constexpr const char* kStates[] = {"keyword", "failed", "needs_ocr", "semantic", "cloud"};
  exec(db(), "BEGIN");
  // The conditions overlap on purpose. Every 90th name is a rare one, 8 in all. The step of 37
  // runs through all 350 time values before it repeats, so m0 and m350 share a time, as does every
  // such pair, and the order within a pair rests on the id.
  for (int i = 0; i < 700; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string name = (i % 90 == 0 ? "zqx memo " : "memo ") + std::to_string(i);
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,"
               "deleted_at) VALUES('" + id + "','" + (i % 11 == 0 ? "ws_other" : "ws_personal") + "','" +
                   (i % 3 == 0 ? "s2" : "s1") + "','/m/" + id + "','" + name + "','txt',1," +
                   std::to_string(5000 + (i * 37 % 350)) + ",'" + kStates[i % 5] + "',1,1," +
                   (i % 13 == 0 ? "9" : "NULL") + ")");
  }
  exec(db(), "COMMIT");
  struct Case {
    const char* q;
    const char* filter;
    const char* source;  // empty: every source
    int limit, offset;
  };
  // The rows range from a few matches to hundreds, with texts shorter than three characters,
  // wildcards, small pages and an offset that may lie past the last match.
  const Case cases[] = {
      {"zqx", "all", "", 100, 0},         {"zqx", "failed", "", 100, 0},    {"ZQX MEMO 5", "attention", "", 3, 0},
      {"zq", "all", "s2", 2, 1},          {"emo 1", "all", "", 5, 0},        {"emo 1", "attention", "s1", 4, 8},
      {"emo 1", "keyword", "", 100, 0},   {"emo 2%0", "all", "", 7, 3},      {"memo", "all", "", 100, 0},
      {"memo", "needs_ocr", "s1", 10, 30}, {"memo 6", "attention", "", 100, 150}, {"nothing", "all", "", 100, 0},
  };
  // A filter for a single state leaves out files of offline sources, because those files are shown
  // as offline. The attention filter takes every file of such a source in. As s2 is offline here,
  // about a third of the memos depend on this rule.
  const std::map<std::string, std::string> conditions = {
      {"all", ""},
      {"failed", " AND f.state='failed' AND s.status<>'offline'"},
      {"keyword", " AND f.state='keyword' AND s.status<>'offline'"},
      {"needs_ocr", " AND f.state='needs_ocr' AND s.status<>'offline'"},
      {"attention", " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))"}};
  std::set<std::string> ways;
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.q + " " + c.filter + " " + c.source + " " + std::to_string(c.limit) +
                   "+" + std::to_string(c.offset));
      // The reference runs before the trace starts, so its own statement is not taken for one of
      // the command's.
      auto want = scan_every_name(c.q, conditions.at(c.filter), c.source);
      ASSERT_TRUE(want.has_value());
      JsonObject args{{"q", Json(c.q)}, {"stateFilter", Json(c.filter)}, {"limit", Json(c.limit)},
                      {"offset", Json(c.offset)}};
      // An empty source is left out of the request altogether, so the default is tested and not
      // the empty text.
      if (*c.source) args.emplace("sourceId", Json(c.source));
      std::vector<std::string> statements;
      Json page;
      {
        StatementTrace trace(db()->handle(), statements);
        page = list(json_write(Json(std::move(args))));
      }
      // Both ends are held within the number of matches. With 50 matches, offset 150 gives the
      // range 50 to 50, an empty page, where plain addition would run past the end of the list.
      const size_t from = std::min<size_t>(c.offset, want->size());
      const size_t to = std::min<size_t>(from + c.limit, want->size());
      EXPECT_EQ(ids(page), std::vector<std::string>(want->begin() + from, want->begin() + to));
      EXPECT_EQ(json_write(*page.find("total")), std::to_string(want->size()));
      for (const std::string& st : statements) {
        // Of all the statements of a request, only those that read the page's files begin this
        // way. The ones that find or count the matches are passed over.
        if (!st.starts_with("SELECT f.id")) continue;
        // The set remembers which way the pages were read over all cases and both rounds. A single
        // request that walked the names in time order would add a second entry and fail the
        // comparison at the end.
        ways.insert(st.find("json_each") != std::string::npos ? "found files" : "every name");
        if (st.find("json_each") == std::string::npos) continue;
        // The page's files are read by row id, not found by a walk in time order.
        sqlite3_stmt* plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db()->handle(), ("EXPLAIN QUERY PLAN " + st).c_str(), -1, &plan, nullptr), SQLITE_OK);
        std::string steps;
        while (sqlite3_step(plan) == SQLITE_ROW) steps += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)) + std::string("\n");
        sqlite3_finalize(plan);
        // This is SQLite's wording for a lookup by row id. It confirms that the page's files are
        // fetched one by one and not found by a pass over the table.
        EXPECT_NE(steps.find("SEARCH f USING INTEGER PRIMARY KEY"), std::string::npos) << steps;
      }
    }
  };
  check("as written");
  exec(db(), "UPDATE file SET deleted_at=11 WHERE id IN ('m90','m181','m362')");
  // These files change source and state in one statement. Their new source is offline, so they
  // leave the filters for single states and enter the one for attention.
  exec(db(), "UPDATE file SET source_id='s2', state='failed' WHERE id IN ('m1','m10','m100','m450')");
  // The file m2 was outside the search for "zqx" and has to join it now, while m630, one of the
  // rare names, leaves its workspace below and has to drop out.
  exec(db(), "UPDATE file SET name='memo zqx' WHERE id='m2'");
  exec(db(), "UPDATE file SET workspace_id='ws_other' WHERE id='m630'");
  check("after files changed");
  // A name search's members are kept in list order, whatever their number:
  // its pages are always read by row id, never by a walk in time order.
  EXPECT_EQ(ways, (std::set<std::string>{"found files"}));
}

// A name search keeps its members between requests and judges again only the
// files changed since; after every kind of change, through this connection or
// another, committed, rolled back or still open, each answer (items in order
// and total) is the one a scan of every name gives.
TEST_F(FileListCommand, KeptNameSearchesFollowEveryKindOfChange) {
  ASSERT_TRUE(register_unicode_lower(db()).has_value());
  exec(db(), "BEGIN");
  // Thirty more files are spread over both sources, with every third one failed. Their times, 900
  // to 929, put them behind the 250 numbered files and ahead of the three old ones.
  for (int i = 0; i < 30; ++i) {
    const std::string id = "z" + std::to_string(i);
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES('" + id + "','ws_personal','" + (i % 2 ? "s1" : "s2") + "','/z/" + id + "','zz " + id +
                   "','txt',1," + std::to_string(900 + i) + ",'" + (i % 3 ? "keyword" : "failed") + "',1,1)");
  }
  exec(db(), "COMMIT");
  struct Case {
    const char* q;
    const char* filter;
    const char* source;  // empty: every source
    int offset;
  };
  // "t" is in more names than are kept in order; the others are few.
  const Case cases[] = {{"f2", "all", "", 0},   {"F2", "failed", "", 0},      {"f1_", "attention", "", 0},
                        {"t", "all", "", 0},    {"t", "attention", "", 40},   {"zz", "all", "s1", 0},
                        {"f24", "all", "s1", 2}, {"年度", "all", "", 0},      {"gone", "attention", "s2", 0}};
  const std::map<std::string, std::string> conditions = {
      {"all", ""},
      {"failed", " AND f.state='failed' AND s.status<>'offline'"},
      {"attention", " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))"}};
  auto check = [&](const std::string& when) {
    for (const auto& c : cases) {
      SCOPED_TRACE(when + ": " + c.q + " " + c.filter + " " + c.source + " +" + std::to_string(c.offset));
      auto want = scan_every_name(c.q, conditions.at(c.filter), c.source);
      ASSERT_TRUE(want.has_value());
      JsonObject args{{"q", Json(c.q)}, {"stateFilter", Json(c.filter)}, {"limit", Json(10)}, {"offset", Json(c.offset)}};
      if (*c.source) args.emplace("sourceId", Json(c.source));
      // The members are kept for this connection's requests, so every round asks through it, even
      // when the change was made through the other one.
      Json page = list(json_write(Json(std::move(args))));
      const size_t from = std::min<size_t>(c.offset, want->size());
      const size_t to = std::min<size_t>(from + 10, want->size());
      EXPECT_EQ(ids(page), std::vector<std::string>(want->begin() + from, want->begin() + to));
      EXPECT_EQ(json_write(*page.find("total")), std::to_string(want->size()));
    }
  };
  check("at first");
  // The second connection stays open for the whole test. Its writes do not pass through the first
  // one, which has to notice them in another way.
  auto other = open_library_db(dir.db_path());
  ASSERT_TRUE(other.has_value());
  struct Change {
    const char* what;
    std::vector<std::string> statements;
    bool elsewhere = false;  // committed through a second connection
  };
  // The order matters, as each change builds on the rows the earlier ones left. In the tie,
  // 249+1000 is the time of f249, so three files share it and must come as f249, f121, f012. The
  // rollback entry has to show the same answers as the round before it.
  const Change changes[] = {
      {"a member moves to the top", {"UPDATE file SET mtime=5000 WHERE id='f201'"}},
      {"a tie in time", {"UPDATE file SET mtime=249+1000 WHERE id IN ('f012','f121')"}},
      {"renamed into and out of a search",
       {"UPDATE file SET name='年度 f2 x' WHERE id='z3'", "UPDATE file SET name='renamed', ext='md' WHERE id='f024'"}},
      {"states change", {"UPDATE file SET state='failed' WHERE id IN ('f210','f100','z4')",
                         "UPDATE file SET state='keyword', retries=2 WHERE id='z0'"}},
      {"moved to another source", {"UPDATE file SET source_id='s2' WHERE id IN ('f245','z5')"}},
      {"deleted, restored and removed",
       {"UPDATE file SET deleted_at=3 WHERE id IN ('f220','z7')", "UPDATE file SET deleted_at=NULL WHERE id='z7'",
        "DELETE FROM file WHERE id IN ('f230','z9')"}},
      {"added and replaced",
       {"INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
        "VALUES('new1','ws_personal','s1','/a/new1','f2 new','txt',1,6000,'failed',1,1)",
        "INSERT OR REPLACE INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
        "VALUES('f240','ws_personal','s2','/a/f240b','gone f240','pdf',1,10,'keyword',1,1)"}},
      {"a source goes offline", {"UPDATE source SET status='offline' WHERE id='s1'"}},
      {"a source comes back", {"UPDATE source SET status='ok' WHERE id='s1'"}},
      {"renamed elsewhere", {"UPDATE file SET name='f2 far' WHERE id='f011'"}, true},
      {"rolled back", {"BEGIN", "UPDATE file SET name='none' WHERE id LIKE 'f2%'", "DELETE FROM file WHERE id='f001'",
                       "ROLLBACK"}},
      {"another workspace", {"UPDATE file SET workspace_id='ws_other' WHERE id IN ('f202','z11')"}},
  };
  for (const auto& change : changes) {
    // All statements of a change run before the list is asked, so a BEGIN and its ROLLBACK are
    // both over by then.
    for (const auto& st : change.statements) exec(change.elsewhere ? *other : db(), st);
    check(change.what);
  }
  // Asked inside a transaction that is then rolled back, and after it.
  exec(db(), "BEGIN");
  // The answers inside the open transaction have to include its own unsaved changes. What was
  // learned there must not be kept after the rollback, or the two deleted files would stay missing
  // and the old name would not return.
  exec(db(), "UPDATE file SET name='t' WHERE id='x2'");
  exec(db(), "DELETE FROM file WHERE id IN ('f203','z13')");
  check("inside a transaction");
  exec(db(), "ROLLBACK");
  check("after it was rolled back");
}

TEST_F(FileListCommand, OfflineSourcesNeedAttention) {
  Json att = list(R"({"stateFilter":"attention"})");
  // The one file in the offline source is shown as offline although its own state is failed. For
  // the same reason the filter for failed files finds nothing below.
  ASSERT_EQ(ids(att), std::vector<std::string>{"x3"});
  const Json& item = att.find("items")->as_array()->front();
  EXPECT_EQ(json_write(*item.find("state")), "\"offline\"");
  // The stored name is "gone.pdf" with the extension "pdf"; the list drops the ending that the
  // extension repeats. The size of 1025 bytes is just over 1 KB and is rounded up to 2.
  EXPECT_EQ(json_write(*item.find("name")), "\"gone\"");
  EXPECT_EQ(json_write(*item.find("sizeKB")), "2");
  EXPECT_EQ(json_write(*list(R"({"stateFilter":"failed"})").find("total")), "0");
  // The content filter takes the 252 files of the live source, which are all in the keyword state,
  // and leaves out the file of the offline source.
  EXPECT_EQ(json_write(*list(R"({"stateFilter":"content"})").find("total")), "252");
}

TEST_F(FileListCommand, TotalsMatchARecountUnderEveryFilterAndFollowEveryChange) {
  // Every state in a live source, a file of a source row that is gone, and a
  // deleted file, beside the 250 kept files and the offline source's one.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
             "('y1','ws_personal','s1','/a/y1.pdf','y1','pdf',1,1,'semantic',1,1),"
             "('y2','ws_personal','s1','/a/y2.pdf','y2','pdf',1,1,'failed',1,1),"
             "('y3','ws_personal','s1','/a/y3.pdf','y3','pdf',1,1,'needs_ocr',1,1),"
             "('y4','ws_personal','s1','/a/y4.doc','y4','doc',1,1,'legacy',1,1),"
             "('y5','ws_personal','s1','/a/y5.pdf','y5','pdf',1,1,'cloud',1,1),"
             "('y6','ws_personal','s1','/a/y6.pdf','y6','pdf',1,1,'queued',1,1),"
             "('y7','ws_personal','s2','/b/y7.pdf','y7','pdf',1,1,'keyword',1,1),"
             "('y8','ws_personal','ghost','/g/y8.pdf','y8','pdf',1,1,'failed',1,1)");
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,deleted_at) "
             "VALUES('y9','ws_personal','s1','/a/y9.pdf','y9','pdf',1,1,'failed',1,1,5)");
  struct Case {
    std::string args, condition;  // the condition added to the plain count
    std::vector<DbValue> params;
  };
  // Each condition is the filter written out in plain SQL. The join drops y8, whose source has no
  // row, so the request for "ghost" has to count zero. In the last row the search and the filter
  // act together.
  const Case cases[] = {
      {"{}", "", {}},
      {R"({"sourceId":"s1"})", " AND f.source_id=?2", {"s1"}},
      {R"({"sourceId":"ghost"})", " AND f.source_id=?2", {"ghost"}},
      {R"({"stateFilter":"failed"})", " AND f.state='failed' AND s.status<>'offline'", {}},
      {R"({"stateFilter":"keyword"})", " AND f.state='keyword' AND s.status<>'offline'", {}},
      {R"({"stateFilter":"content"})", " AND f.state IN ('keyword','semantic') AND s.status<>'offline'", {}},
      {R"({"stateFilter":"semantic"})", " AND f.state='semantic' AND s.status<>'offline'", {}},
      {R"({"stateFilter":"needs_ocr"})", " AND f.state='needs_ocr' AND s.status<>'offline'", {}},
      {R"({"stateFilter":"attention"})",
       " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))", {}},
      {R"({"stateFilter":"attention","sourceId":"s2"})",
       " AND f.source_id=?2 AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))", {"s2"}},
      {R"({"q":"y","stateFilter":"failed"})",
       " AND LOWER(f.name || '.' || f.ext) LIKE '%y%' AND f.state='failed' AND s.status<>'offline'", {}},
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      // The workspace is parameter 1 in every count, and a case's own value, if it has one,
      // becomes parameter 2.
      std::vector<DbValue> params{DbValue("ws_personal")};
      params.insert(params.end(), c.params.begin(), c.params.end());
      const int64_t want = *query_count_dynamic(
          db(), "SELECT COUNT(*) FROM file f JOIN source s ON s.id=f.source_id WHERE f.workspace_id=?1 AND "
                "f.deleted_at IS NULL" + c.condition,
          DbParams(params.data(), params.size()));
      EXPECT_EQ(json_write(*list(c.args).find("total")), std::to_string(want)) << when << ": " << c.args;
    }
  };
  check("at first");
  // Nothing has changed since the first round, so this one checks that asking does not itself
  // disturb the kept totals.
  check("asked again");
  // Changes through the program's own connection.
  exec(db(), "UPDATE file SET state='failed' WHERE id IN ('f000','f001')");
  check("after a state change");
  // One row in the source table changes the answer for some 250 files without touching any of
  // them. Totals kept by file state alone would be wrong after this.
  exec(db(), "UPDATE source SET status='offline' WHERE id='s1'");
  check("after a source went offline");
  exec(db(), "UPDATE file SET deleted_at=9 WHERE id='y3'");
  check("after a delete");
  // A change committed through another connection to the same library.
  {
    // The other connection is closed at the end of the block. The first one must see the new file
    // although none of its own statements wrote it.
    auto other = open_library_db(dir.db_path());
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(db_execute(*other,
                           "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,"
                           "updated_at) VALUES('z1','ws_personal','s2','/b/z1.pdf','z1','pdf',1,1,'failed',1,1)",
                           {})
                    .has_value());
  }
  check("after another connection wrote");
  // Every other kind of row change the kept counts follow.
  exec(db(), "UPDATE file SET source_id='s2' WHERE id IN ('f010','y2')");
  check("after files moved to another source");
  // The first update changes the state along with the retry count, the second the count alone.
  // Only the first may move the file from one total to another.
  exec(db(), "UPDATE file SET retries=2, state='queued' WHERE id='f011'");
  exec(db(), "UPDATE file SET retries=retries+1 WHERE id='f011'");
  check("after a retry");
  exec(db(), "UPDATE file SET deleted_at=NULL WHERE id='y9'");
  check("after a file came back");
  exec(db(), "DELETE FROM file WHERE id IN ('f012','y3')");
  check("after rows were removed");
  // A row that is inserted already deleted must not be counted at all. The update after it names
  // the state column but gives it its old value, so it must not count the file twice or take it
  // away.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,deleted_at)"
             " VALUES('z2','ws_personal','s1','/a/z2.pdf','z2','pdf',1,1,'keyword',1,1,3)");
  exec(db(), "UPDATE file SET name='renamed', mtime=77, state=state WHERE id='f013'");
  check("after a deleted row was written and a row changed in place");
  exec(db(), "UPDATE source SET status='ok' WHERE id='s1'");
  // A transaction rolled back leaves no trace in the counts.
  exec(db(), "BEGIN");
  // Both statements would move some hundred files between the totals. The rollback has to undo the
  // kept counts together with the rows.
  exec(db(), "UPDATE file SET state='failed' WHERE id LIKE 'f1%'");
  exec(db(), "DELETE FROM file WHERE id LIKE 'f2%'");
  exec(db(), "ROLLBACK");
  check("after a rollback");
  // A writer killed between two writes of one transaction: the library keeps
  // neither, and the counts agree with the files.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection, because a SQLite connection must not be used across a
    // fork. It reports by exit code and not by test macros, whose results would be lost with the
    // process.
    auto other = open_library_db(dir.db_path());
    if (!other) _exit(2);
    // BEGIN IMMEDIATE takes the write lock at once, so a busy library shows up here as exit code 3
    // and not halfway through the writes.
    if (!db_execute_batch(*other, "BEGIN IMMEDIATE; UPDATE file SET state='failed' WHERE id='f020';")) _exit(3);
    if (!db_execute_batch(*other, "UPDATE file SET deleted_at=1 WHERE id='f021';")) _exit(4);
    _exit(0);  // no commit, no close: as a crash would leave it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 0 says that both writes were made before the child ended. Without this check a child that
  // failed early would also leave the library unchanged and the test would prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  check("after a writer died between two writes");
  EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id='f020'"), "keyword");
}

TEST_F(FileListCommand, AttentionPagesKeepTheListOrderAcrossEveryKindOfAttention) {
  // Files needing attention for each reason, their mtimes interleaved, in the
  // live source, the offline one and a second offline source; a file of a
  // source row that is gone and a deleted file never show.
  exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES"
             "('s3','ws_personal','C','/c','offline','local_user',1)");
  // Three files share the time 1150 across two sources and three states, so the order among them
  // rests on the id: a6, a4, a3. With x3 from the fixture, eight files need attention. a8 and a9
  // have late times, so either would appear near the top if it were let in by mistake.
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) VALUES"
             "('a1','ws_personal','s1','/a/a1.pdf','a1','pdf',1,1100,'failed',1,1),"
             "('a2','ws_personal','s1','/a/a2.pdf','a2','pdf',1,1050,'needs_ocr',1,1),"
             "('a3','ws_personal','s1','/a/a3.doc','a3','doc',1,1150,'legacy',1,1),"
             "('a4','ws_personal','s1','/a/a4.pdf','a4','pdf',1,1150,'cloud',1,1),"
             "('a5','ws_personal','s3','/c/a5.pdf','a5','pdf',1,1120,'keyword',1,1),"
             "('a6','ws_personal','s3','/c/a6.pdf','a6','pdf',1,1150,'failed',1,1),"
             "('a7','ws_personal','s2','/b/a7.pdf','a7','pdf',1,1300,'queued',1,1),"
             "('a8','ws_personal','ghost','/g/a8.pdf','a8','pdf',1,1200,'failed',1,1)");
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,deleted_at) "
             "VALUES('a9','ws_personal','s1','/a/a9.pdf','a9','pdf',1,1400,'failed',1,1,5)");
  struct Case {
    std::string args, condition;
    std::vector<DbValue> params;
  };
  const std::string attention = " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))";
  // With eight matches, the page at offset 7 holds one file although two are asked for, and the
  // page at offset 20 is empty.
  const Case cases[] = {
      {R"({"stateFilter":"attention","limit":3})", attention, {}},
      {R"({"stateFilter":"attention","limit":3,"offset":2})", attention, {}},
      {R"({"stateFilter":"attention","limit":2,"offset":7})", attention, {}},
      {R"({"stateFilter":"attention","offset":20})", attention, {}},
      {R"({"stateFilter":"attention","sourceId":"s1"})", " AND f.source_id=?2" + attention, {"s1"}},
      {R"({"stateFilter":"attention","sourceId":"s3","limit":1,"offset":1})", " AND f.source_id=?2" + attention,
       {"s3"}},
  };
  for (const auto& c : cases) {
    std::vector<DbValue> params{DbValue("ws_personal")};
    params.insert(params.end(), c.params.begin(), c.params.end());
    // The reference takes its limit and offset from the request's own text, with 100 and 0 where
    // they are absent, so a row of the table cannot ask for one page and check another.
    Json args = *json_value_from_str(c.args);
    params.push_back(DbValue(args.find("limit") ? *args.find("limit")->as_i64() : 100));
    params.push_back(DbValue(args.find("offset") ? *args.find("offset")->as_i64() : 0));
    // Limit and offset are the last two parameters, and their numbers depend on the case: 2 and 3
    // without a source, 3 and 4 with one.
    const std::string n = std::to_string(params.size());
    auto want = db_query_list(db(),
                              "SELECT f.id FROM file f JOIN source s ON s.id=f.source_id WHERE f.workspace_id=?1 AND "
                              "f.deleted_at IS NULL" + c.condition + " ORDER BY f.mtime DESC, f.id DESC LIMIT ?" +
                                  std::to_string(params.size() - 1) + " OFFSET ?" + n,
                              DbParams(params.data(), params.size()), [](DbRow& r) { return r.text(0); });
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(ids(list(c.args)), *want) << c.args;
  }
  // The expected ids are also written out once, so that a mistake shared by the command and the
  // reference query would still be seen. The page mixes files of three sources, in falling order
  // of time and then of id.
  EXPECT_EQ(ids(list(R"({"stateFilter":"attention","limit":4})")),
            (std::vector<std::string>{"a7", "a6", "a4", "a3"}));
}

// On a large library a request may only follow indexes to what it shows and
// take its total from the kept counts: a plan that scans the file table, sorts
// every match or counts files costs in proportion to the library, every 3 s
// while the list is on screen.
TEST_F(FileListCommand, EveryRequestWalksAnIndexInTheListOrder) {
  const char* requests[] = {"{}", R"({"sourceId":"s1"})", R"({"stateFilter":"failed"})",
                            R"({"stateFilter":"content"})", R"({"stateFilter":"attention"})",
                            R"({"stateFilter":"attention","sourceId":"s2"})"};
  for (const char* args : requests) {
    std::vector<std::string> statements;
    {
      // Recording covers the one request and stops at the end of the block, so the EXPLAIN
      // statements below do not add themselves to the list.
      StatementTrace trace(db()->handle(), statements);
      list(args);
    }
    int counted = 0;
    for (const std::string& sql : statements) {
      const bool reads_counts = sql.find("file_count c") != std::string::npos;
      // Statements that read neither the files nor the kept counts are skipped, as they say
      // nothing about the cost of the list.
      if (!sql.starts_with("SELECT") || (sql.find("file f") == std::string::npos && !reads_counts)) continue;
      // Straight through SQLite: the plan needs none of the values bound.
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db()->handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK);
      std::string all;
      while (sqlite3_step(st) == SQLITE_ROW) all += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
      sqlite3_finalize(st);
      SCOPED_TRACE(std::string(args) + "\n" + sql + "\n" + all);
      EXPECT_EQ(all.find("SCAN f"), std::string::npos);
      // SQLite mentions a temporary B-tree when it has to collect rows in order to sort them. Its
      // absence shows that the index already delivers the files in the list order, so a page can
      // stop after its last item.
      EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos);
      if (reads_counts || sql.find("COUNT(") != std::string::npos) {
        ++counted;
        // Summed from the kept counts, never reading a file.
        EXPECT_TRUE(reads_counts);
        // The name of a file index in this plan would mean that files are being read for the
        // total, even without a full scan.
        EXPECT_EQ(all.find("idx_file"), std::string::npos);
      }
    }
    // Exactly one statement per request may work out the total. None would mean that the checks
    // above were never reached, and two would mean that it is worked out twice.
    EXPECT_EQ(counted, 1) << args;
  }
}

}  // namespace
}  // namespace qv
