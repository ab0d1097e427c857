// The UI snapshot as `snapshot.get` answers it: a golden reply over a seeded
// library, then the rules the golden cannot show all at once.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/jobs/task_list.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/tests/state/snapshot_fixture.h"
#include "qv-search/indexing.h"
#include "qv-search/synonyms.h"

namespace qv::testing {
namespace {

// A library with two sources (one being scanned, one offline), files of every
// kind the page treats specially, two storage locations, copies, saved-mail
// tasks, a stored LLM profile whose key went missing and a restored start.
class SeededSnapshotTest : public SnapshotTest {
 protected:
  // The base set-up comes first, since the seeding needs its core and database.
  void SetUp() override {
    SnapshotTest::SetUp();
    seed_library();
  }
  void seed_library();
};

// The golden reply depends on every value here, so a changed row changes the expected text.
// Several rows exist to be left out: the deleted file f7, the deleted location loc-old and the
// copy c4 stored there.
void SeededSnapshotTest::seed_library() {

  add_source("src-a", "我的笔记", "/lib/src-a", "ok", 10);
  add_source("src-b", "Archive", "/lib/src-b", "offline", 20);
  // A name that is only an extension is shown whole, as ".pdf", not as an empty name. Being queued
  // with two retries, the file counts both as queued and as retrying.
  add_file("f1", "src-a", "Report.PDF", "pdf", 0, 1000, "keyword");
  // Sizes are rounded up to whole KB: 1025 bytes show as 2 and one byte as 1, while the empty f1
  // shows 0. Only the last extension is cut off, which leaves "a.tar".
  add_file("f2", "src-a", ".pdf", "pdf", 1, 2000, "queued", 2);
  add_file("f3", "src-a", "a.tar.gz", "gz", 1025, 3000, "failed");
  // The file after this one has the same name in the newer format, differing in case. That is what
  // gives this file hasNewFormat in the reply.
  add_file("f4", "src-a", "Plan.doc", "doc", 4096, 4000, "legacy");
  add_file("f5", "src-a", "plan.DOCX", "docx", 10, 5000, "semantic");
  // Stored as semantic, but its source is offline, so the list and the counts both show it as
  // offline.
  add_file("f6", "src-b", "far.txt", "txt", 2048, 6000, "semantic");
  // It has the newest time of all, 9000, but the last argument marks it deleted, so it is absent
  // from the recent files and from the total of 6.
  add_file("f7", "src-a", "gone.txt", "txt", 1, 9000, "keyword", 0, 5);
  // The stored error carries a key only while its check value matches the text.
  StoredMessage m = encode_localized(new_keyed_text("err.parse.tooLarge", "文件太大", Json::object({{"mb", "5"}})));
  exec(db(), "UPDATE file SET error=?1, error_key=?2, error_args=?3, err_code='E_PARSE' WHERE id='f3'",
       {m.text, m.key, m.args});
  add_location("loc-local", "local", "/lib/collection", "ok", 1);
  // Removable and without a stored device identity: the reply shows it offline and puts the
  // request to confirm the device in place of "stored note".
  add_location("loc-usb", "removable", "/media/usb/Keep", "ok", 2, std::string("stored note"));
  add_location("loc-old", "local", "/lib/old", "ok", 3, std::nullopt, 50);
  // The reply counts three copies: one saved, one failed and one uploading, which shows as
  // pending. The fourth is saved too, but its location is deleted.
  add_copy("c1", "f1", "loc-local", "saved", 700);
  add_copy("c2", "f3", "loc-local", "failed");
  add_copy("c3", "f5", "loc-usb", "uploading");
  add_copy("c4", "f5", "loc-old", "saved", 800);
  // Saved mail is summed up by status, not listed one by one: two complete rows become one task
  // with done 2, and the partly failed row another with failed 1.
  exec(db(),
       "INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,created_at,updated_at)"
       " VALUES('m1','ws_personal','local_user','s1','loc-local','complete',1,1),"
       "('m2','ws_personal','local_user','s2','loc-local','partial_failed',1,1),"
       "('m3','ws_personal','local_user','s3','loc-local','complete',1,1)");
  // The key's hint is stored but no key is put in the credential store, so the reply has keySet
  // and keyLost both true.
  exec(db(),
       "INSERT INTO llm_profile(id,workspace_id,provider,model,key_hint,max_snippets,updated_at)"
       " VALUES('default','ws_personal','deepseek','deepseek-chat','…abcd',6,1)");
  // Values are stored as JSON text, which is why the language has quotes of its own and the number
  // has none.
  set_setting("speed", "3");
  set_setting("watch", "false");
  set_setting("ui_lang", "\"en\"");
  set_setting("params", R"({"chunkChars":800,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  {
    // The source is stored as ok, but an entry here makes it show as scanning with 40 found and 3
    // ignored in place of the stored counts. Scan threads share the map, hence the lock.
    std::lock_guard lk(core->scan_mu);
    core->scan_progress["src-a"] = ScanProgress{40, 3};
  }
  // The job count reaches the reply only together with this time.
  core->restored_at = 123456;
  core->restored_jobs = 4;
  core->paused.store(true);
}

TEST_F(SeededSnapshotTest, GoldenReplyOverASeededLibrary) {
  const std::string expected =
      R"({"copySummary":{"failed":1,"pending":1,"saved":1,"total":3},"engine":{"progress":0,"sizeMB":1536,"st)"
      R"(atus":"not_installed"},"fileSummary":{"cloud":0,"failed":1,"keyword":1,"legacy":1,"needsOcr":0,"offl)"
      R"(ine":1,"queued":1,"retrying":1,"semantic":1,"total":6},"firstRun":false,"lang":"en","langPref":"en",)"
      R"("llm":{"keyHint":"…abcd","keyLost":true,"keySet":true,"maxSnippets":6,"model":"deepseek-chat","model)"
      R"(s":[],"provider":"deepseek","test":"untested"},"logs":[],"online":true,"params":{"chunkChars":800,"e)"
      R"(mbedModel":"BGE-M3","ocrLang":"zh_en","workers":3},"paused":true,"perf":null,"real":true,"recentFile)"
      R"(s":[{"ext":"txt","id":"f6","modifiedAt":6000,"name":"far","needsOcr":false,"pages":0,"path":"/lib/sr)"
      R"(c-b/far.txt","retries":0,"sizeKB":2,"sourceId":"src-b","state":"offline"},{"ext":"docx","id":"f5","m)"
      R"(odifiedAt":5000,"name":"plan","needsOcr":false,"pages":0,"path":"/lib/src-a/plan.DOCX","retries":0,")"
      R"(sizeKB":1,"sourceId":"src-a","state":"semantic"},{"ext":"doc","hasNewFormat":true,"id":"f4","modifie)"
      R"(dAt":4000,"name":"Plan","needsOcr":false,"pages":0,"path":"/lib/src-a/Plan.doc","retries":0,"sizeKB")"
      R"(:4,"sourceId":"src-a","state":"legacy"},{"errCode":"E_PARSE","error":"文件太大","errorArgs":{"mb":"5"},")"
      R"(errorKey":"err.parse.tooLarge","ext":"gz","id":"f3","modifiedAt":3000,"name":"a.tar","needsOcr":fals)"
      R"(e,"pages":0,"path":"/lib/src-a/a.tar.gz","retries":0,"sizeKB":2,"sourceId":"src-a","state":"failed"})"
      R"(,{"ext":"pdf","id":"f2","modifiedAt":2000,"name":".pdf","needsOcr":false,"pages":0,"path":"/lib/src-)"
      R"(a/.pdf","retries":2,"sizeKB":1,"sourceId":"src-a","state":"queued"},{"ext":"pdf","id":"f1","modified)"
      R"(At":1000,"name":"Report","needsOcr":false,"pages":0,"path":"/lib/src-a/Report.PDF","retries":0,"size)"
      R"(KB":0,"sourceId":"src-a","state":"keyword"}],"restoredAt":123456,"restoredJobs":4,"rules":{"docs":tr)"
      R"(ue,"images":true,"office":true,"skipDev":true,"skipHidden":true,"skipLarge":true,"skipSystem":true},)"
      R"("smart":[],"sources":[{"cloudBody":false,"discovered":40,"fileSummary":{"cloud":0,"failed":1,"keywor)"
      R"(d":1,"legacy":1,"needsOcr":0,"offline":0,"queued":1,"retrying":1,"semantic":1,"total":5},"id":"src-a)"
      R"(","ignored":3,"label":"我的笔记","labelKey":"msg.source.notes","path":"/lib/src-a","removable":false,"st)"
      R"(atus":"scanning","total":40,"workspaceId":"ws_personal"},{"cloudBody":false,"discovered":7,"fileSumm)"
      R"(ary":{"cloud":0,"failed":0,"keyword":0,"legacy":0,"needsOcr":0,"offline":1,"queued":0,"retrying":0,")"
      R"(semantic":0,"total":1},"id":"src-b","ignored":2,"label":"Archive","path":"/lib/src-b","removable":fa)"
      R"(lse,"status":"offline","total":7,"workspaceId":"ws_personal"}],"speed":3,"storages":[{"freeGB":12.5,)"
      R"("id":"loc-local","isDefault":false,"kind":"local","label":"L-loc-local","savedCopies":1,"status":"ok)"
      R"(","target":"/lib/collection","workspaceId":"ws_personal"},{"freeGB":12.5,"id":"loc-usb","isDefault":)"
      R"(false,"kind":"removable","label":"L-loc-usb","note":"升级后需要确认设备。在“添加存储位置”中重新选择这个文件夹。确认前不会自动续存。","note)"
      R"(Key":"msg.storage.needConfirm","savedCopies":0,"status":"offline","target":"/media/usb/Keep","worksp)"
      R"(aceId":"ws_personal"}],"synonyms":{"groups":[],"on":true},"tasks":[{"cancelled":0,"done":2,"failed":)"
      R"(0,"id":"mail_b_summary:complete","kind":"mail_favorite","note":"在邮件收藏任务区查看每封邮件的进度、取消或重试。","status":")"
      R"(done","title":"邮件收藏","total":2},{"cancelled":0,"done":0,"failed":1,"id":"mail_b_summary:partial_fail)"
      R"(ed","kind":"mail_favorite","note":"在邮件收藏任务区查看每封邮件的进度、取消或重试。","status":"failed","title":"邮件收藏","total)"
      R"(":1}],"user":{"id":"local_user","name":"本机用户"},"watch":false})";
  std::string got = text("snapshot.get");
  // The change mark numbers the library's states across the process: present, its figure left out.
  static const std::regex change_mark(R"re("libraryChange":[0-9]+,)re");
  // Checked before it is cut out, since the comparison below would not notice a missing mark. The
  // pattern takes the comma as well, so what remains is still valid JSON.
  EXPECT_TRUE(std::regex_search(got, change_mark)) << got;
  EXPECT_EQ(std::regex_replace(got, change_mark, ""), expected);
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

