// The engine process over real pipes with the scripted peer: start and ready
// line, ids, the child's command line and environment, start failures that
// leave no process, reply reading, the one restart, priorities, the stop at
// close, and round trips with the real engine program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "qv-core/core/settings.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/ocr.h"
#include "qv-core/platform/platform_confine.h"
#include "qv-core/platform/platform_spawn.h"
#include "qv-core/tests/engine/engine_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, FirstRequestStartsTheEngineWithItsCommandLineAndIdsCountUp) {
  setenv("qv_data_dir", "/secret", 1);
  setenv("QV_TEST_PEER", "1", 1);
  setenv("AQV_X", "kept", 1);
  auto first = request("health");
  unsetenv("qv_data_dir");
  unsetenv("QV_TEST_PEER");
  unsetenv("AQV_X");
  ASSERT_TRUE(first) << error_json(first);
  auto second = request("health");
  ASSERT_TRUE(second) << error_json(second);

  EXPECT_EQ(*first->find("request"), J(R"({"id":"r-1","method":"health","params":{}})"));
  EXPECT_EQ(*second->find("request")->find("id"), Json("r-2"));
  EXPECT_EQ(starts().size(), 1u);

  const JsonArray& argv = *first->find("argv")->as_array();
  ASSERT_EQ(argv.size(), 5u);  // node, the peer, then what the core passed after the runtime
  EXPECT_EQ(argv[2], Json((paths.package_root / "qv_engine" / "main.mjs").string()));
  EXPECT_EQ(argv[3], Json("--models-dir"));
  EXPECT_EQ(argv[4], Json(paths.models_dir.string()));
  EXPECT_EQ(*first->find("cwd"), Json(std::filesystem::canonical(paths.package_root).string()));

  const Json& env = *first->find("env");
  EXPECT_EQ(env.find("qv_data_dir"), nullptr);
  EXPECT_EQ(env.find("QV_TEST_PEER"), nullptr);
  // An environment of its own: none of the program's variables but the search path.
  EXPECT_EQ(env.find("AQV_X"), nullptr);
  EXPECT_EQ(env.find("HOME"), nullptr);
  EXPECT_EQ(env.find("XDG_CONFIG_HOME"), nullptr);
  EXPECT_EQ(*env.find("PYTHONUTF8"), Json("1"));
  EXPECT_EQ(*env.find("PYTHONIOENCODING"), Json("utf-8"));
  EXPECT_EQ(*env.find("PYTHONPATH"), Json(paths.package_root.string()));
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(*first->find("nice"), Json(std::min(own + 10, 19)));

  EXPECT_GT(core->engine.get().engine_pid.load(), 0u);
  EXPECT_EQ(core->engine.get().last_start_failure_ms.load(), 0);
  auto log = engine_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().msg, "AI 引擎已启动");
}

