// A core whose engine is "installed" in a scratch data folder: the runtime
// entry is a link to the scripted peer (engine_peer.mjs) or to the system's
// Node.js, the package entry and the model files exist, the marker is written.
// The peer reads its scenario from the models folder and records its starts
// and the requests it received there.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/tests/engine/listed_files.h"

namespace qv::testing {

class EngineTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    program = dir.path() / "program";
    EngineState& st = core->engine.get();
    st.program_dir = program;
    // The scripted peer records its requests beside the models, which the
    // engine's confinement would refuse; the real engine's tests confine it.
    st.confine = false;
    // The start limit stays the product's own: on a loaded machine a start
    // takes seconds, and no test here waits for the limit to pass.
    paths = engine_paths(core->data_dir, program);
    std::filesystem::create_directories(paths.python_exe.parent_path());
    std::filesystem::create_directories(paths.models_dir / "ocr");
    std::filesystem::create_directories(program / "engine" / "qv_engine");
    write(program / "engine" / "qv_engine" / "main.mjs", "");
    write(paths.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx", "");
    write(paths.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx", "");
    ASSERT_TRUE(write_install_marker(paths.root).has_value());
    // The stand-ins are what the start check trusts here, as the program
    // trusts the package and models it carries.
    st.trusted_package_list = list_of(program / "engine", {"qv_engine/main.mjs"});
    list_models();
    use_runtime(std::filesystem::path(QV_SOURCE_DIR) / "qv-core" / "tests" / "engine" / "engine_peer.mjs");
    scenario("{}");
  }
  void TearDown() override {
    core->stop.store(true);
    reset_engine_process(*core);
    CommandsTest::TearDown();
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read(p));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }

  void use_runtime(const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::remove(paths.python_exe, ec);
    std::filesystem::create_symlink(target, paths.python_exe);
  }
  // The model files in place now, as the models the start check trusts.
  void list_models() { core->engine.get().trusted_kit_manifest = list_of(paths.root, files_under(paths.root, "models/ocr")); }
  // The source tree's engine package, checked against the list the program carries.
  void use_source_package() {
    core->engine.get().confine = true;
    core->engine.get().program_dir = QV_SOURCE_DIR;
    core->engine.get().trusted_package_list.reset();
    paths = engine_paths(core->data_dir, QV_SOURCE_DIR);
  }
  void scenario(const std::string& json) { write(paths.models_dir / "scenario.json", json); }
  std::vector<std::string> starts() { return lines(paths.models_dir / "starts.log"); }
  std::vector<Json> calls() {
    std::vector<Json> out;
    for (const auto& l : lines(paths.models_dir / "calls.log")) out.push_back(J(l));
    return out;
  }
  static bool alive(const std::string& pid) { return ::kill(std::stoi(pid), 0) == 0; }

  Answer<Json> request(const std::string& method, Json params = Json::object(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(20), uint8_t priority = 1) {
    return engine_request(*core, method, std::move(params), timeout, priority);
  }
  std::vector<LogEntry> engine_log() {
    std::vector<LogEntry> out;
    for (auto& e : core->log.entries())
      if (e.src == "engine") out.push_back(e);
    return out;
  }

  std::filesystem::path program;
  EnginePaths paths;
};

inline std::string error_json(const Answer<Json>& a) { return a ? "(success)" : json_write(a.error().to_json()); }

}  // namespace qv::testing
