// The snapshot parts the file commands share: the finished file item, the
// newer-format mark, a file's copies and the engine's state.
#include <gtest/gtest.h>

#include "qv-core/core/texts.h"
#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

// Checks the shared snapshot parts by calling each one directly instead of building a whole
// snapshot. Most tests are tables that put inputs beside the expected result. Those on
// SnapshotTest seed rows in the scratch library and set the fixture's fields before the call,
// while the file item and source label tests need no core at all.
TEST(FinishFileItem, CutsTheExtensionAndMarksOffline) {
  // The dot and extension are cut only where the name really ends in them, whatever the case:
  // "Report.PDF" with "pdf" becomes "Report", but "Notes.txt" with "md" stays whole. ".pdf" stays
  // too, since the cut would leave an empty name.
  struct Case {
    std::string name, ext;
    bool offline;
    std::string state, want_name, want_state;
  } cases[] = {
      {"Report.PDF", "pdf", false, "keyword", "Report", "keyword"},
      {".pdf", "pdf", false, "keyword", ".pdf", "keyword"},
      {"archive.tar.gz", "gz", false, "keyword", "archive.tar", "keyword"},
      {"Notes.txt", "md", false, "keyword", "Notes.txt", "keyword"},
      {"报告.docx", "docx", false, "semantic", "报告", "semantic"},
      // The cut position would fall inside the last (three-byte) character.
      {"\xE6\x96\x87", "", false, "queued", "\xE6\x96\x87", "queued"},
      {"a.txt", "txt", true, "semantic", "a", "offline"},
  };
  for (const auto& c : cases) {
    FileItem f;
    f.name = c.name;
    f.ext = c.ext;
    f.state = c.state;
    finish_file_item(f, c.offline);
    // The item was changed in place, so a failure message names the case by its original name.
    EXPECT_EQ(f.name, c.want_name) << c.name;
    EXPECT_EQ(f.state, c.want_state) << c.name;
  }
}

TEST_F(SnapshotTest, NewerFormatMarkLooksForTheSiblingIgnoringCase) {
  add_source("s", "Docs", "/lib/docs");
  // Unlike add_file, this takes the full path, which the lookup depends on. Name and ext are the
  // same fillers in each row, so a match can come only from the path.
  auto file = [&](std::string_view id, std::string_view path, std::optional<int64_t> deleted = std::nullopt) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,deleted_at)"
         " VALUES(?1,'ws_personal','s',?2,'n','x',1,1,'keyword',1,1,?3)",
         {id, path, deleted});
  };
  file("d", "C:\\a\\plan.docx");
  file("x", "/b/Sheet.XLSX");
  file("p", "/c/deck.pptx", 9);  // deleted: does not count
  // A mark needs a live sibling, the state "legacy" and the extension in lower case.
  // "/b/sheet.xls" finds "/b/Sheet.XLSX", while the same Plan.DOC path goes unmarked once its ext
  // is "DOC" or its state is "failed".
  struct Case {
    std::string path, ext, state;
    bool marked;
  } cases[] = {
      {"C:\\a\\Plan.DOC", "doc", "legacy", true},  {"/b/sheet.xls", "xls", "legacy", true},
      {"/c/deck.ppt", "ppt", "legacy", false},     {"C:\\a\\Plan.DOC", "DOC", "legacy", false},
      {"C:\\a\\Plan.DOC", "doc", "failed", false}, {"/z/none.doc", "doc", "legacy", false},
  };
  std::vector<FileItem> items;
  for (const auto& c : cases) {
    FileItem f;
    f.path = c.path;
    f.ext = c.ext;
    f.state = c.state;
    items.push_back(f);
  }
  // Marks are set in place and the order is kept, so items[i] still belongs to cases[i] below.
  ASSERT_TRUE(mark_has_new_format(db(), items).has_value());
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(items[i].has_new_format, cases[i].marked) << cases[i].path << " " << cases[i].ext << " " << cases[i].state;
}

TEST_F(SnapshotTest, CopiesListNewestSavedFirstAndSkipDeletedLocations) {
  // One copy of a file per location.
  for (const char* l : {"l1", "l2", "l3", "l4", "live"}) add_location(l, "local", std::string("/keep/") + l, "ok", 1);
  // Its copy has the latest time, 900, and would head the list if deleted locations were not
  // skipped.
  add_location("gone", "local", "/old", "ok", 2, std::nullopt, 5);
  add_copy("c-b", "f", "l1", "saved", 100);
  // Same time as c-b but inserted after it; the expected list puts c-a first, so a tie does not
  // follow insertion order.
  add_copy("c-a", "f", "l2", "saved", 100);
  add_copy("c-new", "f", "l3", "saved", 300);
  add_copy("c-unsaved", "f", "l4", "uploading");
  add_copy("c-deleted-loc", "f", "gone", "saved", 900);
  // This location is live, so only the file id keeps the copy out.
  add_copy("c-other-file", "g", "live", "saved", 900);
  auto list = list_file_copies(db(), "f");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // Times run 300, 100, 100, and the copy with no saved time comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"c-new", "c-a", "c-b", "c-unsaved"}));
}