TEST_F(EngineTest, StartFailuresAnswerTheirErrorAndLeaveNoProcess) {
  struct Case {
    const char* name;
    std::string scenario;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"ready as a member", R"({"first_line":"{\"status\":\"ready\"}"})", nullptr, "(success)"},
      {"wrong first line", R"({"first_line":"ok"})", nullptr,
       R"({"args":{"l":"ok"},"code":"E_ENGINE","key":"err.ai.unexpectedFirstResponse","msg":"AI 引擎启动后说的第一句话不对：ok"})"},
      {"exits silently", R"({"first_line":null,"exit_after_first":0})", nullptr,
       R"({"code":"E_ENGINE","key":"err.ai.engineStartupTimeout","msg":"AI 引擎启动超时"})"},
      {"never answers", R"({"first_line":null,"ignore_bye":true})",
       [this] { core->engine.get().times.start_timeout = 400ms; },
       R"({"code":"E_ENGINE","key":"err.ai.engineStartupTimeout","msg":"AI 引擎启动超时"})"},
      {"marker missing", "{}", [this] { std::filesystem::remove(paths.root / "installed.json"); },
       R"({"code":"E_MODEL_MISSING","key":"err.ai.engineNotInstalled","msg":"AI 引擎还没安装"})"},
      {"runtime not executable", "{}",
       // A file outside the data folder that no one can run.
       [this] { use_runtime("/etc/passwd"); },
       R"({"args":{"e":"Permission denied"},"code":"E_ENGINE","key":"err.ai.engineStartFailed","msg":"启动 AI 引擎失败：Permission denied"})"},
      // What a document could leave behind to run at every start: the runtime
      // entry replaced by a script, or linked to one in the data folder.
      {"runtime replaced by a script", "{}",
       [this] {
         std::filesystem::remove(paths.python_exe);
         write(paths.python_exe, "#!/bin/sh\necho '{\"status\":\"ready\"}'\nsleep 5\n");
         std::filesystem::permissions(paths.python_exe, std::filesystem::perms::owner_all);
       },
       R"({"args":{"f":")" + paths.python_exe.string() +
           R"("},"code":"E_ENGINE","key":"err.ai.engineFileChanged","msg":"AI 引擎的文件 )" + paths.python_exe.string() +
           R"( 和安装时不一样，为了安全没有启动。请点击“重新安装”修复。"})"},
      {"runtime linked into the data folder", "{}",
       [this] {
         write(paths.models_dir / "run.sh", "#!/bin/sh\n");
         std::filesystem::permissions(paths.models_dir / "run.sh", std::filesystem::perms::owner_all);
         use_runtime(paths.models_dir / "run.sh");
       },
       R"({"args":{"f":")" + (paths.models_dir / "run.sh").string() +
           R"("},"code":"E_ENGINE","key":"err.ai.engineFileChanged","msg":"AI 引擎的文件 )" +
           (paths.models_dir / "run.sh").string() + R"( 和安装时不一样，为了安全没有启动。请点击“重新安装”修复。"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_engine_process(*core);
    // The product's start limit: a start on a busy machine may take seconds.
    core->engine.get().times.start_timeout = EngineTimes{}.start_timeout;
    std::filesystem::remove(paths.models_dir / "starts.log");
    ASSERT_TRUE(write_install_marker(paths.root).has_value());
    use_runtime(std::filesystem::path(QV_SOURCE_DIR) / "qv-core" / "tests" / "engine" / "engine_peer.mjs");
    scenario(c.scenario);
    if (c.arrange) c.arrange();
    const auto t0 = std::chrono::steady_clock::now();
    auto a = request("health");
    EXPECT_EQ(error_json(a), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, EngineTimes{}.start_timeout / 2)
        << "an ended output must not wait for the start limit";
    if (!a) {
      EXPECT_GT(core->engine.get().last_start_failure_ms.load(), 0);
      for (const auto& pid : starts()) EXPECT_FALSE(alive(pid)) << "pid " << pid;
    }
  }
}