TEST_F(SnapshotTest, FirstRunNeedsBothNoSourceAndNoFinishedFirstRun) {
  // Only a stored true ends the first run: false and the string "yes" count as unfinished. One
  // source is enough to end it whatever the setting says.
  struct Case {
    const char* first_run_done;  // stored JSON, or nullptr
    bool with_source;
    bool first_run;
  } cases[] = {
      {nullptr, false, true}, {"false", false, true}, {"\"yes\"", false, true},
      {"true", false, false}, {nullptr, true, false}, {"false", true, false},
  };
  for (const auto& c : cases) {
    // Both tables are emptied for each case, so neither a setting nor a source carries over.
    exec(db(), "DELETE FROM setting");
    exec(db(), "DELETE FROM source");
    if (c.first_run_done) set_setting("first_run_done", c.first_run_done);
    if (c.with_source) add_source("s", "Docs", "/lib/docs");
    EXPECT_EQ(built().first_run, c.first_run) << (c.first_run_done ? c.first_run_done : "unset") << " " << c.with_source;
  }
}

// What a build reads of the library alone is kept between builds while the
// library is unchanged: a change made on the program's own connection, and
// one committed through another connection, each shows in the very next build.
TEST_F(SnapshotTest, EachChangeToTheLibraryShowsInTheNextSnapshot) {
  // The real readers of tasks and smart folders are put in, so that rows written below reach the
  // snapshot.
  parts.build_task_list = build_task_list;
  parts.list_smart_folders = [](Db& db) -> Answer<std::vector<Json>> {
    auto r = list_smart_folders(db);
    // A database error is turned into the error type that the snapshot's parts return.
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
    return std::move(*r);
  };
  add_source("s0", "Docs", "/lib/docs");
  // Both files have the time 5, older than any file written below, and serve as the targets of the
  // copies c1 and c2.
  add_file("f1", "s0", "a.txt", "txt", 1, 5);
  add_file("f2", "s0", "b.txt", "txt", 1, 5);
  add_location("l0", "local", (dir.path() / "copies").string(), "ok", 1);
  // A second connection to the same library file. What it commits does not pass through the
  // program's own connection, so the build has to notice it all the same.
  auto other = open_library_db(dir.db_path());
  ASSERT_TRUE(other.has_value());
  const auto n_of = [](size_t n) { return std::to_string(n); };
  // Each case writes a change numbered n, reads one value out of the snapshot and says what that
  // value must be. A part kept too long between builds would show the value from before the write.
  struct Case {
    const char* part;
    std::function<void(Db&, int)> write;
    std::function<std::string(const GuiSnapshot&)> seen;
    std::function<std::string(int)> want;  // after the n-th write
  } cases[] = {
      {"sources",
       [](Db& db, int n) {
         // The creation time rises with n, so the new source is the last in the list.
         exec(db, "INSERT INTO source(id,workspace_id,label,path,removable,status,discovered,ignored,created_by,"
                  "created_at) VALUES(?1,'ws_personal',?2,?3,0,'ok',0,0,'local_user',?4)",
              {"s" + std::to_string(n), "L" + std::to_string(n), "/lib/" + std::to_string(n), int64_t{10 + n}});
       },
       [](const GuiSnapshot& s) { return s.sources.back().label.text; },
       [](int n) { return "L" + std::to_string(n); }},
      {"file counts and recent files",
       [](Db& db, int n) {
         // The time 100 + n is newer than the two seeded files and the row before it, so the new
         // file leads the recent list. After the second write the text is "2 r2": two failed
         // files, r2 first.
         exec(db, "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,"
                  "updated_at) VALUES(?1,'ws_personal','s0',?2,?3,'txt',1,?4,'failed',0,1,1)",
              {"r" + std::to_string(n), "/lib/docs/r" + std::to_string(n) + ".txt", "r" + std::to_string(n) + ".txt",
               int64_t{100 + n}});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.file_summary.failed) + " " + s.recent_files.front().id; },
       [](int n) { return std::to_string(n) + " r" + std::to_string(n); }},
      {"storage locations",
       [](Db& db, int n) {
         // One location was there from the start, so the n-th write makes n + 1.
         exec(db, "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at)"
                  " VALUES(?1,'ws_personal','local','L',?2,0,'ok',?3)",
              {"l" + std::to_string(n), "/copies/" + std::to_string(n), int64_t{10 + n}});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.storages.size()); },
       [](int n) { return std::to_string(n + 1); }},
      {"copies",
       [](Db& db, int n) {
         exec(db, "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status,progress,saved_at)"
                  " VALUES(?1,'ws_personal',?2,'l0','saved',0,1)",
              {"c" + std::to_string(n), "f" + std::to_string(n)});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.copy_summary.saved); },
       [](int n) { return std::to_string(n); }},
      {"settings",
       [](Db& db, int n) {
         // The values 2 and 3 replace each other in one row, so this tests an overwritten value
         // and not an added row.
         exec(db, "INSERT OR REPLACE INTO setting(workspace_id,key,value) VALUES('ws_personal',?1,?2)",
              {kSettingSpeed, std::to_string(n + 1)});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.speed); },
       [](int n) { return std::to_string(n + 1); }},
      {"the model's profile",
       [](Db& db, int n) {
         // The same profile row is replaced, and only its model name differs between the writes.
         exec(db, "INSERT OR REPLACE INTO llm_profile(id,workspace_id,provider,model,updated_at) "
                  "VALUES('default','ws_personal','deepseek',?1,1)",
              {"m" + std::to_string(n)});
       },
       [](const GuiSnapshot& s) { return s.llm.model; },
       [](int n) { return "m" + std::to_string(n); }},
      {"smart folders",
       [](Db& db, int n) {
         exec(db, "INSERT INTO smart_folder(id,workspace_id,name,rule,created_by,created_at,updated_at) "
                  "VALUES(?1,'ws_personal','n','{}','local_user',1,1)",
              {"sf" + std::to_string(n)});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.smart.size()); },
       [](int n) { return std::to_string(n); }},
      {"tasks",
       [](Db& db, int n) {
         const std::string id = "b" + std::to_string(n);
         exec(db, "INSERT INTO batch(id,workspace_id,kind,title,created_at) VALUES(?1,'ws_personal','parse','t',?2)",
              {id, int64_t{n}});
         // Each batch gets one queued job, and each such batch is expected as one task.
         exec(db, "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) "
                  "VALUES(?1,'ws_personal',?2,'parse','queued',1,1)",
              {id + "-j", id});
       },
       [&n_of](const GuiSnapshot& s) { return n_of(s.tasks.size()); },
       [](int n) { return std::to_string(n); }},
      // Shown only by the file list, never in the state itself: the change
      // mark alone tells the page to ask for the list again.
      {"a copy's progress",
       [](Db& db, int n) { exec(db, "UPDATE file_copy SET progress=?1 WHERE id='c1'", {int64_t{10 * n}}); },
       [](const GuiSnapshot&) { return std::string(); }, [](int) { return std::string(); }},
  };
  // Taken before the first write, so that the first change already has a mark to differ from.
  std::optional<uint64_t> change = built().library_change;
  ASSERT_TRUE(change.has_value());
  for (const auto& c : cases) {
    // The first write goes through the program's connection, the second through the other, so each
    // part is tested both ways.
    for (int n : {1, 2}) {
      if (n == 1) {
        // Holds the library's lock for the write only; it must be free again before built() reads
        // the library.
        LockedDb own = db();
        c.write(own, n);
      } else {
        c.write(*other, n);
      }
      const GuiSnapshot s = built();
      const char* where = n == 1 ? ", on the program's connection" : ", through another";
      EXPECT_EQ(c.seen(s), c.want(n)) << c.part << where;
      // The mark must move with every write, also where the value shown stays the same. It is
      // compared with the mark of the previous round, not with the very first.
      EXPECT_NE(s.library_change, change) << c.part << where;
      change = s.library_change;
      // Built again unchanged, it shows the same, under the same change mark.
      const GuiSnapshot again = built();
      EXPECT_EQ(c.seen(again), c.want(n)) << c.part;
      EXPECT_EQ(again.library_change, change) << c.part;
    }
  }
}

