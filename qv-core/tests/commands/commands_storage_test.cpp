// Storage-location commands against a real library and real folders.
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/core/settings.h"

namespace qv::testing {
namespace {

// Every test starts with one local location that is not the default and a device identity it can
// change midway. The helpers write rows straight into the tables, so a test can set up states
// without running the commands that lead to them.
class StorageCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The lambda reads the member when it is called, so assigning identity swaps the device for
    // the next command. It ignores the path, so every folder seems to lie on the same device.
    svc.device_identity = [this](const std::string&) { return identity; };
    // The row starts with is_default 0, so a later 1 shows that a removal moved the default here.
    exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at) "
               "VALUES('local','ws_personal','local','本机','/lib',0,'ok',1)");
  }
  // The id is bound as the target too, so a test that needs a certain target path passes that path
  // as the id. The label is fixed, and the removal notice quotes it.
  void add_location(const char* id, const char* kind, int is_default) {
    exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at) "
               "VALUES(?1,'ws_personal',?2,'U 盘 E',?1,?3,'ok',1)",
         {id, kind, is_default});
  }
  // The id doubles as the file id, so each copy belongs to a file of its own.
  void add_copy(const char* id, const char* loc, const char* status) {
    exec(db(), "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES(?1,'ws_personal',?1,?2,?3)",
         {id, loc, status});
  }
  // An empty value plays a device that gives no identity.
  std::optional<std::string> identity = "linux:uuid:AAAA";
};

// One folder goes through the whole sequence, and each step relies on the rows and the setting the
// step before it left, so the order matters.
TEST_F(StorageCommands, AddingARemovableFolderBindsItToItsDevice) {
  std::string folder = (dir.path() / "usb").string();
  std::string args = "{\"path\":\"" + folder + "\"}";
  // The folder does not exist yet, and that is reported before any question about its device.
  EXPECT_EQ(text("storage.add_removable", args),
            R"(ERR {"code":"E_NOT_FOUND","key":"err.core.locationUnavailable","msg":"这个位置打不开，U 盘是不是拔掉了？"})");
  std::filesystem::create_directory(folder);
  identity.reset();
  // The folder now exists but its device has no identity. Without one there would be nothing to
  // compare on a later visit, so the command refuses.
  EXPECT_EQ(call("storage.add_removable", args).error().code, "E_DEVICE_ID");
  identity = "linux:uuid:AAAA";

  auto id = call("storage.add_removable", args);
  ASSERT_TRUE(id.has_value()) << id.error().msg;
  std::string loc = *id->as_string();
  // The target is a subfolder of the chosen folder, not the folder itself.
  EXPECT_EQ(scalar_text(db(), "SELECT target FROM storage_location WHERE id=?1", {loc}), folder + "/览匣");
  // The identity is kept as a setting keyed by the location id, not in the location's row.
  EXPECT_EQ(setting_get_string(db(), "removable.identity." + loc), "linux:uuid:AAAA");
  // The label argument is itself a message with its own key, text and args, so the path appears at
  // two levels.
  EXPECT_EQ(notice_text(0), "{\"kind\":\"ok\",\"text\":\"已添加存储位置：移动硬盘 / 文件夹 " + folder +
                                "\",\"key\":\"msg.storage.added\",\"args\":{\"label\":{\"args\":{\"path\":\"" + folder +
                                "\"},\"key\":\"msg.storage.labelDrive\",\"text\":\"移动硬盘 / 文件夹 " + folder + "\"}}}");

  // Again on the same device: the same location.
  EXPECT_EQ(text("storage.add_removable", args), "\"" + loc + "\"");
  EXPECT_EQ(notices.back().key.value_or(""), "msg.storage.exists");
  // Another device behind the same folder is refused.
  identity = "linux:uuid:BBBB";
  // The stored identity still ends in AAAA and the device now answers BBBB, so the folder alone is
  // not enough to match.
  EXPECT_EQ(call("storage.add_removable", args).error().key.value_or(""), "err.core.deviceMismatch");
  // A lost identity is written again from the device now present.
  exec(db(), "DELETE FROM setting WHERE key=?1", {"removable.identity." + loc});
  // With the setting gone there is nothing to contradict BBBB, so the call that was just refused
  // succeeds and keeps the same id.
  EXPECT_EQ(text("storage.add_removable", args), "\"" + loc + "\"");
  EXPECT_EQ(notices.back().key.value_or(""), "msg.storage.confirmed");
  EXPECT_EQ(setting_get_string(db(), "removable.identity." + loc), "linux:uuid:BBBB");
  // Six calls named this folder, three of them refused, and together they left a single row.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM storage_location WHERE kind='removable'"), 1);
}

