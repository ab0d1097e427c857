// Settings, index and AI commands against a real library.
#include "qv-core/state/threads.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/core/settings.h"
#include "qv-core/sources/sources_ops.h"
#include "qv-search/indexing.h"

namespace qv::testing {
namespace {

// Runs the settings, index and AI commands on a migrated library and checks the stored rows as
// well as the replies. The helpers put in sources and files with the least a row needs, their
// paths made from their ids. Removing a source goes on after the reply, on a thread of its own and
// in sweep slices, so a test has to wait for those threads before it counts what is left. Rows and
// flags set by one call stay for the next, and several checks rest on that order.
class SettingsCommands : public CommandsTest {
 protected:
  void add_source(const char* id, const char* label) {
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
               "VALUES(?1,'ws_personal',?2,'/data/'||?1,'ok','local_user',1)",
         {id, label});
  }
  void add_file(const char* id, const char* source) {
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES(?1,'ws_personal',?2,'/data/'||?1,?1||'.txt','txt',10,1,'keyword',1,1)",
         {id, source});
  }
  // Gives the JSON as stored, so a text setting comes back with its quotes. "NULL" stands for a
  // missing row and differs from a stored JSON null.
  std::string setting(const char* key) {
    return scalar_text(db(), "SELECT value FROM setting WHERE key=?1", {key}).value_or("NULL");
  }
};