TEST_F(SnapshotTest, ScanProgressShowsWhileTheScanRunsThenTheStoredCounts) {
  add_source("s", "Docs", "/lib/docs", "ok");
  {
    std::lock_guard lk(core->scan_mu);
    // 5000000000 is above the largest 32-bit value, 4294967295, which is shown instead. Plain
    // truncation would give the believable but wrong 705032704.
    core->scan_progress["s"] = ScanProgress{5000000000ull, 9};  // beyond u32: clamped
  }
  // The stored status is still "ok"; the entry in scan_progress alone makes the source show as
  // scanning.
  SourceItem during = built().sources.at(0);
  EXPECT_EQ(during.status, "scanning");
  EXPECT_EQ(during.discovered, UINT32_MAX);
  // While a scan runs no final number is known, so the total follows the count found so far.
  EXPECT_EQ(during.total, during.discovered);
  EXPECT_EQ(during.ignored, 9u);
  {
    std::lock_guard lk(core->scan_mu);
    // With the entry gone the stored values show again: 7 found and 2 ignored, as add_source wrote
    // them.
    core->scan_progress.clear();
  }
  SourceItem after = built().sources.at(0);
  EXPECT_EQ(after.status, "ok");
  EXPECT_EQ(after.discovered, 7u);
  EXPECT_EQ(after.total, 7u);
  EXPECT_EQ(after.ignored, 2u);
}