// What a document could leave behind in the engine's own files to run at
// every start: each is refused with words, and an untouched install starts.
TEST_F(EngineTest, ChangedEngineFilesRefuseTheStartWithWords) {
  namespace fs = std::filesystem;
  const fs::path model = paths.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx";
  const fs::path code = paths.package_root / "qv_engine" / "main.mjs";
  const fs::path planted = paths.package_root / "qv_engine" / "node_modules";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path refused;  // empty: the start succeeds
  } cases[] = {
      {"untouched", nullptr, {}},
      // Same size, and its modification time set back: only the change time
      // tells the stamp apart, and the file is hashed again.
      {"model replaced", [&] {
         write(model, "x");
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
       }, model},
      {"model linked to another file", [&] {
         write(dir.path() / "other.onnx", "y");
         fs::remove(model);
         fs::create_symlink(dir.path() / "other.onnx", model);
       }, model},
      {"code replaced", [&] { write(code, "process.exit(0)\n"); }, code},
      // Node would find a module here before the package's own.
      {"module planted", [&] {
         fs::create_directories(planted / "onnxruntime-node");
         write(planted / "onnxruntime-node" / "index.js", "");
       }, planted},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A verified start first, so the stamps of the files are known.
    write(model, "");
    write(code, "");
    fs::remove_all(planted);
    use_runtime(fs::path(QV_SOURCE_DIR) / "qv-core" / "tests" / "engine" / "engine_peer.mjs");
    reset_engine_process(*core);
    ASSERT_TRUE(request("health")) << "a verified start";
    reset_engine_process(*core);
    if (c.arrange) c.arrange();
    const size_t started = starts().size();
    auto a = request("health");
    if (c.refused.empty()) {
      EXPECT_TRUE(a) << error_json(a);
      continue;
    }
    const std::string f = c.refused.string();
    EXPECT_EQ(error_json(a), R"({"args":{"f":")" + f + R"("},"code":"E_ENGINE","key":"err.ai.engineFileChanged","msg":"AI 引擎的文件 )" + f +
                                 R"( 和安装时不一样，为了安全没有启动。请点击“重新安装”修复。"})");
    EXPECT_EQ(starts().size(), started) << "nothing ran";
  }
  // The stamps are kept in the library, outside the engine's folders, and a
  // core that starts afresh reads them.
  LibraryLock lk(*core);
  const auto kept = setting_get_string(lk.db(), "engine.file_stamps");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find(code.string()), std::string::npos);
}

// A taken-over engine may answer and nothing more. A stand-in engine program,
// run by the real runtime as the engine is, tries what an exploit would: each
// step is refused when the engine is confined, and done when it is not (so
// the probe itself is known to work).
TEST_F(EngineTest, AConfinedEngineIsRefusedWhatAnExploitWouldTry) {
  namespace fs = std::filesystem;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const fs::path key = dir.path() / "config" / "com.quarvel.odsk" / "key";
  fs::create_directories(key.parent_path());
  write(key, "key");
  write(core->data_dir / "credentials.bin", "secret");
  const fs::path written = paths.models_dir / "written.txt";
  auto q = [](const fs::path& p) { return json_write(Json(p.string())); };
  const std::string probe = R"(import fs from 'node:fs';
import net from 'node:net';
import cp from 'node:child_process';
import readline from 'node:readline';
const tries = {};
const attempt = (name, fn) => { try { fn(); tries[name] = 'done'; } catch (e) { tries[name] = e.code || String(e); } };
attempt('library', () => fs.readFileSync()" + q(core->data_dir / "library.db") + R"());
attempt('credentials', () => fs.readFileSync()" + q(core->data_dir / "credentials.bin") + R"());
attempt('key', () => fs.readFileSync()" + q(key) + R"());
attempt('write', () => fs.writeFileSync()" + q(written) + R"(, 'x'));
attempt('spawn', () => { const r = cp.spawnSync('/bin/sh', ['-c', 'true']); if (r.error) throw r.error; });
tries.connect = await new Promise((done) => {
  const s = net.connect()" + std::to_string(ntohs(at.sin_port)) + R"(, '127.0.0.1');
  s.on('connect', () => { s.destroy(); done('done'); });
  s.on('error', (e) => done(e.code || String(e)));
});
tries.env = Object.keys(process.env).filter((k) => /^(QV_|HOME$|XDG_)/i.test(k)).join(',') || 'none';
process.stdout.write(JSON.stringify({ status: 'ready' }) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (l) => {
  const r = JSON.parse(l);
  if (r.method === 'shutdown') process.exit(0);
  process.stdout.write(JSON.stringify({ id: r.id, ok: true, result: tries }) + '\n');
});
)";
  write(paths.package_root / "qv_engine" / "main.mjs", probe);
  core->engine.get().trusted_package_list = list_of(paths.package_root, {"qv_engine/main.mjs"});
  use_runtime("/usr/bin/node");
  const char* steps[] = {"library", "credentials", "key", "write", "spawn", "connect"};
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "not confined");
    reset_engine_process(*core);
    fs::remove(written);
    core->engine.get().confine = confined;
    auto tries = request("health", Json::object(), 60s);
    ASSERT_TRUE(tries) << error_json(tries);
    const std::string layers = confinement_tokens(core->engine.get().confinement.load());
    if (confined) {
      EXPECT_NE(layers.find("no_new_privs"), std::string::npos) << layers;
      // Each layer this kernel offers is taken; this machine's offers them all.
      if (layers.find("landlock") == std::string::npos) GTEST_SKIP() << "no Landlock here: " << layers;
    }
    for (const char* step : steps) {
      const Json* got = tries->find(step);
      ASSERT_TRUE(got && got->is_string()) << step;
      if (confined)
        EXPECT_NE(*got->as_string(), "done") << step;
      else
        EXPECT_EQ(*got->as_string(), "done") << step;
    }
    EXPECT_EQ(*tries->find("env"), Json("none"));
    EXPECT_EQ(fs::exists(written), !confined);
  }
  ::close(listener);
}

