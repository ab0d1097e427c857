// Start and shutdown of the background threads, read back from the system by
// name, and the on-demand threads a shutdown waits for.
#include "qv-core/state/threads.h"

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "qv-core/engine/engine_idle.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/sources/folder_watcher.h"
#include "qv-core/sources/sources_state.h"
#include "qv-core/state/events.h"
#include "qv-core/tests/eventually.h"
#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// The names of this process's live threads, as the system reports them.
std::multiset<std::string> live_thread_names() {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

size_t count_prefix(const std::multiset<std::string>& names, std::string_view prefix) {
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

// The "qv-" threads still alive, once they have had a moment to go: an
// on-demand thread (the dictionary's unpacking, say) is counted until its body
// returns and leaves the system's task list just after.
size_t live_qv_threads_after_a_moment() {
  eventually([] { return count_prefix(live_thread_names(), "qv-") == 0; });
  return count_prefix(live_thread_names(), "qv-");
}

class ThreadsTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    write_bytes(dir.path() / ".running", "1");
    core->english.store(true);
  }
  void TearDown() override { shutdown_core(core, bodies); }

  BackgroundBodies bodies = default_background_bodies();
};

TEST_F(ThreadsTest, StartsEveryThreadInOrderAndShutsDownCleanly) {
  set_setting("params", R"({"chunkChars":500,"ocrLang":"zh_en","workers":3,"embedModel":"BGE-M3"})");
  std::atomic<bool> smart_ran{false};
  bodies.recompute_smart_folders_on_start = [&](CoreState&) {
    smart_ran = true;
    return Answer<void>();
  };
  start_background_threads(core, bodies);

  EXPECT_EQ(background_thread_names(core),
            (std::vector<std::string>{"qv-live", "qv-worker-0", "qv-worker-1", "qv-worker-2", "qv-index-writer",
                                      "qv-availability", "qv-smart", "qv-mail", "qv-engine-idle", "qv-auto-backup",
                                      "qv-broadcaster"}));
  auto names = live_thread_names();
  for (const char* n : {"qv-live", "qv-worker-0", "qv-worker-1", "qv-worker-2", "qv-index-writer", "qv-availability",
                        "qv-mail", "qv-engine-idle", "qv-auto-backup", "qv-broadcaster"})
    EXPECT_EQ(names.count(n), 1u) << n;

  shutdown_core(core, bodies);
  EXPECT_TRUE(smart_ran.load());
  EXPECT_TRUE(core->stop.load());
  EXPECT_TRUE(background_thread_names(core).empty());
  EXPECT_EQ(live_qv_threads_after_a_moment(), 0u);
  EXPECT_EQ(logs().back().msg, "Closed normally");
  // Said once the library's connection is closed; its lock stays taken.
  ASSERT_TRUE(core->library_closed);
  EXPECT_EQ(core->library_closed->db().handle(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".running"));

  // A second shutdown does nothing.
  size_t lines = logs().size();
  shutdown_core(core, bodies);
  EXPECT_EQ(logs().size(), lines);
}

// How often each named thread of this process has given up the processor of
// its own accord (a sleep, a wait): each wake-up of a sleeping thread adds one.
std::map<std::string, long> voluntary_switches() {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) out[name] += std::stol(line.substr(24));
  }
  return out;
}

