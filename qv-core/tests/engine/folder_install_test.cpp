// Installing the engine from a kit folder: the kit the build assembles with the
// real engine package and ONNX Runtime, then kits made by the test (files
// lacking or damaged) and test runs that pass, fail, talk first or hang, played
// by a stand-in ONNX Runtime module in a package made by the test.
#include "qv-core/engine/folder_install.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "qv-base/json.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/engine/sha_hex.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs install_engine_from_folder against scratch data folders and checks the returned answer, the
// progress lines and what is left on disk. install() gathers answer and lines into an Outcome, so
// a failing run also shows how far it got. The first test uses the assembled kit. The
// FolderInstallKit tests write their own kit and manifest in SetUp, then alter kit files or swap
// the runtime module before calling install() again. Runs within one test share a data folder, so
// each starts from what the previous one left, and the order of steps matters.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content can be read by the
  // installer or Node.js as soon as write() returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A file that can't be opened reads as an empty string, so a comparison with non-empty text fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Found from the running test binary, not the working directory: /b/tests/x gives
// /b/app/engine-kit.
fs::path build_kit() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "app" / "engine-kit";
}

struct Outcome {
  Answer<void> result;
  std::vector<std::string> lines;
};

Outcome install(const fs::path& data, const fs::path& kit, bool english, const FolderInstallSetup& setup) {
  Outcome r{{}, {}};
  // The callback fills r.lines during the call, and the answer is stored once it returns; both
  // survive a failure.
  r.result = install_engine_from_folder(data, kit, english, [&](std::string l) { r.lines.push_back(std::move(l)); },
                                        setup);
  return r;
}

TEST(FolderInstall, TheBuildKitInstallsWithTheRealRuntime) {
  ScratchDir dir;
  const fs::path kit = build_kit();
  ASSERT_TRUE(fs::exists(kit / "manifest.json")) << kit;
  FolderInstallSetup setup;
  setup.program_dir = dir.path() / "prog";
  fs::create_directories(setup.program_dir);
  // The link puts the real package, node_modules included, under a scratch program folder. The
  // path file checked below must hold the link's path, not the source folder it points to.
  fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "engine", setup.program_dir / "engine");

  Outcome r = install(dir.path() / "data", kit, false, setup);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().msg;
  // An assertion, not an expectation, because the checks below index up to r.lines[4].
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(r.lines[0], std::regex("从 " + kit.string() + " 安装 AI 引擎：4 个文件，共 [0-9]+ MB")))
      << r.lines[0];
  EXPECT_TRUE(std::regex_match(r.lines[1], std::regex("  复制并校验完成（4 个文件全部与官方一致；用时 [0-9]+ 秒）")));
  EXPECT_EQ(r.lines[2], "  解压完成");
  // Read from the installed package, so a new ONNX Runtime version needs no change here.
  const std::string version = *json_value_from_str(read(fs::path(QV_SOURCE_DIR) / "engine" / "node_modules" /
                                                        "onnxruntime-node" / "package.json"))
                                   ->find("version")
                                   ->as_string();
  EXPECT_EQ(r.lines[3], "  试运行通过：Node.js 运行环境、计算组件（onnxruntime " + version + "）和 OCR 模型都能正常加载");
  EXPECT_TRUE(std::regex_match(r.lines[4], std::regex("AI 引擎安装完成，共用时 [0-9]+ 秒")));
  const EnginePaths paths = engine_paths(dir.path() / "data", setup.program_dir);
  EXPECT_TRUE(engine_files_present(paths));
  EXPECT_TRUE(fs::exists(paths.models_dir / "ocr" / "ppocr_keys_v1.txt.ok"));
  EXPECT_EQ(read(paths.root / "python" / "python311._pth"), "python311.zip\r\n.\r\nsite-packages\r\n" +
                                                                 (setup.program_dir / "engine").string() +
                                                                 "\r\nimport site\r\n");

  // Installed: one line, nothing touched, even from an empty kit.
  fs::create_directories(dir.path() / "empty");
  // The kit folder is empty, so success shows that the installed state is recognised before any
  // kit file is needed.
  for (bool english : {false, true}) {
    Outcome again = install(dir.path() / "data", dir.path() / "empty", english, setup);
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.lines, std::vector<std::string>{english ? "The AI Engine is already installed; no need to reinstall"
                                                            : "AI 引擎已经装好，不用重装"});
  }
}