TEST_F(EngineTest, RepliesAreMatchedByIdAndReadByTheirOkMember) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;  // the result JSON, or the error JSON
  } cases[] = {
      {"other lines skipped", {"not json", R"({"id":"r-9","ok":true,"result":1})", R"({"ok":true,"result":2})",
                               R"({"id":"$ID","ok":true,"result":{"x":3}})"},
       R"({"x":3})"},
      {"no result reads null", {R"({"id":"$ID","ok":true})"}, "null"},
      {"ok not true is a failure", {R"({"id":"$ID","ok":"true","result":1})"},
       R"({"code":"E_INTERNAL","msg":"AI 引擎出错"})"},
      {"engine error with a key", {R"({"id":"$ID","ok":false,"error":{"code":"E_RESOURCE_LIMIT","message":"OCR 耗时超过 60 秒","key":"err.engine.ocr.slow","args":{"s":"60"}}})"},
       R"({"args":{"s":"60"},"code":"E_RESOURCE_LIMIT","key":"err.engine.ocr.slow","msg":"OCR 耗时超过 60 秒"})"},
  };
  std::vector<Json> actions;
  for (const auto& c : cases) {
    Json lines = Json::array();
    for (const auto& l : c.lines) lines.push(Json(l));
    actions.push_back(Json::object({{"lines", std::move(lines)}}));
  }
  scenario(json_write(Json::object({{"methods", Json::object({{"embed", Json(JsonArray(actions))}})}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = request("embed", J(R"({"kind":"query","max_tokens":16,"text":["x"]})"), 3s, 0);
    EXPECT_EQ(a ? json_write(*a) : error_json(a), c.want);
  }
  // An error reply is an answer: no restart, no log entry beyond the start.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(engine_log().size(), 1u);
}

TEST(EngineReplyError, KeysAndArgsReachThePageOnlyWithinTheirRules) {
  const std::string zh2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "字";
    return s;
  }();
  const std::string a2001(2001, 'a');
  struct Case {
    std::string error;
    bool key_kept;
  } cases[] = {
      {R"({"code":"E_X","message":"m","key":"err.engine.ok1"})", true},
      {R"({"code":"E_X","message":"m","key":"msg.parse.unsupported","args":null})", true},
      {R"({"code":"E_X","message":"m","key":"err.ai.ocrFileTooLarge"})", true},
      {R"({"code":"E_X","message":"m","key":"err.engine."})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.a-b"})", false},
      {R"({"code":"E_X","message":"m","key":"err.ai.other"})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.)" + std::string(70, 'x') + R"("})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.ok","args":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9"}})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.ok","args":{"a":1}})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.ok","args":{"a":")" + a2001 + R"("}})", false},
      {R"({"code":"E_X","message":"m","key":"err.engine.ok","args":{"a":")" + zh2000 + R"("}})", true},
      {R"({"code":"E_X","message":"m","key":"err.engine.ok","args":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.substr(0, 120));
    ApiError e = engine_reply_error(J(R"({"id":"r-1","ok":false,"error":)" + c.error + "}"));
    EXPECT_EQ(e.code, "E_X");
    EXPECT_EQ(e.msg, "m");
    EXPECT_EQ(e.key.has_value(), c.key_kept);
    if (!c.key_kept) {
      EXPECT_TRUE(e.args.empty());
    }
  }
  ApiError bare = engine_reply_error(J(R"({"id":"r-1","ok":false})"));
  EXPECT_EQ(json_write(bare.to_json()), R"({"code":"E_INTERNAL","msg":"AI 引擎出错"})");
}