TEST_F(SnapshotTest, RecentFilesAreTheNineNewestWithTiesByLargerIdFirst) {
  add_source("s", "Docs", "/lib/docs");
  // The files f2 to f9 get the times 102 to 109, while f0 and f1 both get 5. Ten files for nine
  // places leave the tie to decide the last place.
  for (int i = 0; i < 10; ++i) add_file("f" + std::to_string(i), "s", "n" + std::to_string(i) + ".txt", "txt", 1, i < 2 ? 5 : 100 + i);
  std::vector<std::string> ids;
  for (const auto& f : built().recent_files) ids.push_back(f.id);
  // f0 and f1 share the oldest time; the larger id of the two is the ninth.
  EXPECT_EQ(ids, (std::vector<std::string>{"f9", "f8", "f7", "f6", "f5", "f4", "f3", "f2", "f1"}));
}

TEST_F(SnapshotTest, RemovableLocationsAreCheckedAgainstTheirDevice) {
  // Only the parent folder "usb" is made. The folder "gone" stays absent and stands for a drive
  // that is not plugged in.
  std::filesystem::create_directories(dir.path() / "usb");
  const std::string target = (dir.path() / "usb" / "Keep").string();
  const std::string absent = (dir.path() / "gone" / "Keep").string();
  // The device check concerns removable locations stored as ok. A stored error and a local
  // location keep their status and note, even with no identity at hand. An absent drive shows
  // offline but keeps its stored note, since nothing says that the device was changed.
  struct Case {
    const char* name;
    std::string kind, target, status;
    std::optional<std::string> stored_identity, device_identity;
    std::string shown_status;
    std::optional<std::string> note_key;
    std::optional<std::string> note_text;
  } cases[] = {
      {"never confirmed", "removable", target, "ok", std::nullopt, "uuid:a", "offline", "msg.storage.needConfirm", std::nullopt},
      {"same device", "removable", target, "ok", "uuid:a", "uuid:a", "ok", std::nullopt, "stored"},
      {"another device", "removable", target, "ok", "uuid:a", "uuid:b", "offline", "msg.storage.deviceChanged", std::nullopt},
      {"drive absent", "removable", absent, "ok", "uuid:a", std::nullopt, "offline", std::nullopt, "stored"},
      {"stored as failing", "removable", target, "error", std::nullopt, std::nullopt, "error", std::nullopt, "stored"},
      {"local location", "local", absent, "ok", std::nullopt, std::nullopt, "ok", std::nullopt, "stored"},
  };
  for (const auto& c : cases) {
    // Locations, settings and the fake devices are all cleared, since each case uses the same id.
    exec(db(), "DELETE FROM storage_location");
    exec(db(), "DELETE FROM setting");
    identities.clear();
    add_location("loc", c.kind, c.target, c.status, 1, std::string("stored"));
    // The identity confirmed earlier is a setting named after the location's id, stored as a JSON
    // string.
    if (c.stored_identity) set_setting("removable.identity.loc", "\"" + *c.stored_identity + "\"");
    // What the fake device answers for this path now; with no entry there is no identity to
    // compare.
    if (c.device_identity) identities[c.target] = *c.device_identity;
    StorageItem s = built().storages.at(0);
    EXPECT_EQ(s.status, c.shown_status) << c.name;
    ASSERT_TRUE(s.note.has_value()) << c.name;
    EXPECT_EQ(s.note->key, c.note_key) << c.name;
    // Cases with a note key leave the text unchecked; the others must show the stored note word
    // for word.
    if (c.note_text) {
      EXPECT_EQ(s.note->text, *c.note_text) << c.name;
    }
    // Free space is shown whatever the status, offline included.
    EXPECT_EQ(s.free_gb, 12.5) << c.name;
  }
}

TEST_F(SnapshotTest, EveryLookAtASourcesDriveFindsTheLibraryFree) {
  // A source's label may resolve its folder and its cloud test reads its
  // mount: either may wait on a drive that does not answer, so neither may
  // hold the library lock meanwhile.
  add_source("s1", "文档", "/lib/docs");
  add_source("s2", "我的笔记", "/lib/notes", "ok", 2);
  std::map<std::string, int> looks, under_lock;
  // Called from inside the replaced label and cloud functions, at the moment the real ones might
  // be waiting for a drive. It counts the look and notes whether the library was locked just then.
  auto look = [&](const std::string& what) {
    ++looks[what];
    bool free = false;
    // The attempt is made from another thread, because a thread that already holds the lock could
    // not test it properly itself. It does not wait, so a held lock is reported and not turned
    // into a deadlock. The lock is a temporary and is given back at once.
    std::thread([&] { free = LibraryLock(*core, std::try_to_lock).owns(); }).join();
    if (!free) ++under_lock[what];
  };
  // The original function is kept and copied into the replacement, so labels still come out as
  // before; the check of the notes key relies on that.
  const auto label = parts.source_label;
  parts.source_label = [&, label](const std::string& l, const std::string& path, bool removable) {
    look("label");
    return label(l, path, removable);
  };
  svc.is_cloud_drive_path = [&](const std::string&) {
    look("cloud");
    return false;
  };
  const GuiSnapshot s = built();
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[1].label.key, std::optional<std::string>("msg.source.notes"));
  for (const char* what : {"label", "cloud"}) {
    // Two sources with one look each. This also proves that the functions ran, without which a
    // count of 0 under the lock would mean nothing.
    EXPECT_EQ(looks[what], 2) << what;
    EXPECT_EQ(under_lock[what], 0) << what;
  }
}

