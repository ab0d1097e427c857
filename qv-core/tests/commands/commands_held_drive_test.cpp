// Commands that look at a folder on a drive other than the data folder's, with
// that drive not answering: each answers as for a folder that cannot be
// reached, and none goes around the drive look to what still lies there.
#include <filesystem>
#include <fstream>

#include "qv-core/platform/platform_candidates.h"
#include "qv-core/sources/sources_ops.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

using HeldDriveCommands = CommandsTest;

TEST_F(HeldDriveCommands, AFolderOnADriveThatDoesNotAnswerIsOneThatCannotBeReached) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own at /dev/shm";
  const std::string folder = (drive.folder() / "store").string();
  const std::string file = folder + "/plans.pdf";
  std::filesystem::create_directories(folder);
  std::ofstream(file) << "x";
  exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
             "VALUES('s','ws_personal','S',?1,'ok','local_user',1)",
       {drive.folder().string()});
  exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,pages,state,created_at,updated_at) "
             "VALUES('f','ws_personal','s',?1,'plans.pdf','pdf',1,9,3,'keyword',1,1)",
       {file});
  svc.classify_drop = classify_drop;
  svc.add_source = add_source;
  svc.count_files_capped = [](const std::string& path, uint64_t cap) -> std::expected<uint64_t, int> {
    return count_files_checked(path, static_cast<uint32_t>(cap));
  };
  ASSERT_TRUE(drive.hold());

  const std::string missing_file =
      R"(ERR {"code":"E_NOT_FOUND","key":"err.core.originalFileMissing","msg":"原文件不在了（U 盘没插，或文件被移走）"})";
  // Said in the person's words: the drive does not answer, never the
  // system's time-out nor an empty folder.
  const std::string not_answering =
      "ERR " + json_write(Json::object(
                   {{"args", Json::object({{"path", Json(folder)}})},
                    {"code", Json("E_IO")},
                    {"key", Json("err.core.driveNotAnswering")},
                    {"msg", Json(folder + " 所在的磁盘没有响应，现在看不了。请检查这个磁盘或网络共享，稍后再试")}}));
  // Adding a folder there is refused too; its drive's first look still under
  // way, the answer says the drive may yet answer, so the page asks again.
  const std::string not_answering_yet =
      "ERR " + json_write(Json::object(
                   {{"args", Json::object({{"mayAnswer", Json(true)}, {"path", Json(folder)}})},
                    {"code", Json("E_IO")},
                    {"key", Json("err.core.driveNotAnswering")},
                    {"msg", Json(folder + " 所在的磁盘没有响应，现在看不了。请检查这个磁盘或网络共享，稍后再试")}}));
  const struct {
    const char* cmd;
    std::string args, reply;
  } cases[] = {
      {"fs.add_folder", json_write(Json::object({{"path", Json(folder)}})), not_answering_yet},
      {"fs.estimate", json_write(Json::object({{"path", Json(folder)}})), not_answering},
      {"storage.add_removable", json_write(Json::object({{"path", Json(folder)}})),
       R"(ERR {"code":"E_NOT_FOUND","key":"err.core.locationUnavailable","msg":"这个位置打不开，U 盘是不是拔掉了？"})"},
      {"files.open", R"({"id":"f","page":2})", missing_file},
      {"files.reveal", R"({"id":"f"})", missing_file},
      {"fs.classify_drop", json_write(Json::object({{"paths", Json(JsonArray{Json(folder), Json(file)})}})),
       json_write(Json::object(
           {{"items", Json(JsonArray{
                          Json::object({{"path", Json(folder)}, {"name", Json("store")}, {"kind", Json("unreachable")}}),
                          Json::object({{"path", Json(file)}, {"name", Json("plans.pdf")}, {"kind", Json("unreachable")}}),
                      })}}))},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.cmd, c.args), c.reply) << c.cmd;
  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM storage_location WHERE kind='removable'"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM source WHERE id<>'s'"), 0);

  // The drive answering again, the same folder is one.
  drive.release();
  EXPECT_TRUE(call("storage.add_removable", json_write(Json::object({{"path", Json(folder)}})))) << folder;
  EXPECT_EQ(text("files.reveal", R"({"id":"f"})"), "null");
  EXPECT_EQ(text("fs.estimate", json_write(Json::object({{"path", Json(folder)}}))), "1");
}

}  // namespace
}  // namespace qv::testing