// With nothing to do, the workers, the keyword writer and its checkpoints, the
// folder watcher (watching a source), the mail scheduler, the availability
// monitor, the engine's idle stop, the backup and the broadcaster sleep until
// work, a change or the stop: over three idle seconds none wakes more than a
// few times, where a thread turning on a clock of 100-250 ms wakes twelve
// times or more. A change wakes the workers and the broadcaster at once, a
// request for a watch pass wakes the watcher, and the stop ends every one of
// them promptly.
TEST_F(ThreadsTest, IdleThreadsSleepUntilWorkAChangeOrTheStop) {
  set_setting("params", R"({"chunkChars":500,"ocrLang":"zh_en","workers":2,"embedModel":"BGE-M3"})");
  ScratchDir watched;
  write_bytes(watched.path() / "a.txt", "alpha");
  exec(LibraryLock(*core).db(),
       "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES('w','ws_personal','w',?1,"
       "'ok','local_user',1)",
       {watched.path().string()});
  bodies.run_folder_watcher = [](std::shared_ptr<CoreState> c, ReadySender ready) {
    run_folder_watcher(std::move(c), std::move(ready));
  };
  bodies.run_next_job = run_next_job;
  bodies.run_keyword_writer = run_keyword_writer;
  bodies.run_mail_scheduler = [](std::shared_ptr<CoreState> c) { run_mail_scheduler(c, real_scheduler_clock(c->stop)); };
  bodies.monitor_source_availability = monitor_source_availability;
  bodies.run_engine_idle_monitor = run_engine_idle_monitor;
  start_background_threads(core, bodies);
  // The start's own work settles: the watch's first scan, its document, and
  // the cut of the log once commits pause.
  auto busy = [&] {
    return db_query_row(LibraryLock(*core).db(), "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')", {},
                        [](DbRow& r) { return r.i64(0); })
        .value_or(std::nullopt)
        .value_or(0);
  };
  ASSERT_TRUE(eventually([&] { return busy() == 0; }));
  std::this_thread::sleep_for(2500ms);

  const auto before = voluntary_switches();
  std::this_thread::sleep_for(3s);
  const auto after = voluntary_switches();
  // The broadcaster looks once a second for answers from outside the library
  // (a wake and its 100 ms turn); the others wake at most for a worker's
  // mail pass every 2 s. On a clock of 100-250 ms each would wake 12-30 times.
  const std::map<std::string, long> most = {
      {"qv-worker-0", 4},    {"qv-worker-1", 4}, {"qv-availability", 4}, {"qv-engine-idle", 4},
      {"qv-auto-backup", 4}, {"qv-live", 4},     {"qv-index-writer", 4}, {"qv-checkpoint", 4},
      {"qv-mail", 4},        {"qv-broadcaster", 9}};
  for (const auto& [name, limit] : most) {
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_LE(after.at(name) - before.at(name), limit) << name << " woke with nothing to do";
  }

  // Each is woken by what it waits for: the workers by a write to the job
  // queue, the broadcaster by a page's sink (nobody listened so far), the
  // watcher by a request to watch again.
  const auto rung = voluntary_switches();
  exec(LibraryLock(*core).db(), "UPDATE job SET updated_at=updated_at+1 WHERE id=(SELECT MIN(id) FROM job)");
  set_state_sink(core, [](const GuiSnapshot&) {});
  core->sources.get().rewatch_requested.store(true);
  // Each sleeper wakes for the change, and the two it is meant for take it
  // (the workers' own clock is minutes, far past this wait).
  for (const char* name : {"qv-worker-0", "qv-worker-1", "qv-broadcaster", "qv-live"})
    EXPECT_TRUE(eventually([&] { return voluntary_switches().at(name) - rung.at(name) >= 1; }))
        << name << " slept through a change";
  EXPECT_TRUE(eventually([&] { return !core->state_changed.load(); })) << "the broadcaster took no change";
  EXPECT_TRUE(eventually([&] { return !core->sources.get().rewatch_requested.load(); }))
      << "the watcher took no request";

  // A sleeper the stop did not wake is left behind at the join's limit and
  // the close is no normal one; one that ended only at its own clock (a
  // worker's mail pass every 2 min, the engine's idle look every 30 s) would
  // take far longer than this.
  const auto stop_at = std::chrono::steady_clock::now();
  shutdown_core(core, bodies);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 20s) << "the stop wakes every sleeper";
  for (const auto& e : logs()) EXPECT_EQ(e.msg.find("did not end at shutdown"), std::string::npos) << e.msg;
  // Idle kept threads (a drive's looks, the kit refresh) are told to end by
  // the stop and leave the process a moment later.
  EXPECT_TRUE(eventually([&] { return count_prefix(live_thread_names(), "qv-") == 0u; }));
  EXPECT_EQ(logs().back().msg, "Closed normally");
}