// A snapshot looks at no drive and starts no thread: it reads what the
// drives last answered the availability monitor's looks. A question not yet
// answered leaves the item as the library has it and is answered at the
// monitor's next turn; a drive's answer that moves is read by the next build.
TEST_F(SnapshotTest, TheSnapshotReadsTheDrivesLastAnswersAndLooksAtNone) {
  std::filesystem::create_directories(dir.path() / "usb");
  const std::string target = (dir.path() / "usb" / "Keep").string();
  add_source("s1", "文档", "/lib/docs");
  add_location("loc", "removable", target, "ok", 1, std::string("stored"));
  // Equals the identity the fake device gives below, so the location counts as confirmed until the
  // device is swapped.
  set_setting("removable.identity.loc", "\"uuid:a\"");
  identities[target] = "uuid:a";
  // Atomic because a look may be made from another thread than the test's.
  std::atomic<int> looks{0};
  svc.free_disk_gb = [&](const std::string&) {
    ++looks;
    return 12.5;
  };
  // Kept so that the counting version can pass on the fixture's answer.
  const auto identity = svc.device_identity;
  svc.device_identity = [&, identity](const std::string& p) {
    ++looks;
    return identity(p);
  };
  svc.is_cloud_drive_path = [&](const std::string&) {
    ++looks;
    return true;
  };
  parts.source_label = [&](const std::string&, const std::string&, bool) -> std::optional<LocalizedText> {
    ++looks;
    return new_keyed_text("msg.source.docs", "文档");
  };
  auto threads_now = [] {
    // On Linux this directory has one entry for each thread of the process, so its size is the
    // number of threads.
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };

  const auto threads_before = threads_now();
  // Built directly and not through built(), whose results in the other tests already contain the
  // drives' answers.
  auto first = build_gui_snapshot(*core, svc, parts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(looks.load(), 0) << "the snapshot looked at a drive";
  EXPECT_EQ(threads_now(), threads_before);
  EXPECT_FALSE(first->storages.at(0).free_gb.has_value()) << "not answered yet: unknown, never 0";
  // The identity has not been answered yet, so the stored status stands; an open question does not
  // put the location offline.
  EXPECT_EQ(first->storages.at(0).status, "ok");
  EXPECT_FALSE(first->sources.at(0).label.key.has_value());
  // The build has left its questions behind for the monitor, although it asked no drive itself.
  EXPECT_TRUE(core->drive_answers.wanted());

  // The monitor's turn answers every question once.
  EXPECT_TRUE(core->drive_answers.refresh());
  EXPECT_FALSE(core->drive_answers.wanted());
  EXPECT_EQ(looks.load(), 5);
  // Reset after the monitor's turn, so that the count covers only the three builds that follow.
  looks = 0;
  for (int i = 0; i < 3; ++i) {
    auto s = build_gui_snapshot(*core, svc, parts);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->storages.at(0).free_gb, 12.5);
    EXPECT_EQ(s->storages.at(0).status, "ok");
    EXPECT_EQ(s->sources.at(0).label.key, std::optional<std::string>("msg.source.docs"));
    EXPECT_EQ(s->sources.at(0).cloud, std::optional<std::string>("gdrive"));
  }
  EXPECT_EQ(looks.load(), 0) << "the snapshot looked at a drive";
  // The return value tells whether an answer changed, not whether a look was made.
  EXPECT_FALSE(core->drive_answers.refresh()) << "nothing moved";

  // Another device where the confirmed one was: offline from the next turn on.
  identities[target] = "uuid:b";
  // Every question had its answer already, but a turn asks again, and that is how the swapped
  // device is found.
  EXPECT_TRUE(core->drive_answers.refresh());
  // The refresh has just made looks of its own; they must not be counted against the build.
  looks = 0;
  auto moved = build_gui_snapshot(*core, svc, parts);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->storages.at(0).status, "offline");
  // The stored note gives way to the message about a changed device.
  EXPECT_EQ(moved->storages.at(0).note->key, std::optional<std::string>("msg.storage.deviceChanged"));
  EXPECT_EQ(looks.load(), 0);
}

// The first snapshot before any drive has answered: a default label's key
// that the stored label and the path tell alone is there, what only a drive
// can tell is unknown (free space, whether the kit is there), never a value
// made up; the answers then fill them in.
TEST_F(SnapshotTest, TheFirstSnapshotCarriesWhatNeedsNoDriveAndMarksTheRestUnknown) {
  // The documents folder is found from the user's environment, so the test needs a home directory.
  const auto docs = known_folder_path(KnownFolderId::Documents);
  ASSERT_TRUE(docs.has_value()) << "HOME is not set";
  // The slash at the end must not keep the path from being recognised as the documents folder.
  add_source("s1", "文档", docs->string() + "/", "ok", 1);
  // Has the default label of the downloads folder but lies elsewhere. The label alone is not
  // enough here, so no key may be given before a drive has answered.
  add_source("s2", "下载", "/elsewhere/下载", "ok", 2);
  add_source("s3", "我的笔记", "/lib/notes", "ok", 3);
  add_location("loc", "local", "/mnt/keep", "ok", 1);
  int label_looks = 0;
  // Counts the calls and passes them on to the real function. The count must stay 0 for the first
  // build, which shows that the keys there came without it.
  parts.source_label = [&](const std::string& l, const std::string& p, bool r) {
    ++label_looks;
    return default_source_label(l, p, r);
  };
  // While this count is 0 the kit's state is unknown, even though the function below would already
  // say true.
  std::atomic<uint64_t> kit_answers{0};
  parts.offline_kit_answers = [&] { return kit_answers.load(); };
  parts.offline_kit_available = [] { return true; };

  auto first = build_gui_snapshot(*core, svc, parts);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(label_looks, 0);
  EXPECT_EQ(first->sources.at(0).label.key, std::optional<std::string>("msg.source.docs"));
  EXPECT_FALSE(first->sources.at(1).label.key.has_value()) << "not the Downloads folder";
  EXPECT_EQ(first->sources.at(2).label.key, std::optional<std::string>("msg.source.notes"));
  const Json json = gui_snapshot_json(*first);
  // The field is written as null and not as 0, so the page can tell an unknown amount from a full
  // disk.
  EXPECT_EQ(json_write(*(*json.find("storages")->as_array())[0].find("freeGB")), "null");
  EXPECT_EQ(json_write(*json.find("engine")->find("offlineKit")), "null");

  // From one answer on, the value of offline_kit_available counts and the reply changes from null
  // to true.
  kit_answers = 1;
  ASSERT_TRUE(core->drive_answers.refresh());
  auto answered = build_gui_snapshot(*core, svc, parts);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->sources.at(0).label.key, std::optional<std::string>("msg.source.docs"));
  EXPECT_EQ(answered->storages.at(0).free_gb, std::optional<double>(12.5));
  EXPECT_EQ(answered->engine.offline_kit, std::optional<bool>(true));
  EXPECT_EQ(json_write(*gui_snapshot_json(*answered).find("engine")->find("offlineKit")), "true");
}

