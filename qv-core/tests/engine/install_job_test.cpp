// The engine installation job end to end: components of an injected kit-form
// list downloaded from a loopback HTTPS peer or copied from a kit on a fake
// drive, unpacked (the runtime entry becomes a link to Node.js, which runs the
// scripted engine as the package entry), the marker written and the health
// report asked; the progress, the log and the marker after success, failure
// and a pause.
#include "qv-core/engine/install_job.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <mutex>

#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/install_progress.h"
#include "qv-core/tests/engine/download_peer.h"
#include "qv-core/tests/engine/engine_fixture.h"
#include "qv-core/tests/engine/sha_hex.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallJob : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!peer.ok()) GTEST_SKIP() << "no openssl program to make the test certificate";
    peer.server().Get(R"(/m/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu);
      requests.push_back(req.path);
      if (!files.contains(req.path) || fail_path == req.path) {
        res.status = 404;
        return;
      }
      res.set_content(files[req.path], "application/octet-stream");
    });
    peer.start();
    // Not installed yet: no runtime entry, no models, no marker; the package
    // entry beside the program is the scripted engine.
    fs::remove(paths.python_exe);
    fs::remove_all(paths.models_dir / "ocr");
    fs::remove(paths.root / "installed.json");
    write(program / "engine" / "qv_engine" / "main.mjs",
          "import '" + (fs::path(QV_SOURCE_DIR) / "qv-core" / "tests" / "engine" / "engine_peer.mjs").string() + "';\n");
    scenario(R"({"methods":{"health":[{"lines":["{\"id\":\"$ID\",\"ok\":true,\"result\":{\"ok\":true}}"]}]}})");
    files["/m/det"] = std::string(70'000, 'd');
    files["/m/rec"] = std::string(50'000, 'r');
    setup.policy.trusted_hosts = {"127.0.0.1"};
    setup.policy.port = static_cast<uint16_t>(peer.port());
    setup.policy.ca_bundle = peer.ca_file();
    setup.policy.read_timeout = 5s;
    write(dir.path() / "mounts", "");
    setup.drives = {dir.path() / "mounts", dir.path() / "no-block", dir.path() / "no-uuid"};
    manifest = R"({"files":[)" + entry("/m/det", "models/ocr/ch_PP-OCRv4_det_infer.onnx") + "," +
               entry("/m/rec", "models/ocr/ch_PP-OCRv4_rec_infer.onnx") + "]}";
    setup.manifest = manifest;
    // What the start check trusts: the stand-in package, and the models of
    // the manifest the installation brings them by.
    core->engine.get().trusted_package_list = list_of(program / "engine", {"qv_engine/main.mjs"});
    core->engine.get().trusted_kit_manifest = manifest;
  }

  std::string entry(const std::string& route, const std::string& path) {
    return json_write(Json::object({{"path", Json(path)},
                                    {"url", Json(peer.url(route))},
                                    {"bytes", Json(static_cast<uint64_t>(files[route].size()))},
                                    {"sha256", Json(sha_hex(files[route]))}}));
  }
  std::vector<std::string> take_requests() {
    std::lock_guard g(mu);
    return std::exchange(requests, {});
  }
  std::vector<std::string> engine_messages() {
    std::vector<std::string> out;
    for (const auto& e : engine_log()) out.push_back(e.level + " " + e.msg);
    return out;
  }
  fs::path marker() const { return paths.root / "installed.json"; }

  DownloadPeer peer;
  EngineInstallSetup setup;
  std::string manifest;
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  std::string fail_path;
};

TEST_F(InstallJob, DownloadsUnpacksChecksAndAgainWithoutTraffic) {
  auto r = run_engine_install_job(*core, setup);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(take_requests(), (std::vector<std::string>{"/m/det", "/m/rec"}));
  EXPECT_TRUE(fs::is_symlink(paths.python_exe));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(engine_installed(*core));
  const EngineInstallProgress p = engine_install_progress(*core);
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.done, 120'000u);
  EXPECT_EQ(p.total, 120'000u);
  EXPECT_EQ(p.stage_id, "check");
  EXPECT_EQ(p.stage, "体检中");
  // The health request went to the engine the installation just laid out.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(*calls()[0].find("method")->as_string(), "health");
  const auto log = engine_messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "info 开始安装 AI 引擎：2 个文件，共 0 MB");
  EXPECT_EQ(log.back(), R"(info AI 引擎体检通过：{"ok":true})");

  const fs::path pth = paths.python_exe.parent_path() / "python311._pth";
  const std::string want =
      "python311.zip\r\n.\r\nsite-packages\r\n" + (program / "engine").string() + "\r\nimport site\r\n";
  EXPECT_EQ(read(pth), want);

  // Everything in place: no request, unpacked and checked again, the
  // search-path file written anew.
  reset_engine_process(*core);
  write(pth, "stale");
  ASSERT_TRUE(run_engine_install_job(*core, setup).has_value());
  EXPECT_TRUE(take_requests().empty());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(read(pth), want);
}