TEST_F(ThreadsTest, WorkerCountIsTheParameterWithinOneToFour) {
  struct Case {
    const char* params;  // nullptr: no setting
    uint32_t workers;
  } cases[] = {
      {nullptr, 2},
      {R"({"chunkChars":500,"ocrLang":"zh_en","workers":0,"embedModel":"BGE-M3"})", 1},
      {R"({"chunkChars":500,"ocrLang":"zh_en","workers":4,"embedModel":"BGE-M3"})", 4},
      {R"({"chunkChars":500,"ocrLang":"zh_en","workers":9,"embedModel":"BGE-M3"})", 4},
      {R"(not json)", 2},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<CoreState>();
    fresh->data_dir = dir.path();
    LibraryLock(*fresh).db() = open_db(dir.db_path());
    exec(LibraryLock(*fresh).db(), "DELETE FROM setting WHERE key='params'");
    if (c.params) {
      exec(LibraryLock(*fresh).db(), "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','params',?1)", {c.params});
    }
    start_background_threads(fresh, bodies);
    auto names = background_thread_names(fresh);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("qv-worker-"); }),
              static_cast<long>(c.workers))
        << (c.params ? c.params : "unset");
    EXPECT_EQ(names.size(), c.workers + 8u);
    shutdown_core(fresh, bodies);
  }
}

TEST_F(ThreadsTest, WorkersStartAfterTheWatchersFirstPass) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  struct Case {
    const char* name;
    bool signal;  // false: the watcher ends without signalling
  } cases[] = {{"signals", true}, {"ends first", false}};
  for (const auto& c : cases) {
    order.clear();
    auto fresh = std::make_shared<CoreState>();
    fresh->data_dir = dir.path();
    LibraryLock(*fresh).db() = open_db(dir.db_path());
    BackgroundBodies b = bodies;
    b.run_folder_watcher = [&, signal = c.signal](std::shared_ptr<CoreState> core, ReadySender ready) {
      std::this_thread::sleep_for(50ms);  // a first pass that takes a while
      note("watch pass");
      if (!signal) return;  // the sending end goes with the thread
      ready.send();
      while (!core->stop.load()) std::this_thread::sleep_for(kStopPollInterval);
    };
    b.run_next_job = [&](std::shared_ptr<CoreState> core) {
      note("worker");
      while (!core->stop.load()) std::this_thread::sleep_for(150ms);
    };
    start_background_threads(fresh, b);
    shutdown_core(fresh, b);
    ASSERT_FALSE(order.empty()) << c.name;
    EXPECT_EQ(order.front(), "watch pass") << c.name;
    EXPECT_EQ(std::count(order.begin(), order.end(), "worker"), 2) << c.name;
  }
}

TEST_F(ThreadsTest, AShutdownDuringTheWaitForTheWatcherIsNotHeldUp) {
  std::atomic<bool> watching{false}, worker_ran{false};
  // A watcher whose first pass never ends until the stop.
  bodies.run_folder_watcher = [&](std::shared_ptr<CoreState> c, ReadySender) {
    watching = true;
    while (!c->stop.load()) std::this_thread::sleep_for(10ms);
  };
  bodies.run_next_job = [&](std::shared_ptr<CoreState> c) {
    worker_ran = true;
    while (!c->stop.load()) std::this_thread::sleep_for(10ms);
  };
  std::thread starter([&] { start_background_threads(core, bodies); });
  while (!watching.load()) std::this_thread::sleep_for(5ms);
  shutdown_core(core, bodies);
  // The shutdown took the watcher while the start still waited for it; the
  // start then gives up instead of starting workers nobody will join.
  EXPECT_TRUE(background_thread_names(core).empty());
  starter.join();
  EXPECT_FALSE(worker_ran.load());
  EXPECT_TRUE(background_thread_names(core).empty());
  EXPECT_EQ(live_qv_threads_after_a_moment(), 0u);
  EXPECT_EQ(logs().back().msg, "Closed normally");
}

TEST_F(ThreadsTest, ShutdownWaitsForABusyWorkerAndOnDemandWork) {
  std::atomic<bool> job_started{false}, job_finished{false}, copy_finished{false};
  bodies.run_next_job = [&](std::shared_ptr<CoreState> core) {
    bool first = true;
    while (!core->stop.load()) {
      if (first && !job_started.exchange(true)) {
        // A job that does not look at the stop flag while it runs.
        std::this_thread::sleep_for(700ms);
        job_finished = true;
      }
      first = false;
      std::this_thread::sleep_for(150ms);
    }
  };
  start_background_threads(core, bodies);
  ASSERT_TRUE(spawn_on_demand("qv-mail-b-copy", [&] {
    std::this_thread::sleep_for(400ms);
    copy_finished = true;
  }));
  while (!job_started.load()) std::this_thread::sleep_for(10ms);

  auto t0 = std::chrono::steady_clock::now();
  shutdown_core(core, bodies);
  auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_TRUE(job_finished.load());
  EXPECT_TRUE(copy_finished.load());
  EXPECT_EQ(on_demand_threads_running(), 0u);
  EXPECT_EQ(logs().back().msg, "Closed normally");
  // The job plus a few turns of every loop; generous for a loaded machine.
  EXPECT_LT(took, 20s);
}