// A source or location removed is forgotten by the monitor's next turn: its
// drive is looked at no more, while the others' questions are still asked.
TEST_F(SnapshotTest, TheDrivesOfRemovedSourcesAndLocationsAreAskedAboutNoMore) {
  add_source("s1", "文档", "/lib/docs");
  add_source("s2", "旧盘", "/lib/gone", "ok", 2);
  add_location("keep", "local", "/mnt/keep", "ok", 1);
  add_location("old", "local", "/mnt/old", "ok", 2);
  // Both fakes count into this one map, so a second kind of question about the same path would
  // show as 2.
  std::map<std::string, int> asked;  // looks by the path they were about
  svc.free_disk_gb = [&](const std::string& target) {
    ++asked[target];
    return 3.0;
  };
  svc.is_cloud_drive_path = [&](const std::string& path) {
    ++asked[path];
    return false;
  };
  (void)built();
  // Drops the looks counted so far, so that the map holds those of a single turn.
  asked.clear();
  answer_drive_questions(*core);
  // Each source is asked once about its path and each location once about its target.
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/lib/docs", 1}, {"/lib/gone", 1}, {"/mnt/keep", 1}, {"/mnt/old", 1}}));

  // Rows are removed by setting deleted_at; they stay in their tables.
  exec(db(), "UPDATE source SET deleted_at=9 WHERE id='s2'");
  exec(db(), "UPDATE storage_location SET deleted_at=9 WHERE id='old'");
  asked.clear();
  // No snapshot is built since the removal, so this turn itself has to find out that the two are
  // gone, and it must do so before it looks.
  answer_drive_questions(*core);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/lib/docs", 1}, {"/mnt/keep", 1}}));
  asked.clear();
  answer_drive_questions(*core);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"/lib/docs", 1}, {"/mnt/keep", 1}})) << "a forgotten question came back";
  // What is left still reaches the page.
  EXPECT_EQ(built().storages.at(0).free_gb, 3.0);
}

TEST_F(SnapshotTest, TheCredentialStoreIsAskedOnlyForAStoredKeyHint) {
  // With no hint the profile has no key, and the store is not read. With a hint it is read once,
  // and the key counts as lost only if the store does not have it.
  struct Case {
    const char* hint;  // nullptr: no key stored for the profile
    bool key_in_store;
    bool key_lost;
    int reads;
  } cases[] = {{nullptr, false, false, 0}, {"…abcd", false, true, 1}, {"…abcd", true, false, 1}};
  for (const auto& c : cases) {
    // Profile and stored key are set up anew, so each case starts without the key of the one
    // before.
    exec(db(), "DELETE FROM llm_profile");
    exec(db(),
         "INSERT INTO llm_profile(id,workspace_id,provider,model,key_hint,max_snippets,updated_at)"
         " VALUES('default','ws_personal','openai','',?1,5,1)",
         {c.hint ? DbValue(c.hint) : DbValue(nullptr)});
    (void)creds->remove(kCredentialService, "llm:openai");
    if (c.key_in_store) {
      ASSERT_TRUE(creds->write(kCredentialService, "llm:openai", "sk-secret").has_value());
    }
    // Reset just before the build, so that only the build's own reads are counted.
    credential_reads = 0;
    LlmSettings l = built().llm;
    EXPECT_EQ(l.key_set, c.hint != nullptr);
    EXPECT_EQ(l.key_lost, c.key_lost);
    EXPECT_EQ(credential_reads, c.reads);
  }
}