TEST_F(SettingsCommands, LanguageIsOneOfThreeExactChoices) {
  // The match is exact down to the case of the letters. A refused value is returned in args, and
  // one that is not a string is returned as empty text.
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {R"({"lang":"EN"})",
       R"(ERR {"args":{"v":"EN"},"code":"E_BAD_REQUEST","key":"err.core.unknownInterfaceLanguage","msg":"不认识的界面语言：EN"})"},
      {R"({"lang":"zh-cn"})",
       R"(ERR {"args":{"v":"zh-cn"},"code":"E_BAD_REQUEST","key":"err.core.unknownInterfaceLanguage","msg":"不认识的界面语言：zh-cn"})"},
      {R"({"lang":5})",
       R"(ERR {"args":{"v":""},"code":"E_BAD_REQUEST","key":"err.core.unknownInterfaceLanguage","msg":"不认识的界面语言："})"},
      {R"({"lang":"en"})", R"({"lang":"en","langPref":"en"})"},
      {R"({"lang":"zh-CN"})", R"({"lang":"zh-CN","langPref":"zh-CN"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text("settings.set_lang", c.args), c.reply) << c.args;
  // The last case chose Chinese, so the flag is known to be false before English is set.
  EXPECT_FALSE(core->english.load());
  EXPECT_EQ(text("settings.set_lang", R"({"lang":"en"})"), R"({"lang":"en","langPref":"en"})");
  EXPECT_TRUE(core->english.load());
  EXPECT_EQ(setting("ui_lang"), "\"en\"");
  auto r = call("settings.set_lang", R"({"lang":"auto"})");
  ASSERT_TRUE(r.has_value());
  // What "auto" turns into may depend on the machine, so the resulting language is not compared;
  // the stored choice stays "auto".
  EXPECT_EQ(json_write(*r->find("langPref")), "\"auto\"");
  EXPECT_EQ(setting("ui_lang"), "\"auto\"");
}

TEST_F(SettingsCommands, WatchSpeedAndPause) {
  // The real rescan is put in here, since switching on must leave a scan job in the library.
  svc.rescan_all_sources = rescan_all_sources;
  add_source("s1", "Docs");
  // Without arguments watching is switched on. index.pause below treats a missing "on" the other
  // way and resumes work.
  EXPECT_EQ(text("settings.set_watch"), "null");
  EXPECT_EQ(setting("watch"), "true");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='scan' AND source_id='s1'"), 1);
  EXPECT_EQ(notice_text(0), R"({"kind":"ok","text":"已打开：文件夹里有变化会自动更新","key":"msg.index.watchOn"})");
  EXPECT_EQ(text("settings.set_watch", R"({"on":false})"), "null");
  EXPECT_EQ(setting("watch"), "false");
  EXPECT_EQ(notices.back().key.value_or(""), "msg.index.watchOff");

  // A whole number from 1 up is stored without an upper limit, and the other values become 1.
  // 4294967296 is 2 to the power of 32: cut to 32 bits it would be 0, so storing it whole shows
  // that it is not cut.
  for (auto [args, stored] : std::vector<std::pair<const char*, const char*>>{
           {R"({"speed":7})", "7"}, {R"({"speed":-3})", "1"}, {R"({"speed":2.5})", "1"},
           {R"({"speed":"3"})", "1"}, {R"({"speed":4294967296})", "4294967296"}}) {
    EXPECT_EQ(text("settings.set_speed", args), "null");
    EXPECT_EQ(setting("speed"), stored) << args;
  }

  EXPECT_EQ(text("index.pause", R"({"on":true})"), "null");
  EXPECT_TRUE(core->paused.load());
  EXPECT_EQ(setting("paused"), "true");
  EXPECT_EQ(logs().back().msg, "后台处理已暂停");
  EXPECT_EQ(text("index.pause"), "null");
  EXPECT_FALSE(core->paused.load());
  EXPECT_EQ(logs().back().msg, "后台处理继续");
}

TEST_F(SettingsCommands, AFailedLaterStepKeepsTheChangeAlreadyMade) {
  add_source("s1", "Docs");
  // A failing rescan is the command's error; watching stays stored as on.
  svc.rescan_all_sources = [](CoreState&, RescanReason) -> Answer<void> {
    return std::unexpected(api_error_no_key("E_DB", "disk I/O error"));
  };
  // Watching is switched off first, so that the "true" found later can only come from the call
  // that fails.
  ASSERT_TRUE(call("settings.set_watch", R"({"on":false})").has_value());
  // Switching off may have set the flag too; clearing it ties the check below to the failing call.
  core->state_changed = false;
  notices.clear();
  EXPECT_EQ(text("settings.set_watch", R"({"on":true})"), R"(ERR {"code":"E_DB","msg":"disk I/O error"})");
  EXPECT_EQ(setting("watch"), "true");
  EXPECT_TRUE(notices.empty());
  // The stored setting did change, so the page has to be told to refresh although the command
  // answered with an error.
  EXPECT_TRUE(core->state_changed.load());
  core->state_changed = false;

  // A library that refuses writes: the paused flag keeps its new value.
  exec(db(), "CREATE TRIGGER no_settings BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT,'read only'); END");
  auto r = call("index.pause", R"({"on":true})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_DB");
  // Work pauses in memory even though the library refused the write, so the two differ until the
  // flag is stored again.
  EXPECT_TRUE(core->paused.load());
  EXPECT_NE(setting("paused"), "true");
  EXPECT_FALSE(call("index.set_params", R"({"workers":3})").has_value());
  EXPECT_TRUE(notices.empty());
  // Neither refused write stored anything, so no refresh is asked for.
  EXPECT_FALSE(core->state_changed.load());
}

TEST_F(SettingsCommands, ParamsMergeOverTheStoredOnes) {
  EXPECT_EQ(text("index.set_params", R"({"workers":3})"), "null");
  // The first save writes the full set: the one value given and defaults for the rest.
  EXPECT_EQ(setting("params"), R"({"chunkChars":500,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  EXPECT_EQ(notice_text(0),
            R"({"kind":"info","text":"参数已保存，同时处理的文件数下次启动生效","key":"msg.index.paramsSaved"})");
  EXPECT_EQ(text("index.set_params", R"({"chunkChars":800,"unknown":1})"), "null");
  // 800 replaces the default, the 3 from the call before is kept, and the unknown name is dropped.
  EXPECT_EQ(setting("params"), R"({"chunkChars":800,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  // Something other than an object holds no values to merge; the call succeeds and the stored text
  // stays the same.
  EXPECT_EQ(text("index.set_params", "[1]"), "null");
  EXPECT_EQ(setting("params"), R"({"chunkChars":800,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  // A known name with a value of the wrong type refuses the request. The message comes from
  // reading the JSON, so it has no key to translate it by.
  auto bad = call("index.set_params", R"({"chunkChars":"x"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "E_BAD_REQUEST");
  EXPECT_FALSE(bad.error().key.has_value());
  EXPECT_NE(bad.error().msg.find("invalid type"), std::string::npos) << bad.error().msg;
  EXPECT_EQ(setting("params"), R"({"chunkChars":800,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  // One for each accepted call, the one with the array included, and none for the refused one.
  EXPECT_EQ(notices.size(), 3u);
}

TEST_F(SettingsCommands, RemovingASourceDropsItsFilesJobsAndIndexedText) {
  add_source("s1", "Docs");
  add_source("s2", "Other");
  add_file("f1", "s1");
  add_file("f2", "s1");
  add_file("g1", "s2");
  // One queued and one running job of the source, and one queued job of another: the removal may
  // take just the first.
  exec(db(), "INSERT INTO job(id,workspace_id,batch,kind,source_id,status,created_at,updated_at) VALUES"
             "('j1','ws_personal','b','parse','s1','queued',1,1),('j2','ws_personal','b','parse','s1','running',1,1),"
             "('j3','ws_personal','b','parse','s2','queued',1,1)");
  search::DocumentInput doc;
  doc.workspace_id = "ws_personal";
  doc.file_id = "f1";
  doc.name = "f1.txt";
  doc.pages = {{"合同 条款 内容", 1}};
  ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  // Name-only documents its scans still owe, and another source's.
  exec(db(), "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','name_only.pending.sa','s1'),"
             "('ws_personal','name_only.pending.sb','s1'),('ws_personal','name_only.pending.sc','s2')");

  EXPECT_EQ(text("index.remove_source", R"({"id":"s1"})"), "null");
  // Its smart-folder rows go beside, on a thread of their own.
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(1)));
  // The rows are picked by the source id in their value: sa and sb hold s1 and go, sc holds s2 and
  // stays.
  EXPECT_EQ(column_texts(db(), "SELECT key FROM setting WHERE key LIKE 'name_only.pending.%'"),
            std::vector<std::string>{"name_only.pending.sc"});
  // The source's row stays and is marked as deleted, as are its files.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(column_texts(db(), "SELECT id FROM file WHERE deleted_at IS NULL"), std::vector<std::string>{"g1"});
  // The running job j2 is left alone although its source is gone.
  EXPECT_EQ(column_texts(db(), "SELECT id FROM job ORDER BY id"), (std::vector<std::string>{"j2", "j3"}));
  EXPECT_EQ(scalar_text(db(), "SELECT action FROM change_log WHERE entity='source' AND entity_id='s1'"), "remove");
  // Its keyword documents go after the answer, in the workers' slices.
  while (sweep_keyword_slice(*core)) {
  }
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks WHERE file_id='f1'"), 0);
  EXPECT_EQ(notice_text(0), R"({"kind":"ok","text":"已移除这个文件夹的索引。原文件没有动。","key":"msg.folder.removed"})");
  // An unknown id removes nothing and still answers.
  EXPECT_EQ(text("index.remove_source", R"({"id":"nope"})"), "null");
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(1)));
  // The one left is s2, which the unknown id must not touch.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source WHERE deleted_at IS NULL"), 1);
}

TEST_F(SettingsCommands, RemovingALargeSourceTakesAllItsDocumentsAndVectorsAndNothingOfTheOthers) {
  add_source("s1", "Docs");
  add_source("s2", "Other");
  // Gives a file two indexed pages and two vectors. The word shared by a source's files lets one
  // keyword search find that source's documents and no others. An ASSERT in here leaves just the
  // lambda, not the test.
  auto index = [&](const std::string& id, const std::string& word) {
    search::DocumentInput doc{"ws_personal", id, id + ".txt", {{word + " burrow " + id, 1}, {word + " page two", 2}}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
    exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES"
               "('ws_personal',?1,1,0,'a','m',2,x'0000'),('ws_personal',?1,2,1,'b','m',2,x'0000')",
         {id});
  };
  // More files than a batch takes; the other source's alike, one of them
  // deleted by an earlier rescan (its document is not this removal's).
  std::vector<std::string> kept;
  for (int i = 0; i < 1100; ++i) {
    // Starting at 10000 keeps the ids equally long, so their text order is also their number order
    // and the sorted lists can be compared directly.
    const std::string id = "f" + std::to_string(10000 + i);
    add_file(id.c_str(), "s1");
    index(id, "wombat");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string id = "g" + std::to_string(10000 + i);
    add_file(id.c_str(), "s2");
    index(id, "quokka");
    kept.push_back(id);
  }
  // The file's row is marked deleted while its document and vectors stay, so g10000 is still
  // expected among the kept ones.
  exec(db(), "UPDATE file SET deleted_at=1 WHERE id='g10000'");
  exec(db(), "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','source.drive.s1','5 mount'),"
             "('ws_personal','source.drive.s2','7 mount')");

  EXPECT_EQ(text("index.remove_source", R"({"id":"s1"})"), "null");
  // No sweep is called in this test, so what the checks below find missing was removed by the time
  // these threads ended.
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(2)));
  // Besides documents, chunks and vectors, the removal's own notes under source_removal and the
  // source's drive setting must be gone.
  for (const char* sql : {
           "SELECT COUNT(*) FROM search_docs WHERE file_id LIKE 'f%'",
           "SELECT COUNT(*) FROM search_chunks WHERE file_id LIKE 'f%'",
           "SELECT COUNT(*) FROM vec_chunk WHERE file_id LIKE 'f%'",
           "SELECT COUNT(*) FROM setting WHERE key LIKE 'source_removal.%'",
           "SELECT COUNT(*) FROM setting WHERE key='source.drive.s1'",
       })
    EXPECT_EQ(scalar_int(db(), sql), 0) << sql;
  EXPECT_TRUE(keyword_hit_ids(*core->keyword_index, "wombat").empty());
  std::vector<std::string> found = keyword_hit_ids(*core->keyword_index, "quokka");
  std::sort(found.begin(), found.end());
  // Both pages of a file match, so its id comes twice; sorting first puts the two side by side, as
  // unique needs.
  found.erase(std::unique(found.begin(), found.end()), found.end());  // a hit per page
  EXPECT_EQ(found, kept);
  EXPECT_EQ(column_texts(db(), "SELECT DISTINCT file_id FROM vec_chunk ORDER BY file_id"), kept);
  // 20 kept files with two vectors each.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM vec_chunk"), 40);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks"), 40);
  EXPECT_EQ(scalar_text(db(), "SELECT value FROM setting WHERE key='source.drive.s2'"), "7 mount");
}