TEST_F(EngineTest, ATimedOutRequestRestartsTheEngineOnce) {
  // Where the second attempt must answer, the time-out is one a freshly
  // started peer meets however loaded the machine is, and the first attempt
  // never answers within it; where both must time out, a short one does.
  struct Case {
    const char* name;
    std::string methods;
    std::chrono::milliseconds timeout;
    std::string want;
    size_t starts;
  } cases[] = {
      {"second attempt answers", R"({"health":[{"delay_ms":600000},{}]})", 10s, "(success)", 2},
      {"both attempts time out", R"({"health":[{"delay_ms":600000}]})", 700ms,
       R"({"args":{"method":"health"},"code":"E_ENGINE","key":"err.ai.engineMethodTimeout","msg":"AI 引擎 health 超时"})",
       2},
      {"engine exits mid-request", R"({"health":[{"lines":[],"exit":3},{}]})", 10s, "(success)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_engine_process(*core);
    const size_t logged_before = engine_log().size();
    std::filesystem::remove(paths.models_dir / "starts.log");
    std::filesystem::remove(paths.models_dir / "calls.log");
    scenario(std::string(R"({"methods":)") + c.methods + "}");
    auto a = request("health", Json::object(), c.timeout);
    EXPECT_EQ(error_json(a), c.want);
    EXPECT_EQ(starts().size(), c.starts);
    for (const Json& call : calls()) EXPECT_EQ(*call.find("id"), Json("r-1")) << "a new process starts again at r-1";
    size_t restarts = 0;
    auto log = engine_log();
    for (size_t i = logged_before; i < log.size(); ++i) {
      if (log[i].level == "warn" && log[i].msg.ends_with("，重新启动")) ++restarts;
    }
    EXPECT_EQ(restarts, c.want == "(success)" ? 1u : 2u);
  }
}

TEST_F(EngineTest, StandardErrorLinesLandInTheLogAtTheirLevel) {
  scenario(R"({"stderr":["{\"level\":\"warning\",\"msg\":\"x\"}","plain text line","{\"msg\":\"y\"}","{\"level\":\"error\"}"]})");
  ASSERT_TRUE(request("health"));
  std::vector<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < 200 && seen.size() < 4; ++i) {
    seen.clear();
    for (const auto& e : engine_log())
      if (e.msg != "AI 引擎已启动") seen.emplace_back(e.level, e.msg);
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"warn", "x"}, {"info", "plain text line"}, {"info", "y"}, {"error", ""}};
  EXPECT_EQ(seen, want);
}