TEST_F(StorageCommands, ConnectDisconnectAndDefault) {
  add_location("usb", "removable", 0);
  add_location("gd", "gdrive", 0);
  EXPECT_EQ(text("storage.disconnect", R"({"id":"usb"})"), "null");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM storage_location WHERE id='usb'"), "not_connected");
  EXPECT_EQ(text("storage.connect", R"({"id":"usb"})"), "null");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM storage_location WHERE id='usb'"), "ok");
  // A cloud location answers null like a removable one, but its status stays ok and only a notice
  // tells the user that nothing was switched.
  EXPECT_EQ(text("storage.disconnect", R"({"id":"gd"})"), "null");
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM storage_location WHERE id='gd'"), "ok");
  EXPECT_EQ(notice_text(0),
            R"({"kind":"info","text":"云盘放在 2.0 版：V1.0 只有本机硬盘和 U 盘","key":"msg.storage.cloudLater"})");
  // An unknown id is an error here, not a silent update of zero rows.
  EXPECT_EQ(call("storage.connect", R"({"id":"nope"})").error().code, "E_DB");
  EXPECT_EQ(text("storage.set_default", R"({"id":"usb","on":true})"), "null");
  EXPECT_EQ(scalar_int(db(), "SELECT is_default FROM storage_location WHERE id='usb'"), 1);
}

TEST_F(StorageCommands, RemovingTheLastDefaultMovesItToThisComputer) {
  add_location("usb", "removable", 1);
  for (const char* id : {"c1", "c2", "c3"}) add_copy(id, "usb", "saved");
  add_copy("c4", "usb", "failed");
  // Only j1 is still queued, so the removal counts one cancelled job; j2 is done and is not
  // counted.
  exec(db(), "INSERT INTO job(id,workspace_id,batch,kind,location_id,status,created_at,updated_at) VALUES"
             "('j1','ws_personal','b','copy','usb','queued',1,1),('j2','ws_personal','b','copy','usb','done',1,1)");
  // Four copies exist, but c4 failed, so saved is 3. The removed location held the only default,
  // hence defaultMoved.
  EXPECT_EQ(text("storage.remove", R"({"id":"usb"})"), R"({"cancelled":1,"defaultMoved":true,"saved":3})");
  EXPECT_EQ(scalar_int(db(), "SELECT is_default FROM storage_location WHERE id='local'"), 1);
  // Rows of saved copies outlive the location, since their files are still on the drive; the
  // failed one is dropped.
  EXPECT_EQ(column_texts(db(), "SELECT id FROM file_copy ORDER BY id"), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(notice_text(0),
            R"({"kind":"ok","text":"已移除「U 盘 E」。只删了登记，已经存进去的 3 个文件还在原处","key":"msg.storage.removed","args":{"count":"3","label":"U 盘 E"}})");
  // The switch turns the log text to English, while the msg of the error further down stays
  // Chinese.
  core->english = true;
  add_location("usb2", "removable", 0);
  add_copy("d1", "usb2", "saved");
  // usb2 was not the default and had no jobs, so both other results are zero and false.
  EXPECT_EQ(text("storage.remove", R"({"id":"usb2"})"), R"({"cancelled":0,"defaultMoved":false,"saved":1})");
  EXPECT_EQ(logs().back().msg,
            "Storage location removed (registration only): 1 copy saved, 0 queued tasks cancelled, default changed back "
            "to this PC: false");
  EXPECT_EQ(text("storage.remove", R"({"id":"usb2"})"),
            R"(ERR {"code":"E_NOT_FOUND","key":"err.core.storageGone","msg":"这个存储位置已经不在了，可能已经移除过"})");
}

TEST_F(StorageCommands, RefusedRemovalsChangeNothing) {
  add_location("usb", "removable", 1);
  // One copy in the uploading state is enough to block the removal.
  add_copy("c1", "usb", "uploading");
  add_copy("c2", "usb", "failed");
  EXPECT_EQ(text("storage.remove", R"({"id":"usb"})"),
            R"(ERR {"code":"E_STORAGE_BUSY","key":"err.core.storageBusy","msg":"正在往这个位置保存文件，等保存完再移除"})");
  EXPECT_EQ(text("storage.remove", R"({"id":"local"})"),
            R"(ERR {"code":"E_STORAGE_LOCAL","key":"err.core.storageLocal","msg":"本机资料库不能移除，它是兜底的保存位置"})");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM storage_location WHERE deleted_at IS NULL"), 2);
  // A removal that went through would have dropped the failed c2, so a count of 2 shows the
  // refusal came without side effects.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file_copy"), 2);
  // A transaction left open by a refusal would take in whatever the next command writes on this
  // connection.
  EXPECT_FALSE(db()->in_transaction());
  EXPECT_TRUE(notices.empty());
}

TEST_F(StorageCommands, DetectListsOnlyDrivesWithoutALocation) {
  // The id serves as the target, which lies one level below the drive root /media/usb1.
  add_location("/media/usb1/览匣", "removable", 0);
  // /media/usb10 begins with the text /media/usb1 but is another drive. A plain prefix comparison
  // would hide it along with the one already registered.
  svc.list_removable_drives = [] { return std::vector<std::string>{"/media/usb1", "/media/usb10", "/media/usb2"}; };
  svc.free_disk_gb = [](const std::string& root) { return root == "/media/usb2" ? 12.5 : 1.0; };
  EXPECT_EQ(text("storage.detect"),
            R"([{"freeGB":1.0,"path":"/media/usb10"},{"freeGB":12.5,"path":"/media/usb2"}])");
  svc.list_removable_drives = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(text("storage.detect"), "[]");
}

}  // namespace
}  // namespace qv::testing