TEST_F(ThreadsTest, AThreadLeftBehindKeepsTheRunningMarkForTheNextStart) {
  // A thread held past the join limit (as by a drive that does not answer)
  // may be in the middle of a step: the close is not a clean one.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  bodies.run_mail_scheduler = [release, ended](std::shared_ptr<CoreState>) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    ended->store(true);
  };
  start_background_threads(core, bodies);
  shutdown_core(core, bodies);
  const auto entries = logs();
  release->store(true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".running"));
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const LogEntry& e) { return e.msg == "Closed normally"; }));
  EXPECT_NE(entries.back().msg.find("qv-mail"), std::string::npos) << entries.back().msg;
  // No drive was looked at: the words do not blame one.
  EXPECT_EQ(entries.back().msg.find("drive"), std::string::npos) << entries.back().msg;
  while (!ended->load()) std::this_thread::sleep_for(5ms);
}

TEST_F(ThreadsTest, AHolderOfTheLibraryPastTheJoinIsWaitedForSaidSoAndTheCloseIsClean) {
  // A long write that lets the library go only once it has rolled back after
  // the stop, and a thread that waits for the library without giving up at
  // the stop (it ends once the write lets go).
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto waiter_got = std::make_shared<std::atomic<bool>>(false);
  bodies.run_mail_scheduler = [release, holding](std::shared_ptr<CoreState> c) {
    LibraryLock lk(*c);
    holding->store(true);
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  bodies.run_engine_idle_monitor = [holding, waiter_got](std::shared_ptr<CoreState> c) {
    while (!holding->load()) std::this_thread::sleep_for(5ms);
    LibraryLock lk(*c);
    waiter_got->store(true);
  };
  start_background_threads(core, bodies);
  ASSERT_TRUE(eventually([&] { return holding->load(); }, 60s));
  auto shutdown = std::async(std::launch::async, [&] { shutdown_core(core, bodies); });
  auto said = [&] {
    const auto entries = logs();
    return std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
      return e.msg.find("waiting for qv-mail to let the library go") != std::string::npos;
    });
  };
  // The shutdown says whom it waits for once the join is past; only then is
  // the write let go.
  ASSERT_TRUE(eventually(said, 60s)) << (logs().empty() ? "" : logs().back().msg);
  release->store(true);
  ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready);
  shutdown.get();
  EXPECT_TRUE(waiter_got->load());
  const auto entries = logs();
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const LogEntry& e) { return e.msg.find("did not end") != std::string::npos; }));
  EXPECT_EQ(entries.back().msg, "Closed normally");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".running"));
  // Let go by its holder, the library was closed by the shutdown, which keeps its lock.
  EXPECT_TRUE(core->library_closed);
}

TEST_F(ThreadsTest, FailuresInsideThreadsAreLoggedAndDoNotStopTheShutdown) {
  bodies.recompute_smart_folders_on_start = [](CoreState&) -> Answer<void> {
    return std::unexpected(ApiError{"E_DB", "database is locked", std::nullopt, Json::object()});
  };
  bodies.run_mail_scheduler = [](std::shared_ptr<CoreState>) { throw std::runtime_error("boom"); };
  start_background_threads(core, bodies);
  shutdown_core(core, bodies);
  auto entries = logs();
  auto has = [&](std::string_view code, std::string_view msg) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LogEntry& e) { return e.code == code && e.msg == msg; });
  };
  EXPECT_TRUE(has("E_DB", "Recalculating smart folders at startup failed: database is locked"));
  EXPECT_TRUE(has("E_INTERNAL", "Background thread qv-mail ended unexpectedly: boom"));
  EXPECT_EQ(entries.back().msg, "Closed normally");
}

TEST(ReadySignal, WaitEndsOnSignalOrOnTheSendersEnd) {
  {
    auto [send, recv] = make_ready_signal();
    send.send();
    EXPECT_TRUE(recv.wait_for(5s));
  }
  {
    auto [send, recv] = make_ready_signal();
    { ReadySender gone(std::move(send)); }
    EXPECT_FALSE(recv.wait_for(5s));
  }
}

}  // namespace
}  // namespace qv::testing
