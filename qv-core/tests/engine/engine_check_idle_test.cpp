// The engine check and its fault, the idle stop and the warm-up answers, with
// the scripted peer and shortened times.
#include <gtest/gtest.h>

#include <thread>

#include "qv-base/clock.h"
#include "qv-core/engine/engine_check.h"
#include "qv-core/engine/engine_idle.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/engine/engine_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Tests how a core judges, stops and warms up its AI engine, with a scripted peer playing the
// engine. A check sends health and either clears the recorded fault or stores a new one, and a
// recorded fault then makes the warm-up answer not_installed. The idle stop weighs the time of
// last use against counters, the warming flag and the job table. These tests set that shared state
// on the core directly, so each case must put it back before the next. Warm-ups finish on threads
// of their own, which a test waits for before it looks at the result.
TEST_F(EngineTest, APassingCheckAnswersHealthAndClearsTheFault) {
  {
    // The scope releases fault_mu before check_engine runs, since the check has to replace this
    // same fault.
    EngineState& st = core->engine.get();
    std::lock_guard lk(st.fault_mu);
    st.fault = new_keyed_text("msg.engine.checkFailFiles", "old");
  }
  auto r = check_engine(*core);
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  // The peer echoes the request it got, so this shows that the check's answer is the health reply
  // itself.
  EXPECT_EQ(*r->find("request")->find("method"), Json("health"));
  EXPECT_FALSE(has_engine_fault(*core));
  EXPECT_EQ(notice_text(0), R"({"kind":"ok","text":"AI 引擎体检通过：识别和按意思搜可以使用","key":"msg.engine.checkOk"})");
  EXPECT_EQ(engine_log().back().msg, "AI 引擎重新体检通过");
  EXPECT_TRUE(core->state_changed.load());
}

TEST_F(EngineTest, AFailedCheckRecordsTheFaultWithTheHintForItsCause) {
  // engine_asked tells the two kinds of failure apart: missing files fail the check before any
  // request is sent, while the last two cases need the engine's own error reply.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the command's error
    bool engine_asked;
  } cases[] = {
      {"marker missing", [this] { std::filesystem::remove(paths.root / "installed.json"); },
       R"({"args":{"detail":{"key":"err.ai.installationMarkerMissing","text":"AI 引擎安装标记缺失。请点击“重新安装”修复。"}},"code":"E_ENGINE_CHECK","key":"msg.engine.checkFailFiles","msg":"AI 引擎体检未通过：AI 引擎安装标记缺失。请点击“重新安装”修复。 若仍失败，请先检查“运行环境”。"})",
       false},
      {"runtime and model missing: the runtime is reported",
       [this] {
         std::filesystem::remove(paths.python_exe);
         std::filesystem::remove(paths.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx");
       },
       R"({"args":{"detail":{"key":"err.ai.pythonEnvironmentIncomplete","text":"AI 引擎的 Node.js 运行环境不完整。请点击“重新安装”修复。"}},"code":"E_ENGINE_CHECK","key":"msg.engine.checkFailFiles","msg":"AI 引擎体检未通过：AI 引擎的 Node.js 运行环境不完整。请点击“重新安装”修复。 若仍失败，请先检查“运行环境”。"})",
       false},
      {"runtime libraries", [this] { scenario(R"({"methods":{"health":[{"lines":["{\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"E_VCREDIST\",\"message\":\"缺运行库\"}}"]}]}})"); },
       R"({"args":{"detail":"缺运行库"},"code":"E_ENGINE_CHECK","key":"msg.engine.checkFailVc","msg":"AI 引擎体检未通过：缺运行库 请到“系统设置 → 运行环境”看缺哪个软件包，用系统的软件包管理器装好后，再点“重新体检”。"})",
       true},
      {"other engine error", [this] { scenario(R"({"methods":{"health":[{"lines":["{\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"E_X\",\"message\":\"boom\"}}"]}]}})"); },
       R"({"args":{"detail":"boom"},"code":"E_ENGINE_CHECK","key":"msg.engine.checkFailReinstall","msg":"AI 引擎体检未通过：boom 请点击“重新安装”修复；若仍失败，请先检查“运行环境”。"})",
       true},
  };
  const auto peer = std::filesystem::path(QV_SOURCE_DIR) / "qv-core" / "tests" / "engine" / "engine_peer.mjs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases remove the marker, the runtime link and the detection model, so each case
    // first ends the old engine and puts the whole install back.
    reset_engine_process(*core);
    std::filesystem::remove(paths.models_dir / "calls.log");
    ASSERT_TRUE(write_install_marker(paths.root).has_value());
    use_runtime(peer);
    write(paths.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx", "");
    scenario("{}");
    // Runs after the install is restored and the scenario is set to {}, because it breaks one or
    // the other on purpose.
    c.arrange();
    notices.clear();
    auto r = check_engine(*core);
    ASSERT_FALSE(r);
    EXPECT_EQ(json_write(r.error().to_json()), c.want);
    // A log that was never written reads as no lines, so zero means no request arrived. One means
    // the error reply was taken as the answer and health was not sent again.
    EXPECT_EQ(calls().size(), c.engine_asked ? 1u : 0u);
    // The fault of the case before is still recorded when a check starts, so matching key and text
    // show that it was replaced.
    auto fault = engine_fault_snapshot(*core);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->key, r.error().key);
    EXPECT_EQ(fault->text, r.error().msg);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "warn");
    EXPECT_EQ(engine_log().back().msg, "AI 引擎重新体检失败");
    // In the last two cases every file is in place, so here the answer comes from the recorded
    // fault.
    EXPECT_EQ(warm_up_engine(*core), "not_installed");
  }
}

class EngineIdleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Must follow the base SetUp, which makes the core ready.
    core->engine.get().times.idle_threshold = 300ms;
  }
  // The id joins kind and status, so embed and queued give embedqueued and different pairs never
  // share an id.
  void add_job(const std::string& kind, const std::string& status) {
    exec(db(), "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) VALUES(?1,'ws_personal','b',?2,?3,1,1)",
         {kind + status, kind, status});
  }
  // Longer ago than any idle time a test sets.
  void use_long_ago() { core->engine_last_activity_ms.store(now_ms() - 120'000); }
};

TEST_F(EngineIdleTest, AnIdleEngineIsStoppedUnlessSomethingIsAboutToUseIt) {
  EngineState& st = core->engine.get();
  // "Used just now" stays within the idle time however long a loaded machine
  // takes from the use to the check.
  st.times.idle_threshold = 30s;
  // Each arrange starts from an engine last used two minutes ago, so what it sets is what keeps
  // the engine. A queued embedding counts unless work is paused, as it will not start then; a
  // running OCR job counts even while paused.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool stopped;
  } cases[] = {
      {"used just now", [this] { core->engine_last_activity_ms.store(now_ms()); }, false},
      {"a query waits", [&] { st.in_flight.store(1); }, false},
      {"a file in OCR", [&] { st.ocr_active.store(1); }, false},
      {"warming up", [this] { core->engine_warming.store(true); }, false},
      {"queued embedding", [this] { add_job("embed", "queued"); }, false},
      {"queued embedding while paused", [this] { add_job("embed", "queued"); core->paused.store(true); }, true},
      {"running OCR while paused", [this] { add_job("ocr", "running"); core->paused.store(true); }, false},
      {"other jobs do not count", [this] { add_job("parse", "running"); }, true},
      {"nothing at all", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves this case's start as the first line, so starts().at(0) is the pid of the engine now
    // running.
    std::filesystem::remove(paths.models_dir / "starts.log");
    ASSERT_TRUE(request("health"));
    const std::string pid = starts().at(0);
    // Comes after the request, which is itself a use of the engine, and before arrange, which may
    // set the time to now.
    use_long_ago();
    c.arrange();
    EXPECT_EQ(stop_engine_if_idle(*core), c.stopped);
    // Signal 0 still reaches a child that has ended but was not waited for, so a false here means
    // the stop also reaped the process before it returned.
    EXPECT_EQ(alive(pid), !c.stopped);
    if (c.stopped) {
      EXPECT_EQ(st.engine_pid.load(), 0u);
      // The minutes fit the 30 s threshold, which is 0 whole minutes; the 120 s since the last use
      // would read as 2.
      EXPECT_EQ(engine_log().back().msg, "AI 引擎已空闲 0 分钟，已退出并把内存还给系统；下次要用时自动启动");
      auto again = request("health");
      ASSERT_TRUE(again);
      // Request ids count from r-1 in each process, so this id proves a fresh start.
      EXPECT_EQ(*again->find("request")->find("id"), Json("r-1"));
    }
    // A count left at 1 would hold back the next case's health request, which has priority 1 and
    // waits for interactive work.
    st.in_flight.store(0);
    st.ocr_active.store(0);
    core->engine_warming.store(false);
    core->paused.store(false);
    // Two cases insert the same embedqueued row, and a leftover job would also keep a later engine
    // from being stopped.
    exec(db(), "DELETE FROM job");
    reset_engine_process(*core);
  }
  // Nothing running: nothing to stop.
  use_long_ago();
  EXPECT_FALSE(stop_engine_if_idle(*core));
}

TEST_F(EngineIdleTest, TheMonitorStopsTheEngineOnItsOwnAndEndsWithTheStopFlag) {
  // Set before the monitor thread starts. With a 300 ms threshold and a look every 100 ms, the
  // stop is due within about half a second.
  core->engine.get().times.idle_check = 100ms;
  ASSERT_TRUE(request("health"));
  const std::string pid = starts().at(0);
  std::thread monitor([c = core] { run_engine_idle_monitor(c); });
  // Waits at most 6000 times 10 ms, a minute, and ends as soon as the process is gone.
  for (int i = 0; i < 6000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  // Does not leave the test on failure: returning before the join would destroy a joinable thread
  // and end the whole test program.
  EXPECT_FALSE(alive(pid));
  core->stop.store(true);
  monitor.join();
}

TEST_F(EngineIdleTest, WarmUpAnswers) {
  EngineState& st = core->engine.get();
  core->stop.store(true);
  EXPECT_EQ(warm_up_engine(*core), "stopping");
  core->stop.store(false);
  core->ai_on.store(false);
  EXPECT_EQ(warm_up_engine(*core), "ai_off");
  core->ai_on.store(true);
  std::filesystem::remove(paths.root / "installed.json");
  EXPECT_EQ(warm_up_engine(*core), "not_installed");
  ASSERT_TRUE(write_install_marker(paths.root).has_value());
  // One second ago is still within the default back-off.
  st.last_start_failure_ms.store(now_ms() - 1000);
  EXPECT_EQ(warm_up_engine(*core), "recent_failure");
  st.times.warmup_backoff = 500ms;  // the failure is now older than the back-off
  {
    // The lock is held across the call, so getting an answer shows that a warm-up does not wait
    // for engine_mu.
    std::lock_guard lk(st.engine_mu);
    EXPECT_EQ(warm_up_engine(*core), "busy");
  }
  st.last_start_failure_ms.store(0);
  // The peer is slow to start: the second call finds the first still warming or
  // holding the lock (a start far longer than a loaded machine's pause between the calls).
  scenario(R"({"start_delay_ms":3000})");
  // The answer comes back while the peer is still in its 3 s delay, as the start goes on in
  // another thread.
  EXPECT_EQ(warm_up_engine(*core), "started");
  const std::string second = warm_up_engine(*core);
  EXPECT_TRUE(second == "already_warming" || second == "busy") << second;
  ASSERT_TRUE(wait_for_on_demand_threads(20s));
  EXPECT_FALSE(core->engine_warming.load());
  EXPECT_EQ(engine_log().back().msg, "AI 引擎已预热");
  auto sent = calls();
  // One request for two calls: the second warm-up sent nothing of its own.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json_write(*sent[0].find("params")), R"({"kind":"query","max_tokens":16,"text":["预热"]})");
  EXPECT_EQ(warm_up_engine(*core), "running");
  // "running" still reads the vector cache on a thread of its own.
  ASSERT_TRUE(wait_for_on_demand_threads(20s));
}

TEST_F(EngineIdleTest, AWarmUpWithTheEngineAlreadyRunningStillReadsTheVectorCache) {
  ASSERT_EQ(warm_up_engine(*core), "started");
  ASSERT_TRUE(wait_for_on_demand_threads(20s));
  // Rows stored after the engine came up, as indexing stores them.
  exec(db(),
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,updated_at) "
       "VALUES('f','ws_personal','s1','/lib/f','f','txt',1,1,'semantic',0,1,1)");
  // Four values of 4 bytes each, to match the dim of 4 in the row below.
  DbBlob blob(16, 0);
  exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','f',1,0,'x',?1,4,?2)",
       {std::string(kVectorRowModel), blob});
  // The row is inserted directly, so the generation is raised by hand; the cache is out of date
  // once its own number differs.
  core->engine.get().vector_generation.fetch_add(1);
  EXPECT_EQ(warm_up_engine(*core), "running");
  ASSERT_TRUE(wait_for_on_demand_threads(20s));
  VectorCache& cache = core->engine.get().vectors;
  // The cache is read under its own lock, after the wait above has let the reading thread finish.
  std::lock_guard lk(cache.mu);
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.generation, core->engine.get().vector_generation.load());
}

}  // namespace
}  // namespace qv::testing
