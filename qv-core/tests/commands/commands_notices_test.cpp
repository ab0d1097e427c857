// Commands that hand their work on and report it with a notice; the engine,
// diagnostics and maintenance commands.
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/core/settings.h"
#include "qv-core/platform/platform_drives.h"

namespace qv::testing {
namespace {

// Puts stubs in place of the services that do the real work, so that what is checked is the
// command layer's own part: the reply, the notice and the log entry. A command uses the service
// set at the time of the call, so replacing one halfway through a test changes the next command.
// Notices pile up in the fixture in the order sent; a test either clears them before a call or
// counts on through the indexes. Settings and jobs still go to a real library, and rows left by
// one call affect the next.
class NoticeCommands : public CommandsTest {};

TEST_F(NoticeCommands, AddFolderReportsEachOutcome) {
  std::vector<Candidate> asked;
  bool already = false;
  // True means newly added and false means it was there already, the same sense as the command's
  // reply.
  svc.add_source = [&](CoreState&, const Candidate& c) -> Answer<bool> {
    asked.push_back(c);
    return !already;
  };
  svc.is_cloud_drive_path = [](const std::string& p) { return p.starts_with("/gd"); };
  // A mount table that lists a data drive and not "/", as in a container.
  write_text(dir.path() / "mounts", "/dev/sdz1 /media/data ext4 rw 0 0\n");
  DriveRoots drives;
  drives.mounts = dir.path() / "mounts";
  // The lambda keeps its own copy of the drive roots and reads the mount table written above, so
  // the result does not depend on what the test machine has mounted. The qv:: prefix names the
  // free function and not the service member of the same name.
  svc.is_volume_root = [drives](const std::string& p) { return qv::is_volume_root(p, drives); };
  // The label is the last part of the path: "/media/data/" gives "data" in spite of the slash at
  // its end, and "/" has no such part and stands for itself. "/" counts as a whole drive although
  // the table does not list it, while "/media/data/docs" lies below a mount and is a plain add.
  struct Case {
    const char* args;
    bool already;
    const char* notice;
  } cases[] = {
      {R"({"path":"/home/u/报告"})", false,
       R"({"kind":"ok","text":"已添加「报告」，开始扫描","key":"msg.folder.added","args":{"label":"报告"}})"},
      {R"({"path":"/home/u/报告"})", true,
       R"({"kind":"info","text":"「报告」已经在资料库里了","key":"msg.folder.alreadyIn","args":{"label":"报告"}})"},
      {R"({"path":"/gd/共享"})", false,
       R"({"kind":"info","text":"已添加「共享」。这是 Google Drive 的文件夹：为了不把云端文件全部下载到电脑，览匣默认只记文件名。想按内容搜，可以在这个文件夹上打开“也读正文”","key":"msg.folder.addedGdOne","args":{"label":"共享"}})"},
      {R"({"path":"/"})", false,
       R"({"kind":"ok","text":"已添加「/」，开始扫描。这是整个磁盘：已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。","key":"msg.folder.addedWholeOne","args":{"label":"/","skip":{"key":"msg.folder.skipSystem","text":"已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。"}}})"},
      {R"({"path":"/media/data/"})", false,
       R"({"kind":"ok","text":"已添加「data」，开始扫描。这是整个磁盘：已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。","key":"msg.folder.addedWholeOne","args":{"label":"data","skip":{"key":"msg.folder.skipSystem","text":"已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。"}}})"},
      {R"({"path":"/media/data/docs"})", false,
       R"({"kind":"ok","text":"已添加「docs」，开始扫描","key":"msg.folder.added","args":{"label":"docs"}})"},
  };
  for (const auto& c : cases) {
    already = c.already;
    // Without the clearing, the first notice would still be that of the first case.
    notices.clear();
    // A folder already in the library is answered with false, not with an error.
    EXPECT_EQ(text("fs.add_folder", c.args), c.already ? "false" : "true") << c.args;
    EXPECT_EQ(notice_text(0), c.notice) << c.args;
  }
  EXPECT_EQ(asked[0].label, "报告");
  EXPECT_EQ(asked[0].path, "/home/u/报告");
  // With system folders not skipped, a whole drive is a plain add.
  Rules rules;
  // The rule is read from the library when the folder is added, so it has to be stored before the
  // call. The notice for a whole drive speaks of skipped system folders, which would be untrue
  // here.
  rules.skip_system = false;
  ASSERT_TRUE(setting_put_rules(db(), "rules", rules).has_value());
  notices.clear();
  already = false;
  EXPECT_EQ(text("fs.add_folder", R"({"path":"/"})"), "true");
  EXPECT_EQ(notices.at(0).key.value_or(""), "msg.folder.added");
}

TEST_F(NoticeCommands, AddSourcesGoesOnPastAFailedCandidate) {
  // The label picks the outcome: "坏" fails, "旧" is already there, and the other two are added.
  svc.add_source = [](CoreState&, const Candidate& c) -> Answer<bool> {
    if (c.label == "坏") return std::unexpected(api_error("E_NOT_FOUND", "err.core.folderGone", "文件夹不在了"));
    return c.label != "旧";
  };
  svc.is_cloud_drive_path = [](const std::string& p) { return p.starts_with("/gd"); };
  auto cand = [](const char* label, const char* path) {
    return std::string("{\"id\":\"\",\"label\":\"") + label + "\",\"path\":\"" + path +
           "\",\"removable\":false,\"estimate\":0,\"recommended\":true}";
  };
  // One rule is switched off, so that reading it back below shows that the rules sent with the
  // candidates were stored.
  std::string args = "{\"rules\":{\"docs\":true,\"office\":false,\"images\":true,\"skipHidden\":true,\"skipDev\":true,"
                     "\"skipLarge\":true,\"skipSystem\":true},\"candidates\":[" +
                     cand("坏", "/x") + "," + cand("旧", "/old") + "," + cand("云", "/gd/a") + "," + cand("文档", "/d") + "]}";
  // The count covers the newly added folders "云" and "文档", not the failed one or the one already
  // there.
  EXPECT_EQ(text("index.add_sources", args), "2");
  // Four candidates give three notices: one for the failure, one for the known folder, and one
  // shared by the two that were added.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notice_text(0), R"({"kind":"warn","text":"文件夹不在了","key":"err.core.folderGone"})");
  EXPECT_EQ(notice_text(1),
            R"({"kind":"info","text":"旧 已经在资料库里了","key":"msg.folder.alreadyInPlain","args":{"label":"旧"}})");
  EXPECT_EQ(notices[2].kind, "info");
  EXPECT_EQ(notices[2].key.value_or(""), "msg.folder.addedMany");
  // The shared notice names the cloud folder in a nested message of its own; "文档" is not in that
  // list's first place.
  EXPECT_EQ(json_write(notices[2].args.find("gd")->find("args")->find("names")->as_array()->at(0)), "\"云\"");
  // With no whole drive among the folders, the argument is still sent, as an empty string.
  EXPECT_EQ(json_write(*notices[2].args.find("whole")), "\"\"");
  EXPECT_FALSE(setting_get_rules(db(), "rules")->office);
  // The first run is not marked as done after a call in which a candidate failed. The empty list
  // below adds nothing, sends no notice and does mark it.
  EXPECT_EQ(setting_get_bool(db(), "first_run_done"), std::nullopt);

  notices.clear();
  EXPECT_EQ(text("index.add_sources", R"({"candidates":[]})"), "0");
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(setting_get_bool(db(), "first_run_done"), true);

  // A malformed list is refused, but the rules given with it are kept.
  auto bad = call("index.add_sources", R"({"rules":{"docs":false,"office":false,"images":false,"skipHidden":true,)"
                                       R"("skipDev":true,"skipLarge":true,"skipSystem":true},"candidates":[5]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "E_BAD_REQUEST");
  // This rule was on after the first call, so finding it off shows that the rules are saved before
  // the candidates are read.
  EXPECT_FALSE(setting_get_rules(db(), "rules")->docs);
}

TEST_F(NoticeCommands, PassOnCommandsSendTheirNoticeOnlyAfterSuccess) {
  svc.rebuild_index = [](CoreState&) -> Answer<uint64_t> { return 12; };
  // The two numbers show whether a source id arrived. The case with "sourceId":5 answers 2, so an
  // id that is not a string counts as none given.
  svc.retry_failed_files = [](CoreState&, const std::optional<std::string>& s) -> Answer<uint64_t> {
    return s ? 1 : 2;
  };
  // The one failing service in the table: its error is the reply, and the notice must be missing.
  svc.resume_task = [](CoreState&, const std::string&) -> Answer<uint64_t> {
    return std::unexpected(api_error("E_NOT_FOUND", "err.core.taskGone", "任务不在了"));
  };
  svc.cancel_task = [](CoreState&, const std::string& id) -> Answer<TaskCancelResult> {
    // The numbers are cancelled, running and kept. A running item changes the notice, which then
    // says that this item will be finished first.
    return TaskCancelResult{4, id == "busy" ? 1u : 0u, 2};
  };
  std::vector<std::string> copy_args;
  // The reply counts copies and the notice counts files and places: 3 files to 2 places are 6
  // copies.
  svc.enqueue_copies = [&](CoreState&, const std::vector<std::string>& f, const std::vector<std::string>& l)
      -> Answer<uint64_t> { return f.size() * l.size(); };
  // A note without an id is a new one, and this decides between the "saved" and the "updated"
  // notice.
  svc.save_note = [](CoreState&, const std::string& id, const std::string& title,
                     const std::string&) -> Answer<SavedNoteFile> {
    return SavedNoteFile{"/n/" + title + ".md", title + ".md", title, id.empty()};
  };
  // The path returned here does not reach the page: the reply is null, and the notice names just
  // the folder.
  svc.delete_note = [](CoreState&, const std::string&) -> Answer<std::string> {
    return std::string("/data/notes/已删除/a.md");
  };
  struct Case {
    const char* cmd;
    const char* args;
    const char* reply;
    const char* notice;
  } cases[] = {
      {"index.rebuild", "{}", "12",
       R"({"kind":"info","text":"开始重建索引：12 个文件","key":"msg.index.rebuild","args":{"count":"12"}})"},
      {"index.retry_failed", R"({"sourceId":"s"})", "1",
       R"({"kind":"info","text":"重新处理 1 个失败的文件","key":"msg.task.retryFailed","args":{"count":"1"}})"},
      {"index.retry_failed", R"({"sourceId":5})", "2",
       R"({"kind":"info","text":"重新处理 2 个失败的文件","key":"msg.task.retryFailed","args":{"count":"2"}})"},
      {"tasks.resume", R"({"id":"t"})", R"(ERR {"code":"E_NOT_FOUND","key":"err.core.taskGone","msg":"任务不在了"})",
       "<none>"},
      {"tasks.cancel", R"({"id":"busy"})", R"({"cancelled":4,"kept":2,"running":1})",
       R"({"kind":"info","text":"已取消 4 项还没做的；正在做的这一项做完就停；做完的 2 项保留","key":"msg.task.cancelRunning","args":{"count":"4","kept":"2"}})"},
      {"tasks.cancel", R"({"id":"t"})", R"({"cancelled":4,"kept":2,"running":0})",
       R"({"kind":"info","text":"已取消 4 项还没做的；做完的 2 项保留","key":"msg.task.cancel","args":{"count":"4","kept":"2"}})"},
      {"files.save_copies", R"({"fileIds":["a","b","c"],"locationIds":["x","y"]})", "6",
       R"({"kind":"info","text":"开始保存 3 个文件到 2 个位置","key":"msg.storage.copyStart","args":{"count":"3","places":{"args":{"count":"2"},"key":"msg.storage.places","text":"2 个位置"}}})"},
      {"note.save", R"({"title":"周报"})", R"({"created":true,"name":"周报.md","path":"/n/周报.md","title":"周报"})",
       R"({"kind":"ok","text":"已记下「周报」，几秒后就能搜到","key":"msg.note.saved","args":{"title":"周报"}})"},
      {"note.save", R"({"id":"n1","title":"周报"})", R"({"created":false,"name":"周报.md","path":"/n/周报.md","title":"周报"})",
       R"({"kind":"ok","text":"已保存修改「周报」","key":"msg.note.updated","args":{"title":"周报"}})"},
      {"note.delete", R"({"id":"n1"})", "null",
       R"({"kind":"ok","text":"笔记已删除（放进了“已删除”文件夹，需要时可以找回）","key":"msg.note.deleted","args":{"folder":"已删除"}})"},
      {"index.rescan", "{}", "null", R"({"kind":"info","text":"开始重新扫描所有文件夹","key":"msg.index.rescanAll"})"},
  };
  for (const auto& c : cases) {
    notices.clear();
    EXPECT_EQ(text(c.cmd, c.args), c.reply) << c.cmd;
    EXPECT_EQ(notice_text(0), c.notice) << c.cmd;
  }
}

TEST_F(NoticeCommands, EngineInstallQueuesOnceAndSaysSo) {
  svc.engine_download_size_mb = [](CoreState&) { return uint32_t{850}; };
  EXPECT_EQ(text("engine.install"), "null");
  EXPECT_EQ(notice_text(0),
            R"({"kind":"info","text":"开始下载 AI 引擎（约 850 MB），可以在任务中心看进度；断网或关掉软件，下次会接着下载","key":"msg.engine.installNet","args":{"mb":"850"}})");
  // The job from the first call is still queued, so the second one adds none and says that the
  // installation is under way.
  EXPECT_EQ(text("engine.install"), "null");
  EXPECT_EQ(notices.at(1).key.value_or(""), "msg.engine.installing");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='engine_install'"), 1);

  // While a job is waiting, a further install would be answered with "installing". Removing it
  // lets the next call choose its source afresh.
  exec(db(), "DELETE FROM job");
  svc.find_offline_kits = [] { return std::vector<std::string>{"/media/usb/离线组件"}; };
  ASSERT_TRUE(call("engine.install").has_value());
  EXPECT_EQ(notices.at(2).key.value_or(""), "msg.engine.installUsb");
  EXPECT_EQ(json_write(notices.at(2).args), R"({"mb":"850","path":"/media/usb/离线组件"})");
  // The kit beside the program is not a USB drive.
  exec(db(), "DELETE FROM job");
  // Both kits are found and the first in the list is used, as the path in the notice shows.
  svc.find_offline_kits = [] { return std::vector<std::string>{"/opt/app/engine-kit", "/media/usb/离线组件"}; };
  ASSERT_TRUE(call("engine.install").has_value());
  EXPECT_EQ(notice_text(3),
            R"({"kind":"info","text":"用程序自带的离线组件（/opt/app/engine-kit）安装 AI 引擎（约 850 MB），不用联网；可以在任务中心看进度","key":"msg.engine.installKit","args":{"mb":"850","path":"/opt/app/engine-kit"}})");
  // Nothing to install from: the answer says so and no installation is queued.
  exec(db(), "DELETE FROM job");
  // The kits are still found by the stub above, yet this refusal wins, and it comes before a job
  // or a notice is made.
  svc.engine_kit_missing = [](CoreState&) -> std::optional<ApiError> {
    return api_error("E_OFFLINE_MISSING", "err.ai.kitNotFound", "没找到离线组件", Json::object({{"dir", Json("/x")}}));
  };
  auto refused = call("engine.install");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key, "err.ai.kitNotFound");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='engine_install'"), 0);
  // Four notices from the calls before, and none for the refusal.
  EXPECT_EQ(notices.size(), 4u);
  svc.engine_kit_missing = [](CoreState&) { return std::optional<ApiError>{}; };
  ASSERT_TRUE(call("engine.install").has_value());
  // With the refusal lifted the same kits serve again. The job queued here is left in place for
  // the two checks that follow.
  EXPECT_EQ(notices.at(4).key.value_or(""), "msg.engine.installKit");

  svc.engine_installed = [](CoreState&) { return true; };
  svc.enqueue_ai_work = [](CoreState&) -> Answer<uint64_t> { return 3; };
  ASSERT_TRUE(call("engine.install").has_value());
  // An installed engine is looked at before the waiting job: the job from the last call is still
  // there, and the answer is nevertheless "already ready".
  EXPECT_EQ(notices.at(5).key.value_or(""), "msg.engine.alreadyReady");
  // A recorded fault means the installed files are not trusted: install again.
  svc.has_engine_fault = [](CoreState&) { return true; };
  ASSERT_TRUE(call("engine.install").has_value());
  // The fault makes the command pass over the installed engine and go on to the queue, where the
  // earlier job still waits. That is why the notice says "installing" and does not announce a new
  // installation.
  EXPECT_EQ(notices.at(6).key.value_or(""), "msg.engine.installing");
}

TEST_F(NoticeCommands, DiagnosticsRepairAndAutostart) {
  // The log lines below are compared as text, so the interface language has to be fixed first.
  ASSERT_TRUE(call("settings.set_lang", R"({"lang":"zh-CN"})").has_value());
  svc.repair_vcredist = [](const std::string&, bool) -> std::expected<RepairResult, std::string> {
    return RepairResult{false, false, 1638, "已有更新的版本"};
  };
  // A repair that ran and did not succeed is still a normal reply, with ok set to false; the log
  // entry and the notice carry the warning.
  EXPECT_EQ(text("env.fix", R"({"id":"vc"})"), R"({"code":1638,"msg":"已有更新的版本","ok":false,"reboot":false})");
  EXPECT_EQ(logs().back().level, "warn");
  EXPECT_EQ(logs().back().msg, "修复结果（代码 1638）：已有更新的版本");
  EXPECT_EQ(notice_text(0), R"({"kind":"warn","text":"已有更新的版本"})");
  // With an English interface the log still carries the Chinese description of the code.
  ASSERT_TRUE(call("settings.set_lang", R"({"lang":"en"})").has_value());
  // The two languages get different words, so the log entry shows which one was asked for.
  svc.describe_vcredist_exit = [](int64_t code, bool english) {
    return RepairResult{false, false, code, english ? "newer version present" : "已装了更新的版本"};
  };
  ASSERT_TRUE(call("env.fix", R"({"id":"vc"})").has_value());
  EXPECT_EQ(logs().back().msg, "Repair result (code 1638): 已装了更新的版本");
  ASSERT_TRUE(call("settings.set_lang", R"({"lang":"zh-CN"})").has_value());
  svc.repair_vcredist = [](const std::string&, bool) -> std::expected<RepairResult, std::string> {
    return std::unexpected(std::string("下载失败"));
  };
  // A repair that gave no result at all is an error. The service's text becomes the message
  // unchanged, and no id is needed to get here.
  EXPECT_EQ(text("env.fix"), R"(ERR {"code":"E_ENV_FIX","msg":"下载失败"})");

  // The path is put into the expected JSON as it is, which holds as long as the scratch folder's
  // name has nothing to escape.
  EXPECT_EQ(text("diag.open_dir"), "{\"path\":\"" + dir.path().string() + "\"}");
  svc.check_library_db = [](const std::filesystem::path&) -> std::expected<DbCheckResult, LocalizedText> {
    // The text has no message key, and the reason reaches the reply's args as a plain string.
    return std::unexpected(LocalizedText{"第 3 页坏了", std::nullopt, Json::object()});
  };
  EXPECT_EQ(text("diag.check"),
            R"(ERR {"args":{"reason":"第 3 页坏了"},"code":"E_DB_CHECK","key":"err.core.databaseCheckFailed","msg":"数据库检查失败：第 3 页坏了"})");

  // A request without "on" switches autostart off.
  EXPECT_EQ(text("autostart.set"),
            R"({"blocked":false,"blocker":"","command":"","on":false,"supported":true,"wanted":false})");
  // The brackets hold the start command, which is empty when autostart is off.
  EXPECT_EQ(logs().back().msg, "开机自动启动：关闭（）");
  svc.set_autostart = [](const std::filesystem::path&, bool) -> std::expected<AutostartState, std::string> {
    return std::unexpected(std::string("read-only config"));
  };
  EXPECT_EQ(text("autostart.set", R"({"on":true})"), R"(ERR {"code":"E_AUTOSTART","msg":"read-only config"})");
  // Not being able to warm the engine is answered with a state word and not with an error.
  EXPECT_EQ(text("engine.warm"), R"("not_installed")");
  core->ai_on = false;
  // The engine is still not installed, so this answer shows that the AI switch is looked at first.
  EXPECT_EQ(text("engine.warm"), R"("ai_off")");
}

}  // namespace
}  // namespace qv::testing