TEST_F(SettingsCommands, CloudBodySwitchQueuesOneRescan) {
  add_source("s1", "云盘");
  // The switch is stored and a scan is queued, since files known by name alone have to be visited
  // again for their text.
  EXPECT_EQ(text("index.set_cloud_body", R"({"id":"s1","on":true})"), "null");
  EXPECT_EQ(scalar_int(db(), "SELECT cloud_body FROM source WHERE id='s1'"), 1);
  EXPECT_EQ(scalar_text(db(), "SELECT title_key FROM batch WHERE kind='scan' AND source_id='s1'"), "msg.batch.rescan");
  EXPECT_EQ(notice_text(0),
            R"({"kind":"ok","text":"「云盘」会读正文了：正在重新扫描，Google Drive 会把文件下载到电脑","key":"msg.folder.readBodyOn","args":{"label":"云盘"}})");
  EXPECT_EQ(logs().back().msg, "「云盘」（/data/s1）打开了“也读正文”：Google Drive 会把文件下载到电脑后再读");
  EXPECT_EQ(text("index.set_cloud_body", R"({"id":"s1"})"), "null");
  // A request without "on" switches the reading of contents off.
  EXPECT_EQ(scalar_int(db(), "SELECT cloud_body FROM source WHERE id='s1'"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='scan'"), 1);  // still queued: not doubled
  EXPECT_EQ(notices.back().key.value_or(""), "msg.folder.readBodyOff");

  // A source marked as deleted counts as not found, although its row is still there.
  exec(db(), "UPDATE source SET deleted_at=5 WHERE id='s1'");
  EXPECT_EQ(text("index.set_cloud_body", R"({"id":"s1","on":true})"),
            R"(ERR {"code":"E_NOT_FOUND","key":"err.core.folderNotFound2","msg":"找不到这个文件夹"})");
}

TEST_F(SettingsCommands, AiSwitchAndKeywordRebuild) {
  // On is the default; "stored" tells it apart from a choice the person has made.
  EXPECT_EQ(text("ai.get"), R"({"on":true,"stored":false})");
  exec(db(), "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) VALUES"
             "('o1','ws_personal','b','ocr','queued',1,1),('e1','ws_personal','b','embed','queued',1,1)");
  // The reply is the number of jobs set aside, here one ocr and one embed.
  EXPECT_EQ(text("ai.set_enabled", R"({"on":false})"), "2");
  EXPECT_EQ(text("ai.get"), R"({"on":false,"stored":true})");
  EXPECT_EQ(logs().back().msg, "AI 已关闭：2 项识图 / 按意思搜先搁置，已有数据保留");
  size_t before = logs().size();
  // The switch is off already and its jobs were set aside before, so the count is 0.
  EXPECT_EQ(text("ai.set_enabled", R"({"on":false})"), "0");
  EXPECT_EQ(logs().size(), before);  // no change, no entry

  auto first = call("index.rebuild_keywords");
  auto second = call("index.rebuild_keywords");
  ASSERT_TRUE(first && second);
  // The second call finds the first one's job still waiting and gives the same answer without
  // queueing another.
  EXPECT_EQ(json_write(*first), json_write(*second));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='reindex'"), 1);
}

}  // namespace
}  // namespace qv::testing