TEST_F(SnapshotTest, EngineStateFollowsInstallThenFaultThenFilesThenLastJob) {
  // Writes an engine_install job. created_at is 1 for each, so it cannot tell which attempt came
  // last; updated does differ.
  auto job = [&](std::string_view id, std::string_view status, int64_t updated,
                 std::optional<LocalizedText> error = std::nullopt) {
    StoredMessage m = error ? encode_localized(*error) : StoredMessage{};
    // Without an error the error column is bound as null, not as the empty text of a default
    // StoredMessage.
    exec(db(),
         "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at,error,error_key,error_args)"
         " VALUES(?1,'ws_personal','b','engine_install',?2,1,?3,?4,?5,?6)",
         {id, status, updated, error ? DbValue(m.text) : DbValue(nullptr), m.key, m.args});
  };
  struct Case {
    const char* name;
    // Runs inside the loop, after the reset, so building the table changes nothing.
    std::function<void()> arrange;
    std::string status;
    uint32_t progress;
    std::optional<std::string> error_key;
    std::optional<std::string> stage;
  };
  // Progress is a whole percentage: 1 of 3 gives 33, and a total of 0 gives 0 rather than a
  // division by zero. An empty stage text is reported as no stage.
  std::vector<Case> cases = {
      {"nothing ever ran", [] {}, "not_installed", 0, std::nullopt, std::nullopt},
      {"queued job wins over files and fault",
       [&] {
         job("j", "queued", 1);
         engine_files = true;
         fault = new_keyed_text("err.engine.crashed", "引擎坏了");
       },
       "installing", 0, std::nullopt, std::nullopt},
      {"running record, 1 of 3",
       [&] { install = EngineInstallProgress{"下载模型", "model", 1, 3, true}; }, "installing", 33, std::nullopt,
       "下载模型"},
      {"done beyond a total of 0", [&] { install = EngineInstallProgress{"", "", 3, 0, true}; }, "installing", 0,
       std::nullopt, std::nullopt},
      {"fault wins over files",
       [&] {
         engine_files = true;
         // The files are there, yet the fault makes the status "not_installed" and supplies the
         // error key.
         fault = new_keyed_text("err.engine.crashed", "引擎坏了");
       },
       "not_installed", 0, "err.engine.crashed", std::nullopt},
      {"files present", [&] { engine_files = true; }, "ready", 100, std::nullopt, std::nullopt},
      {"last job failed without a message", [&] { job("j", "failed", 5); }, "not_installed", 0,
       "msg.engine.notFinished", std::nullopt},
      {"last job failed with its message",
       [&] {
         job("old", "failed", 1);
         // The newer failure's own message is expected, not the general one that the older job
         // without a message would give.
         job("j", "failed", 5, new_keyed_text("err.engine.download", "下载失败"));
       },
       "not_installed", 0, "err.engine.download", std::nullopt},
      {"last job cancelled after a failure",
       [&] {
         job("old", "failed", 1);
         // A cancelled job reports no error, and the failure before it is not brought up again.
         job("j", "cancelled", 5);
       },
       "not_installed", 0, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // All cases share one core and library. A queued job left over would keep the later cases at
    // "installing", and a fault left over would hide the files and the last job.
    exec(db(), "DELETE FROM job");
    engine_files = false;
    fault.reset();
    install = EngineInstallProgress{};
    c.arrange();
    auto e = read_engine_status(*core, db(), svc, parts);
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->status, c.status) << c.name;
    EXPECT_EQ(e->progress, c.progress) << c.name;
    EXPECT_EQ(e->size_mb, 1536u) << c.name;
    EXPECT_EQ(e->error ? e->error->key : std::nullopt, c.error_key) << c.name;
    EXPECT_EQ(e->stage, c.stage) << c.name;
  }
}

TEST_F(SnapshotTest, OfflineKitIsShownOnlyWhileNotReady) {
  parts.offline_kit_available = [] { return true; };
  // Cleared first, so that the check after the read sees only what the read itself did.
  core->state_changed.store(false);
  EXPECT_EQ(read_engine_status(*core, db(), svc, parts)->offline_kit, std::optional<bool>(true));
  EXPECT_FALSE(core->state_changed.load()) << "a snapshot asks for no push of its own";
  // The kit is still available; only the engine's becoming ready turns the value to false, and it
  // stays present rather than nullopt.
  engine_files = true;
  EXPECT_EQ(read_engine_status(*core, db(), svc, parts)->offline_kit, std::optional<bool>(false));
}

TEST(DefaultSourceLabel, KeysOnlyTheProgramsOwnLabels) {
  // On a removable source the label is keyed when it is the default wording followed by the
  // source's own path. A label typed by the user, like "My stick", gives nullopt and so stays as
  // written.
  EXPECT_EQ(default_source_label("移动硬盘 /media/usb", "/media/usb", true)->key, "msg.source.removable");
  EXPECT_FALSE(default_source_label("My stick", "/media/usb", true).has_value());
  EXPECT_EQ(default_source_label("览匣邮件", "/x", false)->key, "msg.source.mailFolder");
  EXPECT_EQ(default_source_label("我的笔记", "/x", false)->key, "msg.source.notes");
  // The notes label counts only on a fixed source; with removable set, the same text gets no key.
  EXPECT_FALSE(default_source_label("我的笔记", "/x", true).has_value());
  EXPECT_FALSE(default_source_label("Reports", "/x", false).has_value());
}

}  // namespace
}  // namespace qv::testing