// A kit of three small files and a package whose ONNX Runtime is a stand-in.
class FolderInstallKit : public ::testing::Test {
 protected:
  // Builds the program folder, the kit and a manifest whose sizes and hashes come from the same
  // strings that are written as files. Changing a kit file afterwards therefore makes it differ
  // from the manifest.
  void SetUp() override {
    setup.program_dir = dir.path() / "prog";
    write(setup.program_dir / "engine" / "package.json", R"({"name":"qv-engine","type":"module"})");
    write(setup.program_dir / "engine" / "qv_engine" / "main.mjs", "");
    write(setup.program_dir / "engine" / "node_modules" / "onnxruntime-node" / "package.json",
          R"({"name":"onnxruntime-node","main":"index.js"})");
    runtime(kPasses);
    // The order here becomes the manifest order, which the tests rely on for the names in errors
    // and for which file is copied first. The contents are 8, 10 and 4 bytes, hence "0 MB" in the
    // progress text.
    files = {{"ch_PP-OCRv4_det_infer.onnx", "detector"}, {"ch_PP-OCRv4_rec_infer.onnx", "recogniser"},
             {"keys.txt", "a\nb\n"}};
    std::string entries;
    for (const auto& [name, content] : files) {
      entries += std::string(entries.empty() ? "" : ",") +
                 json_write(Json::object({{"path", Json("models/ocr/" + name)},
                                          {"bytes", Json(static_cast<uint64_t>(content.size()))},
                                          {"sha256", Json(sha_hex(content))}}));
      // The kit keeps models directly under models/, while the manifest path, and so the installed
      // file, is under models/ocr/.
      write(kit() / "models" / name, content);
    }
    manifest = R"({"files":[)" + entries + "]}";
    setup.manifest = manifest;
    // Keeps the hanging case short; the run is ended after about two seconds.
    setup.test_run_limit = 2s;
    fs::create_directories(kit() / "python");
    fs::create_directories(kit() / "wheels");
  }
  // Replaces the module that package.json names as main, so the next install's test run loads this
  // script.
  void runtime(const std::string& index_js) {
    write(setup.program_dir / "engine" / "node_modules" / "onnxruntime-node" / "index.js", index_js);
  }
  fs::path kit() const { return dir.path() / "kit"; }
  fs::path data() const { return dir.path() / "data"; }
  fs::path installed(const std::string& name) const { return data() / "engine" / "models" / "ocr" / name; }

  // Session creation resolves whatever the model holds, which is why a few bytes of text can serve
  // as models. Version 9.9.1 reappears in the test run's progress line.
  static constexpr const char* kPasses =
      "module.exports = { env: { versions: { common: '9.9.1' } }, InferenceSession: { create: async () => ({}) } };\n";

  ScratchDir dir;
  FolderInstallSetup setup;
  std::vector<std::pair<std::string, std::string>> files;
  std::string manifest;
};