TEST_F(InstallJob, FailuresRemoveTheMarkerAndAPauseKeepsIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
    bool marker_kept;
  } cases[] = {
      {"download", [this] { fail_path = "/m/rec"; }, "E_NETWORK", false},
      {"health",
       [this] {
         fail_path.clear();
         scenario(R"({"methods":{"health":[{"lines":["{\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"E_ENGINE\",\"message\":\"坏了\"}}"]}]}})");
       },
       "E_ENGINE", false},
      {"pause", [this] { core->paused.store(true); fs::remove(paths.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx"); },
       "E_CANCELLED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A working installation is there before each run.
    ASSERT_TRUE(write_install_marker(paths.root).has_value());
    reset_engine_process(*core);
    c.arrange();
    auto r = run_engine_install_job(*core, setup);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().msg;
    EXPECT_EQ(fs::exists(marker()), c.marker_kept);
    EXPECT_FALSE(engine_install_progress(*core).running);
  }
  EXPECT_EQ(take_requests().back(), "/m/rec");
}

TEST_F(InstallJob, AKitOnADriveIsCopiedWithoutTraffic) {
  const fs::path drive = dir.path() / "usb";
  const fs::path kit = drive / "览匣离线组件" / "ai-engine";
  write(dir.path() / "mounts", "/dev/sdz1 " + drive.string() + " vfat rw 0 0\n");
  fs::create_directories(kit / "models");
  fs::create_directories(kit / "python");
  fs::create_directories(kit / "wheels");
  write(kit / "models" / "ch_PP-OCRv4_det_infer.onnx", files["/m/det"]);
  write(kit / "models" / "ch_PP-OCRv4_rec_infer.onnx", files["/m/rec"]);
  ASSERT_TRUE(run_engine_install_job(*core, setup).has_value());
  EXPECT_TRUE(take_requests().empty());
  EXPECT_EQ(read(paths.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx"), files["/m/rec"]);
  EXPECT_EQ(engine_install_progress(*core).done, 120'000u);
  const auto log = engine_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.front().starts_with("info 发现离线组件：" + kit.string())) << log.front();
}

// This build's list has no addresses: the engine installs from a kit only.
// Without one the job says so and where kits are looked for; the kit beside
// the program is named as what it is.
TEST_F(InstallJob, WithoutAddressesOnlyAKitInstallsAndTheProgramsKitIsNamedAsSuch) {
  auto without_url = [&](const std::string& route, const std::string& path) {
    return json_write(Json::object({{"path", Json(path)},
                                    {"url", Json("")},
                                    {"bytes", Json(static_cast<uint64_t>(files[route].size()))},
                                    {"sha256", Json(sha_hex(files[route]))}}));
  };
  manifest = R"({"files":[)" + without_url("/m/det", "models/ocr/ch_PP-OCRv4_det_infer.onnx") + "," +
             without_url("/m/rec", "models/ocr/ch_PP-OCRv4_rec_infer.onnx") + "]}";
  setup.manifest = manifest;
  ASSERT_TRUE(write_install_marker(paths.root).has_value());
  auto none = run_engine_install_job(*core, setup);
  ASSERT_FALSE(none.has_value());
  const std::string beside = (program / "engine-kit").string();
  EXPECT_EQ(json_write(none.error().to_json()),
            json_write(Json::object(
                {{"code", Json("E_OFFLINE_MISSING")},
                 {"key", Json("err.ai.kitNotFound")},
                 {"msg", Json("这个版本只从离线组件安装 AI 引擎，没找到离线组件。离线组件放在这些地方会被找到：程序文件夹里的 "
                              "engine-kit（" + beside + "），或 U 盘、硬盘最外层（或最外层的文件夹里）的“览匣离线组件/"
                              "ai-engine”。放好后再安装。")},
                 {"args", Json::object({{"dir", Json(beside)}})}})));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(engine_install_progress(*core).running);

  const fs::path kit = program / "engine-kit";
  for (const char* sub : {"python", "wheels", "models"}) fs::create_directories(kit / sub);
  write(kit / "models" / "ch_PP-OCRv4_det_infer.onnx", files["/m/det"]);
  write(kit / "models" / "ch_PP-OCRv4_rec_infer.onnx", files["/m/rec"]);
  auto r = run_engine_install_job(*core, setup);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_TRUE(take_requests().empty());
  const auto log = engine_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "info 使用程序自带的离线组件：" + kit.string() + "，AI 引擎文件从这里复制，不用联网");
}

// While an installation unpacks over the engine's files no process may start;
// the request is told the engine is not installed and nothing is started.
TEST_F(EngineTest, NoEngineStartsWhileAnInstallationUnpacks) {
  core->engine.get().unpacking.store(true);
  auto r = request("health");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key, "err.ai.engineNotInstalled");
  EXPECT_TRUE(starts().empty());
  core->engine.get().unpacking.store(false);
  EXPECT_TRUE(request("health").has_value());
  EXPECT_EQ(starts().size(), 1u);
}

}  // namespace
}  // namespace qv::testing