TEST_F(SnapshotTest, LlmTestStateIsCopiedIn) {
  {
    // The scope ends before built(), which needs this state as well and could not get past a lock
    // still held here.
    std::lock_guard lk(core->llm_test_mu);
    LlmTestState& t = core->llm_test;
    t.status = "ok";
    t.message = "连接成功，可用模型 2 个";
    t.models = {"a", "b"};
  }
  LlmSettings l = built().llm;
  EXPECT_EQ(l.test, "ok");
  EXPECT_EQ(l.test_msg, "连接成功，可用模型 2 个");
  EXPECT_EQ(l.models, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SnapshotTest, ADatabaseFailureFailsTheWholeSnapshot) {
  add_source("s", "Docs", "/lib/docs");
  // One missing table is enough: the reply is an error that names it, not a snapshot with an empty
  // list of locations.
  exec(db(), "DROP TABLE storage_location");
  auto r = call("snapshot.get");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_DB");
  EXPECT_NE(r.error().msg.find("storage_location"), std::string::npos) << r.error().msg;
  // The connection lock was released on the way out.
  EXPECT_TRUE(LibraryLock(*core, std::try_to_lock).owns());
}

TEST_F(SnapshotTest, TheBroadcastersBuildEndsAtTheStopWhileALongWriteHoldsTheLibrary) {
  // The outer optional stays empty if the build gives no result at all, which keeps that apart
  // from a build that returned an error.
  std::optional<Answer<GuiSnapshot>> got;
  {
    // Held by the test's thread until the broadcaster has ended, so the build has no chance to
    // read the library first.
    LibraryLock held(*core);  // a scan's comparison, rolled back only later
    std::thread broadcaster([&] { got = build_gui_snapshot_until_stop(*core, svc, parts); });
    // The stop may come before the build starts to wait or during the wait; it has to end in both
    // cases. If it did not, the join below would hang.
    core->stop.store(true);
    broadcaster.join();  // ends though the write still holds the library
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().code, "E_STOPPING");
  // An English page shows English words.
  EXPECT_EQ(api_error_text_en(got->error()), "The app is closing");
  // With the library free the build reads it, stop or not.
  EXPECT_TRUE(build_gui_snapshot_until_stop(*core, svc, parts).has_value());
}

TEST_F(SnapshotTest, APageCommandWaitingForTheLibraryEndsAtTheStopWithTheStopError) {
  // The commands as the page calls them, through the dispatcher on a pool
  // thread: the snapshot, and a command that reads a setting.
  svc.build_snapshot = [this](CoreState& c) { return snapshot_reply(c, svc, parts); };
  using namespace std::chrono_literals;
  // The two commands get to the library in different ways, one through the snapshot's builder and
  // one by reading a setting, and both must follow the same rule.
  for (const char* cmd : {"snapshot.get", "ai.get"}) {
    SCOPED_TRACE(cmd);
    // The round before leaves the flag set, and with it the command would be ended where it should
    // wait.
    core->stop.store(false);
    // While the program runs, the command waits for the write and then reads.
    {
      // Declared outside the block with the lock, so that the lock is released first and the
      // command can finish.
      std::future<CommandReply> page;
      {
        LibraryLock held(*core);
        page = std::async(std::launch::async, [this, cmd] { return call(cmd); });
      }
      ASSERT_EQ(page.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(page.get().has_value());
    }
    // At the stop it ends though the write still holds the library.
    std::future<CommandReply> page;
    {
      LibraryLock held(*core);  // a scan's comparison, rolled back only later
      // The future is declared before the lock and so outlives it. Its destructor waits for the
      // command, so if the assertion below fails and returns, the lock is already free and the
      // test does not hang.
      page = std::async(std::launch::async, [this, cmd] { return call(cmd); });
      core->stop.store(true);
      ASSERT_EQ(page.wait_for(60s), std::future_status::ready);  // a safety net only
    }
    CommandReply r = page.get();
    ASSERT_FALSE(r.has_value());
    // The page gets an error of its own for the stop, not a database error.
    EXPECT_EQ(r.error().code, "E_STOPPING");
    EXPECT_EQ(api_error_text_en(r.error()), "The app is closing");
    // With the library free at the stop, the command reads it as before.
    EXPECT_TRUE(call(cmd).has_value());
  }
}

TEST_F(SnapshotTest, WithoutAKeywordIndexSynonymsShowOnAndEmpty) {
  // A core may be without a keyword index; the build must then use defaults and not follow a null
  // pointer.
  core->keyword_index.reset();
  Synonyms s = built().synonyms;
  EXPECT_TRUE(s.on);
  EXPECT_TRUE(s.groups.empty());
}

TEST_F(SnapshotTest, SynonymsAreReadWhileAKeywordIndexWriteHoldsItsLock) {
  auto added = search::add_synonym_group(*core->keyword_index, kWorkspaceId, search::kUserScene, {"合同", "协议"});
  ASSERT_TRUE(added.has_value());
  // Switched off so that the result differs from the default, which is on. A build that gave up on
  // the index would show itself by that.
  ASSERT_TRUE(search::set_synonyms_enabled(*core->keyword_index, kWorkspaceId, false).has_value());
  // Wrapped in an optional so that the lock can be given back before the end of the test.
  std::optional<std::unique_lock<std::mutex>> writing(std::in_place, core->keyword_index->lock());
  // Runs on another thread, since this one holds the index's lock and has to time the answer.
  auto read = std::async(std::launch::async, [&] { return built(); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the assertion. If that failed and returned with the lock still held, the
  // destructor of the future would wait for a build that waits for this very lock.
  writing.reset();
  ASSERT_TRUE(answered) << "waited for the keyword index";
  const Synonyms s = read.get().synonyms;
  EXPECT_FALSE(s.on);
  EXPECT_TRUE(std::any_of(s.groups.begin(), s.groups.end(), [&](const SynonymGroup& g) {
    // The words come back in another order than they were added in, and the comparison uses the
    // order in which they are read.
    return g.id == added->id && g.words == std::vector<std::string>{"协议", "合同"};
  }));
}

// The snapshot keeps the synonym list it read; every kind of synonym write,
// and the built-in groups the first indexed document brings, still shows in
// the very next snapshot.
TEST_F(SnapshotTest, EachSynonymWriteShowsInTheNextSnapshot) {
  search::SearchIndex& index = *core->keyword_index;
  auto has_group = [](const Synonyms& s, const std::string& id) {
    return std::any_of(s.groups.begin(), s.groups.end(), [&](const SynonymGroup& g) { return g.id == id; });
  };
  auto builtins = [](const Synonyms& s) {
    return std::count_if(s.groups.begin(), s.groups.end(), [](const SynonymGroup& g) { return g.builtin; });
  };
  // Proves that the groups counted next come from the indexed document.
  ASSERT_EQ(builtins(built().synonyms), 0) << "a new library has no configuration yet";
  ASSERT_TRUE(search::index_document(index, {"ws_personal", "f1", "a.txt", {{"合同正文", 1}}}).has_value());
  const Synonyms first = built().synonyms;
  // Kept as the number to which the reset below must return.
  const auto shipped = builtins(first);
  // Stops the test here if there are none, because a group is taken from the front of the list
  // further down.
  ASSERT_GT(shipped, 0) << "the first document installs the built-in groups";

  // From here on every write is followed by a new build, so a list kept from the build before
  // would fail the very next check.
  auto added = search::add_synonym_group(index, kWorkspaceId, search::kUserScene, {"合同", "协议"});
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(has_group(built().synonyms, added->id));
  ASSERT_TRUE(search::set_synonyms_enabled(index, kWorkspaceId, false).has_value());
  EXPECT_FALSE(built().synonyms.on);
  // The list was read before the user's group was added, so its first entry is not that group.
  ASSERT_TRUE(search::delete_synonym_group(index, kWorkspaceId, first.groups.front().id).has_value());
  EXPECT_FALSE(has_group(built().synonyms, first.groups.front().id));
  ASSERT_TRUE(search::reset_builtin_synonyms(index, kWorkspaceId).has_value());
  const Synonyms last = built().synonyms;
  // The reset brings back the deleted group and leaves the user's own group and the switched-off
  // state alone.
  EXPECT_EQ(builtins(last), shipped);
  EXPECT_TRUE(has_group(last, added->id));
  EXPECT_FALSE(last.on);
}

TEST_F(SnapshotTest, LogsAndTheStartRepairFactsAreCopied) {
  // Set before the entry is logged, since the language is picked when the entry is written; the
  // English text is therefore the one copied.
  core->english.store(true);
  log_activity(*core, "warn", "core", "E_X", bilingual_text("中文", "English"));
  // The count of 3 is set without a time and must not appear. The seeded library above has both
  // and shows both.
  core->restored_at.reset();
  core->restored_jobs = 3;
  core->db_recovered = "已修复";
  GuiSnapshot s = built();
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].msg, "English");
  EXPECT_EQ(s.logs[0].code, "E_X");
  // The job count goes with the restore time only.
  EXPECT_FALSE(s.restored_jobs.has_value());
  EXPECT_EQ(s.db_recovered, "已修复");
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// The summary as one query over the live files of the library or of one
// source, written apart from the grouped count the snapshot uses so that the
// two can be held against each other.
DbResult<FileStateCounts> summary_by_query(Db& db, std::optional<std::string_view> source_id) {
  // A file counts as offline when its source is, whatever its own state. Retrying is counted
  // besides queued, not in place of it. A sum over no rows is NULL, so COALESCE makes it 0. The
  // join leaves out files without a source row, but files of a deleted source still count.
  static constexpr std::string_view kBase =
      "SELECT COUNT(*),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='keyword' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='semantic' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='needs_ocr' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='failed' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN s.status<>'offline' AND f.state='queued' AND f.retries>0 THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='offline' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='cloud' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='legacy' THEN 1 ELSE 0 END),0),\n"
      "COALESCE(SUM(CASE WHEN (CASE WHEN s.status='offline' THEN 'offline' ELSE f.state END)='queued' THEN 1 ELSE 0 END),0)\n"
      "FROM file f JOIN source s ON s.id=f.source_id\n"
      "WHERE f.workspace_id=?1 AND f.deleted_at IS NULL";
  // Filled by position: the order of the columns in the query must match the order of the fields,
  // starting with the total and ending with queued.
  auto map = [](DbRow& r) {
    return FileStateCounts{r.i64(0), r.i64(1), r.i64(2), r.i64(3), r.i64(4),
                           r.i64(5), r.i64(6), r.i64(7), r.i64(8), r.i64(9)};
  };
  DbResult<std::optional<FileStateCounts>> r;
  if (source_id) {
    // The second parameter appears in the text only when a source is given, so the number of
    // values matches in both branches.
    r = db_query_row(db, std::string(kBase) + " AND f.source_id=?2", {"ws_personal", *source_id}, map);
  } else {
    r = db_query_row(db, kBase, {"ws_personal"}, map);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  // A query of aggregates without GROUP BY gives one row even for an empty table, so this only
  // guards the access below.
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

TEST_F(SnapshotTest, SummariesEqualTheLibrarysOwnCountsForEverySource) {
  // The four kinds of source used below are a normal one, an offline one, a deleted one and an id
  // that has no row at all.
  add_source("ok", "A", "/a", "ok", 1);
  add_source("off", "B", "/b", "offline", 2);
  add_source("del", "C", "/c", "ok", 3);
  exec(db(), "UPDATE source SET deleted_at=9 WHERE id='del'");
  // No counter matches "parsing", so such files add to the total alone; "offline" is here also as
  // a file's own state within a source that is present.
  const char* states[] = {"keyword", "semantic", "needs_ocr", "failed", "queued", "cloud", "legacy", "parsing", "offline"};
  int n = 0;
  for (const char* src : {"ok", "off", "del", "missing"}) {
    for (const char* st : states) {
      // Every state gets a file with retries and one without, though only queued files may count
      // as retrying.
      for (int retries : {0, 2}) {
        std::string id = "f" + std::to_string(n++);
        // The counter has already moved on, so file fK has the time K + 1, and f4, f9, f14 and so
        // on start as deleted. That makes 72 files, 18 for each source id: f0 to f17 belong to
        // "ok" and f18 to f35 to "off".
        add_file(id, src, id + ".txt", "txt", 1, n, st, retries, n % 5 == 0 ? std::optional<int64_t>(1) : std::nullopt);
      }
    }
  }
  // Also filled by position; the order follows the fields of FileSummary, and the counts are
  // narrowed to 32 bits.
  auto as_summary = [](const FileStateCounts& c) {
    return FileSummary{static_cast<uint32_t>(c.total),     static_cast<uint32_t>(c.keyword),
                       static_cast<uint32_t>(c.semantic),  static_cast<uint32_t>(c.needs_ocr),
                       static_cast<uint32_t>(c.failed),    static_cast<uint32_t>(c.retrying),
                       static_cast<uint32_t>(c.offline),   static_cast<uint32_t>(c.cloud),
                       static_cast<uint32_t>(c.legacy),    static_cast<uint32_t>(c.queued)};
  };
  // Builds a new snapshot and holds it against the plain query, first for the whole library and
  // then for each source shown.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    GuiSnapshot s = built();
    auto all = summary_by_query(db(), std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(s.file_summary, as_summary(*all));
    // The deleted source and the id without a row are not listed. Files of the deleted one still
    // belong to the library's total: 15 + 14 + 15 = 44 at the start.
    ASSERT_EQ(s.sources.size(), 2u);
    for (const auto& src : s.sources) {
      auto own = summary_by_query(db(), src.id);
      ASSERT_TRUE(own.has_value());
      EXPECT_EQ(src.file_summary, as_summary(*own)) << src.id;
    }
  };
  check("as written");
  // The summaries follow every kind of change to the files.
  const char* changes[] = {
      "UPDATE file SET state='failed' WHERE id IN ('f0','f1','f20')",
      "UPDATE file SET retries=retries+1 WHERE id IN ('f4','f5')",
      "UPDATE file SET retries=0 WHERE id='f7'",
      "UPDATE file SET source_id='off' WHERE id IN ('f2','f3')",
      "UPDATE file SET deleted_at=3 WHERE id IN ('f6','f8')",
      "UPDATE file SET deleted_at=NULL WHERE deleted_at IS NOT NULL AND source_id='ok'",
      "DELETE FROM file WHERE id IN ('f9','f11')",
      "UPDATE source SET status='offline' WHERE id='ok'",
  };
  for (const char* change : changes) {
    exec(db(), change);
    // Compared after each single change, so a count that was not brought up to date is reported
    // with the statement that caused it.
    check(change);
  }
}

}  // namespace
}  // namespace qv::testing