TEST_F(FolderInstallKit, LackingAndDamagedFilesAreNamedAndNothingCountsAsInstalled) {
  const std::string tail = "。安装器不会联网下载；请打开览匣，在“系统设置 → 运行环境”点“安装 AI 引擎”。";
  // Two files lacking: both named in manifest order, nothing copied.
  fs::rename(kit() / "models" / "keys.txt", dir.path() / "keys.txt");
  // Moved away after keys.txt, yet expected first in the error: the names follow the manifest, not
  // the order of removal.
  fs::rename(kit() / "models" / "ch_PP-OCRv4_det_infer.onnx", dir.path() / "det");
  Outcome r = install(data(), kit(), false, setup);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(json_write(r.result.error().to_json()),
            json_write(Json::object({{"code", Json("E_OFFLINE_MISSING")},
                                     {"key", Json("err.ai.offlineComponentsIncomplete")},
                                     {"msg", Json("U 盘离线组件不完整：缺少或损坏 ch_PP-OCRv4_det_infer.onnx、keys.txt" + tail)},
                                     {"args", Json::object({{"names", Json("ch_PP-OCRv4_det_infer.onnx、keys.txt")}})}})));
  // Refused before the first progress line, so lacking files are found ahead of any copying.
  EXPECT_TRUE(r.lines.empty());
  EXPECT_FALSE(fs::exists(data() / "engine" / "models"));

  // The right size with damaged content: the files before it stay installed with
  // their markers; the damaged one is named alone.
  fs::rename(dir.path() / "det", kit() / "models" / "ch_PP-OCRv4_det_infer.onnx");
  // Still 10 bytes like "recogniser", so a size check passes and only the hash tells them apart.
  write(kit() / "models" / "ch_PP-OCRv4_rec_infer.onnx", "recogniseR");
  write(kit() / "models" / "keys.txt", "a\nb\n");
  r = install(data(), kit(), false, setup);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().msg, "U 盘离线组件不完整：缺少或损坏 ch_PP-OCRv4_rec_infer.onnx" + tail);
  // Just the opening line; the "copied and verified" line is not reached.
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(read(installed("ch_PP-OCRv4_det_infer.onnx")), "detector");
  EXPECT_TRUE(fs::exists(installed("ch_PP-OCRv4_det_infer.onnx.ok")));
  EXPECT_FALSE(fs::exists(installed("ch_PP-OCRv4_rec_infer.onnx")));
  EXPECT_FALSE(fs::exists(data() / "engine" / "installed.json"));

  // An installed, verified file need not be in the kit; a missing marker is written back.
  fs::remove(kit() / "models" / "ch_PP-OCRv4_det_infer.onnx");
  // With the kit copy gone as well, the installed file has to be accepted by its content, not by
  // its marker.
  fs::remove(installed("ch_PP-OCRv4_det_infer.onnx.ok"));
  write(kit() / "models" / "ch_PP-OCRv4_rec_infer.onnx", "recogniser");
  r = install(data(), kit(), true, setup);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().msg;
  EXPECT_TRUE(fs::exists(installed("ch_PP-OCRv4_det_infer.onnx.ok")));
  ASSERT_EQ(r.lines.size(), 5u);
  // The count covers all three manifest files, including the one already installed.
  EXPECT_EQ(r.lines[0], "Installing the AI Engine from " + kit().string() + ": 3 files, 0 MB in total");
  EXPECT_TRUE(r.lines[1].starts_with("  Copied and verified (3 files, all match the official ones; took "));
  EXPECT_EQ(r.lines[2], "  Unpacked");
  EXPECT_EQ(r.lines[3],
            "  Test run passed: the Node.js runtime, the compute component (onnxruntime 9.9.1) and the OCR models all load");
  EXPECT_TRUE(r.lines[4].starts_with("AI Engine installed; "));
}

TEST_F(FolderInstallKit, TestRunsThatDoNotPassLeaveNoMarker) {
  // last is compared with the error's "last" argument. "fails" expects the last non-blank stderr
  // line, trimmed: "last words". "hangs" expects a fixed text that says 300 seconds although the
  // limit set here is 2. "floods" writes 3 MiB to each stream and expects 1 MiB of 'y', the most
  // that is kept of stderr; it has no timer to keep Node.js alive, so it exits by itself with code
  // 1.
  struct Case {
    const char* name;
    std::string index_js;
    std::string last;  // empty: the run passes
  } cases[] = {
      {"fails", "process.stderr.write('first\\n\\n  last words \\r\\n  \\n'); process.exit(3);\n", "last words"},
      {"talks first", std::string("console.log('warming up');\n") + kPasses, ""},
      {"hangs",
       "setInterval(() => {}, 1000);\n"
       "module.exports = { env: { versions: { common: '1' } }, InferenceSession: { create: () => new Promise(() => {}) } };\n",
       "试运行超过 300 秒没有结束"},
      {"floods",
       "process.stdout.write('x'.repeat(3 << 20)); process.stderr.write('y'.repeat(3 << 20)); process.exitCode = 1;\n"
       "module.exports = { env: { versions: { common: '1' } }, InferenceSession: { create: () => new Promise(() => {}) } };\n",
       std::string(1u << 20, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime(c.index_js);
    const auto start = std::chrono::steady_clock::now();
    Outcome r = install(data(), kit(), false, setup);
    // Far above the 2-second limit but far below 300 seconds, so a run that ignored test_run_limit
    // would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Holds for "talks first" too: its module loads, but the extra stdout line makes the run fail,
    // and with nothing on stderr "last" is empty.
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().code, "E_ENGINE");
    EXPECT_EQ(r.result.error().key, "err.ai.engineTestRunFailed");
    const std::string last = *r.result.error().args.find("last")->as_string();
    EXPECT_EQ(last.size(), c.last.size());
    // The size is compared first and the text through EXPECT_TRUE, so a mismatch in "floods"
    // prints 200 characters rather than a megabyte.
    EXPECT_TRUE(last == c.last) << last.substr(0, 200);
    EXPECT_EQ(r.lines.back(), "  解压完成");
    // Without installed.json the next case is not taken as already installed and reaches its own
    // test run.
    EXPECT_FALSE(fs::exists(data() / "engine" / "installed.json"));
  }
}

}  // namespace
}  // namespace qv::testing