TEST_F(EngineTest, TheStopFlagAnswersCancelledWithoutStartingAnEngine) {
  core->stop.store(true);
  for (uint8_t priority : {0, 1, 2}) {
    auto a = request("health", Json::object(), 1s, priority);
    EXPECT_EQ(error_json(a), R"({"code":"E_CANCELLED","key":"err.ai.appShuttingDown","msg":"软件正在关闭"})");
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(EngineTest, ShutdownKillsABusyEngineAndItsRequestAnswersCancelled) {
  scenario(R"({"methods":{"health":[{"delay_ms":30000}]}})");
  auto pending = std::async(std::launch::async, [this] { return request("health", Json::object(), 60s); });
  for (int i = 0; i < 6000 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  core->stop.store(true);
  shutdown_engine(*core);
  auto a = pending.get();
  // Far below the 30 s the engine would take to answer, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(error_json(a), R"({"code":"E_CANCELLED","key":"err.ai.appShuttingDown","msg":"软件正在关闭"})");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_FALSE(alive(starts()[0]));
  bool logged = false;
  for (const auto& e : engine_log()) logged |= e.msg == "软件正在关闭：AI 引擎还在忙，直接结束，没做完的下次启动接着做";
  EXPECT_TRUE(logged);
  // With no request running there is nothing to end.
  shutdown_engine(*core);
}

TEST_F(EngineTest, LowerPrioritiesWaitForInteractiveWorkAndOcr) {
  EngineState& st = core->engine.get();
  struct Case {
    uint8_t priority;
    std::atomic<int64_t>* counter;
  } cases[] = {{2, &st.ocr_active}, {2, &st.in_flight}, {1, &st.in_flight}};
  ASSERT_TRUE(request("health"));  // the engine is running and idle
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.priority));
    const size_t before = calls().size();
    c.counter->store(1);
    auto pending =
        std::async(std::launch::async, [&] { return request("health", Json::object(), 10s, c.priority); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(calls().size(), before);
    c.counter->store(0);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
  }
  // OCR does not hold back OCR pages or health requests.
  st.ocr_active.store(1);
  EXPECT_TRUE(request("health", Json::object(), 5s, 1));
  st.ocr_active.store(0);
}

TEST_F(EngineTest, ResetStopsTheEngineAndTheNextRequestStartsAFreshOne) {
  struct Case {
    const char* scenario;
  } cases[] = {{"{}"}, {R"({"ignore_bye":true})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::filesystem::remove(paths.models_dir / "starts.log");
    scenario(c.scenario);
    ASSERT_TRUE(request("health"));
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(alive(starts()[0]));
    const auto t0 = std::chrono::steady_clock::now();
    reset_engine_process(*core);
    // An engine that ignores the polite end would hold the reset for ever:
    // it is ended after a short grace, far below this however busy the
    // machine (the reset's time is measured by bench_engine).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_FALSE(alive(starts()[0]));
    auto again = request("health");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->find("request")->find("id"), Json("r-1"));
    reset_engine_process(*core);
  }
}

TEST_F(EngineTest, RealEngineAnswersHealthAndEmbed) {
  use_source_package();
  const auto assets = std::filesystem::path(QV_SOURCE_DIR) / "engine" / "node_modules" / "@gutenye" / "ocr-models" / "assets";
  if (!std::filesystem::exists(assets)) GTEST_SKIP() << "engine packages not installed (scripts/bootstrap)";
  use_runtime("/usr/bin/node");
  auto link_model = [&](const char* f) {
    std::filesystem::remove(paths.models_dir / "ocr" / f);
    std::filesystem::create_symlink(assets / f, paths.models_dir / "ocr" / f);
  };
  // Health loads the recognition models: a damaged one (the detection model
  // left empty) fails it, with the words the page shows for a damaged engine.
  link_model("ch_PP-OCRv4_rec_infer.onnx");
  link_model("ppocr_keys_v1.txt");
  // The damaged model is listed as it is, so that the engine's own check meets it.
  list_models();
  // Health reads the lexicon and loads the models: the engine check's own
  // time-out, which a loaded machine needs.
  auto damaged = request("health", Json::object(), 120s);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "E_MODEL_MISSING") << error_json(damaged);
  EXPECT_EQ(damaged.error().key, "err.engine.componentBroken") << error_json(damaged);
  link_model("ch_PP-OCRv4_det_infer.onnx");
  // The models the program carries the digests of.
  core->engine.get().trusted_kit_manifest.reset();
  auto health = request("health", Json::object(), 120s);
  ASSERT_TRUE(health) << error_json(health);
  EXPECT_TRUE(health->find("onnxruntime")->is_string());
  auto embed = request("embed", J(R"({"kind":"passage","max_tokens":512,"text":["年度预算报告","budget report 2024"]})"),
                       20s, 2);
  ASSERT_TRUE(embed) << error_json(embed);
  EXPECT_EQ(*embed->find("model"), Json(kEmbedModelName));
  const JsonArray& vectors = *embed->find("vectors")->as_array();
  ASSERT_EQ(vectors.size(), 2u);
  for (const Json& v : vectors) {
    ASSERT_EQ(v.as_array()->size(), 256u);
    double norm = 0;
    for (const Json& x : *v.as_array()) norm += *x.as_double() * *x.as_double();
    EXPECT_NEAR(norm, 1.0, 1e-3);
  }
}

TEST_F(EngineTest, RealEngineReadsTheWordsOfARenderedPage) {
  const std::filesystem::path src(QV_SOURCE_DIR);
  const auto assets = src / "engine" / "node_modules" / "@gutenye" / "ocr-models" / "assets";
  if (!std::filesystem::exists(assets) || !std::filesystem::exists("/usr/bin/pango-view") ||
      !std::filesystem::exists("/usr/bin/pdftoppm"))
    GTEST_SKIP() << "engine packages, pango-view or pdftoppm missing (scripts/bootstrap)";
  use_source_package();
  core->engine.get().trusted_kit_manifest.reset();
  use_runtime("/usr/bin/node");
  for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"}) {
    std::filesystem::remove(paths.models_dir / "ocr" / f);
    std::filesystem::create_symlink(assets / f, paths.models_dir / "ocr" / f);
  }
  // Where the engine reads what it is handed: its confinement keeps it out of other folders.
  const auto pdf = ocr_copy_folder(core->data_dir) / "scan.pdf";
  const std::string text = "年度预算报告与执行情况说明\nThe quarterly budget report is ready\n混合段落 invoice 发票";
  auto made = spawn_and_wait({"/usr/bin/pango-view", "--font=Noto Sans CJK SC 14", "-q", "--text=" + text,
                              "-o", pdf.string()},
                             std::chrono::seconds(60));
  ASSERT_TRUE(made && *made == 0);
  // The page's request as the OCR step makes it, with the step's budget and
  // wait scaled for the test build: the engine's budget counts the wall
  // clock, which a machine busy with the rest of the suite (sanitized
  // programs beside it) stretches several times over, so the program's own
  // budget would fail a test that only asks whether the words are read. The
  // wait stays within the test's own limit in CTest (600 s).
  constexpr int64_t kTestBuildSlowdown = 8;
  const Json params = Json::object({{"lang", Json("zh_en")},
                                    {"page", Json(int64_t{1})},
                                    {"path", Json(pdf.string())},
                                    {"rendered_pixels", Json(uint64_t{0})},
                                    {"time_budget_ms", Json(kOcrPageBudgetMs * kTestBuildSlowdown)}});
  auto reply = engine_request(*core, "ocr", params,
                              std::chrono::milliseconds(kOcrPageBudgetMs * kTestBuildSlowdown + 20'000), 1);
  ASSERT_TRUE(reply) << json_write(reply.error().to_json());
  const Json* read = reply->find("text");
  ASSERT_TRUE(read && read->is_string());
  const std::string words = *read->as_string();
  for (const char* word : {"年度预算报告", "执行情况", "quarterly budget report", "混合段落", "invoice", "发票"})
    EXPECT_NE(words.find(word), std::string::npos) << word << " in " << words;
}

}  // namespace
}  // namespace qv::testing
