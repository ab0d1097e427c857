// Threads started on demand: the engine warm-up, the engine's output readers
// over real pipes, the LLM connection test, the saved-copy and first-check
// threads, the offline-kit cache, similarity rows and missing engine entries.
#include "qv-core/state/on_demand.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "qv-core/db/queries_core.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

// The buffer starts as zeros, so a failed lookup gives an empty string. Linux limits a thread name
// to 15 characters and a terminator, which fits easily.
std::string this_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Each test swaps functions in ods for its own, starts the work with shared(), and calls drain()
// before it looks at the outcome.
class OnDemandTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    // PipeFeed may write after the reader has closed its end. By default that signal would end the
    // whole test process; ignored, the write fails with -1 and the writer's loop stops.
    std::signal(SIGPIPE, SIG_IGN);
    ods = default_on_demand_services();
    // A failed read of the store and a store without this key both come back as no key.
    ods.read_llm_api_key = [this](CoreState&, const std::string& provider) -> std::optional<std::string> {
      auto k = creds->read(kCredentialService, "llm:" + provider);
      if (!k || !*k) return std::nullopt;
      return **k;
    };
  }
  // Copies ods as it is at the call, so later changes to ods do not reach a thread already
  // started. The copied functions still refer to the test's locals, so drain() must run before
  // those go out of scope.
  std::shared_ptr<const OnDemandServices> shared() { return std::make_shared<const OnDemandServices>(ods); }
  // A failed assertion here returns only from this helper; the calling test goes on.
  void drain() { ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::seconds(30))); }

  OnDemandServices ods;
};

// ---- warm-up ----

TEST_F(OnDemandTest, WarmupOutcomesAreLoggedAndAlwaysClearTheFlag) {
  struct Case {
    bool ok;
    bool stopping;
    const char* want_log;  // nullptr: nothing logged
  } cases[] = {
      {true, false, "AI Engine warmed up"},
      {false, false, "AI Engine warm-up failed (no warm-up for 5 minutes; real searches still try): engine gone"},
      {false, true, nullptr},
  };
  core->english.store(true);
  for (const auto& c : cases) {
    std::string sent;
    // Packs all arguments and the name of the calling thread into one string, so that a single
    // comparison covers method, parameters, timeout, priority and thread.
    ods.engine_request = [&](CoreState&, const std::string& method, const Json& params, std::chrono::seconds timeout,
                             uint8_t priority) -> Answer<Json> {
      sent = method + " " + json_write(params) + " " + std::to_string(timeout.count()) + " " +
             std::to_string(priority) + " " + this_thread_name();
      if (c.ok) return Json::object();
      return std::unexpected(api_error_no_key("E_ENGINE", "engine gone"));
    };
    core->stop.store(c.stopping);
    const size_t before = logs().size();
    EXPECT_EQ(start_engine_warmup(core, shared()), "started");
    drain();
    // After the JSON come the timeout in seconds, the priority and the thread's name.
    EXPECT_EQ(sent, R"(embed {"kind":"query","max_tokens":16,"text":["预热"]} 120 1 qv-engine-warm)");
    // Checked for success, failure and stop alike: a flag left set would make the next start
    // answer already_warming.
    EXPECT_FALSE(core->engine_warming.load());
    EXPECT_GT(core->engine_last_activity_ms.load(), 0);
    if (c.want_log) {
      ASSERT_EQ(logs().size(), before + 1);
      EXPECT_EQ(logs().back().msg, c.want_log);
      EXPECT_EQ(logs().back().level, c.ok ? "info" : "warn");
    } else {
      EXPECT_EQ(logs().size(), before);
    }
  }
  // The last case leaves the stop flag set; it is cleared before the fixture is torn down.
  core->stop.store(false);
}

TEST_F(OnDemandTest, ASecondWarmupWhileOneRunsIsRefused) {
  // Set by hand to stand for a running warm-up; no thread is behind it.
  core->engine_warming.store(true);
  ods.engine_request = [](CoreState&, const std::string&, const Json&, std::chrono::seconds, uint8_t) -> Answer<Json> {
    ADD_FAILURE() << "no request while a warm-up runs";
    return Json();
  };
  EXPECT_EQ(start_engine_warmup(core, shared()), "already_warming");
  // The flag belongs to the warm-up already running, so a refused call must not clear it.
  EXPECT_TRUE(core->engine_warming.load());
  EXPECT_GT(core->engine_last_activity_ms.load(), 0);
}

// ---- engine output readers ----

// Writes `data` into a new pipe from its own thread (closing it after); the read end.
struct PipeFeed {
  // PipeFeed does not close this end. The reader, or the test itself, has to, or a writer with
  // more data than the pipe holds would stay blocked and the destructor would wait for it.
  int read_fd = -1;
  std::thread writer;
  // Writing needs its own thread: the pipe's buffer is far smaller than the test data, so a write
  // from the test's thread would block before any reading began.
  explicit PipeFeed(std::string data) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd = fds[0];
    writer = std::thread([w = fds[1], data = std::move(data)] {
      size_t off = 0;
      // One write may take only part of the data, so the loop goes on from the offset reached.
      while (off < data.size()) {
        ssize_t n = write(w, data.data() + off, data.size() - off);
        if (n <= 0) break;  // the reader stopped and closed its end
        off += static_cast<size_t>(n);
      }
      // Closing the write end gives the reader its end of input; without it a reader that wants
      // more would wait without end.
      close(w);
    });
  }
  ~PipeFeed() { writer.join(); }
};

TEST_F(OnDemandTest, StderrLinesAreLoggedUpToTheLimitThenReadingStops) {
  // Exactly at the limit, so this line must still be accepted; the one after it in the data is a
  // single byte longer.
  const std::string exact(kEngineStderrLineLimit, 'e');
  std::string data = std::string(R"({"level":"warn","msg":"model cache cold"})") + "\n" + "plain line\r\n" + exact +
                     "\n" + std::string(kEngineStderrLineLimit + 1, 'x') + "\n" + "never read\n";
  PipeFeed feed(std::move(data));
  const size_t before = logs().size();
  core->english.store(true);
  // Runs on the test's own thread and returns when reading stops, so the log can be checked at
  // once.
  read_engine_stderr(core, feed.read_fd);

  auto all = logs();
  // Three accepted lines and one message about the limit. The overlong line and the one after it
  // add no entry of their own.
  ASSERT_EQ(all.size(), before + 4);
  // A JSON line supplies its own level and message, while the plain line is logged as it stands
  // without its CR LF.
  EXPECT_EQ(all[before].level, "warn");
  EXPECT_EQ(all[before].src, "engine");
  EXPECT_EQ(all[before].msg, "model cache cold");
  EXPECT_EQ(all[before + 1].msg, "plain line");
  EXPECT_EQ(all[before + 2].msg.size(), exact.size());
  EXPECT_EQ(all[before + 3].msg, "A log line from the AI Engine exceeded the 1 MiB limit; later log lines are not read");
}

TEST_F(OnDemandTest, StdoutLinesReachTheWaitingRequestUntilAnOverlongLineEndsTheOutput) {
  const std::string exact(kEngineStdoutLineLimit, 'o');
  std::string data = "{\"id\":1}\r\n" + std::string("bad \xff byte\n") + exact + "\n" +
                     std::string(kEngineStdoutLineLimit + 10, 'x') + "\n" + "{\"id\":2}\n";
  PipeFeed feed(std::move(data));
  // The sender goes to the reader's thread and the receiver stays here, so lines are taken out
  // while more are still being read.
  auto [sender, receiver] = make_engine_reply_channel();
  core->english.store(true);
  std::thread reader(
      [&, s = std::make_shared<EngineReplySender>(std::move(sender))]() mutable {
        read_engine_stdout(std::move(*s), core, feed.read_fd);
      });

  std::vector<std::string> got;
  std::string line;
  EngineReplyReceiver::Status st;
  // Each wait has its own limit of 60 seconds. A timeout also leaves the loop, and the check for
  // Ended below then tells it from a proper end of output.
  while ((st = receiver.receive(line, std::chrono::seconds(60))) == EngineReplyReceiver::Status::Line) {
    got.push_back(std::move(line));
  }
  // Joined before the log is read, since the reader may still be writing its last entry when the
  // channel ends.
  reader.join();
  EXPECT_EQ(st, EngineReplyReceiver::Status::Ended);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"id\":1}");
  // The byte 0xFF is not valid UTF-8 and arrives as U+FFFD, whose three bytes are EF BF BD; the
  // rest of the line is kept.
  EXPECT_EQ(got[1], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(got[2].size(), exact.size());
  EXPECT_EQ(logs().back().level, "error");
  EXPECT_EQ(logs().back().code, "E_ENGINE");
  // 64 MiB is 67108864 bytes, so reading gave up two bytes past the limit although the line runs
  // ten bytes past it.
  EXPECT_EQ(logs().back().msg, "A result line from the AI Engine exceeded the 64 MiB limit (67108866 bytes read); "
                               "stopped reading");
}

TEST_F(OnDemandTest, StdoutForwardingStopsWhenNobodyReceives) {
  PipeFeed feed("one\ntwo\nthree\n");
  // The receiver is moved into an inner scope and destroyed there, so the sender has nobody left
  // to send to.
  auto [sender, receiver] = make_engine_reply_channel();
  { EngineReplyReceiver gone(std::move(receiver)); }
  PipeLineReader reader(feed.read_fd);
  // The first line, "one", is well within the limit of 16, so the empty result comes from the
  // missing receiver and not from the length.
  EXPECT_EQ(forward_engine_stdout_line(reader, 16, sender), std::nullopt);
  close(feed.read_fd);
}

// ---- LLM connection test ----

TEST_F(OnDemandTest, ConnectionTestOutcomes) {
  // Without a key the service is not asked. A single model is selected by itself; with two, the
  // profile's model stays empty.
  struct Case {
    const char* name;
    bool key;
    std::vector<std::string> models;  // empty with `fail`: the service fails
    bool fail;
    bool english;
    const char* want_status;
    const char* want_msg;
    const char* want_model;  // the profile's model afterwards
    const char* want_last_log;
  } cases[] = {
      {"no key", false, {}, false, true, "error", "No API key yet", "", "Connection test failed: No API key yet"},
      {"service error", true, {}, true, false, "error", "401 密钥不对", "", "测试连接失败：401 密钥不对"},
      {"one model", true, {"deepseek-chat"}, false, true, "ok", "Connected. Models available: 1", "deepseek-chat",
       "Only one model is available; selected it automatically: deepseek-chat"},
      {"two models", true, {"a", "b"}, false, false, "ok", "连接成功，可用模型 2 个", "", "测试连接成功，读到 2 个模型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile and the key are rebuilt for each case, so a model selected in one round cannot
    // pass for the result of the next.
    exec(db(), "DELETE FROM llm_profile");
    ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek"})").has_value());
    (void)creds->remove(kCredentialService, "llm:deepseek");
    if (c.key) {
      ASSERT_TRUE(creds->write(kCredentialService, "llm:deepseek", "sk-test-1234").has_value());
    }
    int requests = 0;
    ods.test_llm_connection = [&](CoreState&, const std::string& provider, const std::string& key,
                                  bool) -> std::expected<std::vector<std::string>, std::string> {
      ++requests;
      EXPECT_EQ(provider, "deepseek");
      EXPECT_EQ(key, "sk-test-1234");
      if (c.fail) return std::unexpected(std::string("401 密钥不对"));
      return c.models;
    };
    core->english.store(c.english);
    // Puts the state where a running test would have it, so each outcome must replace "testing".
    // The changed flag is cleared afterwards, so that only the thread's result can set it.
    set_llm_test_state(*core, "testing");
    core->state_changed.store(false);
    start_llm_connection_test(core, "deepseek", c.english, shared());
    drain();

    // The count separates a missing key, which must stop the test before any request, from a
    // refusal by the service.
    EXPECT_EQ(requests, c.key ? 1 : 0);
    {
      // The test's thread writes this state under the same mutex; the scope ends before the
      // database and the log are read.
      std::lock_guard lk(core->llm_test_mu);
      EXPECT_EQ(core->llm_test.status, c.want_status);
      EXPECT_EQ(core->llm_test.message.value_or("<none>"), c.want_msg);
      EXPECT_EQ(core->llm_test.models, c.fail || !c.key ? std::vector<std::string>{} : c.models);
    }
    EXPECT_TRUE(core->state_changed.load());
    EXPECT_EQ(read_llm_profile(db()).model, c.want_model);
    EXPECT_EQ(logs().back().msg, c.want_last_log);
  }
}

TEST_F(OnDemandTest, ASingleModelIsNotSelectedOverAChosenModelOrAnotherProvider) {
  ods.test_llm_connection = [](CoreState&, const std::string&, const std::string&,
                               bool) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"only"};
  };
  ASSERT_TRUE(creds->write(kCredentialService, "llm:deepseek", "sk-1").has_value());
  ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek","model":"chosen"})").has_value());
  // Runs on the calling thread, so no drain() is needed before the checks.
  run_llm_connection_test(*core, "deepseek", false, ods);
  EXPECT_EQ(read_llm_profile(db()).model, "chosen");
  ASSERT_TRUE(call("llm.set", R"({"provider":"openai"})").has_value());
  // The result is for deepseek while the profile has moved on to openai, so the model found must
  // not be written into it. The log then has the plain count and no word of a selection.
  run_llm_connection_test(*core, "deepseek", false, ods);
  EXPECT_EQ(read_llm_profile(db()).model, "");
  EXPECT_EQ(logs().back().msg, "测试连接成功，读到 1 个模型");
  std::lock_guard lk(core->llm_test_mu);
  EXPECT_EQ(core->llm_test.status, "ok");
}

// ---- saved copy and first mail check ----

TEST_F(OnDemandTest, ACopyThreadAlwaysFreesTheCopy) {
  for (bool fails : {false, true}) {
    std::vector<std::string> calls;
    // The second round throws instead of returning an error, to show that the clean-up also
    // follows an exception.
    ods.run_mail_copy_job = [&](CoreState&, const std::string& id) -> Answer<void> {
      calls.push_back("run " + id + " in " + this_thread_name());
      if (fails) throw std::runtime_error("disk gone");
      return {};
    };
    ods.settle_unfinished_copy = [&](CoreState&, const std::string& id, const ApiError& e) {
      calls.push_back("settle " + id + " " + e.code);
    };
    ods.remove_copy_stage_dir = [&](CoreState&, const std::string& id) { calls.push_back("stage " + id); };
    ods.release_active_copy = [&](const MailCopyKey& k) { calls.push_back("release " + k.copy_id); };
    core->state_changed.store(false);
    ASSERT_TRUE(start_mail_copy_thread(core, "c1", MailCopyKey{dir.path(), "default", "c1"}, shared()));
    drain();
    std::vector<std::string> want{"run c1 in qv-mail-b-copy"};
    // The exception is turned into an E_INTERNAL error, and the copy is settled with it before the
    // clean-up.
    if (fails) want.push_back("settle c1 E_INTERNAL");
    // The release comes last, so the copy's key stays taken until its stage directory has been
    // dealt with.
    want.insert(want.end(), {"stage c1", "release c1"});
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(core->state_changed.load());
  }
}

TEST_F(OnDemandTest, FirstMailCheckRunsForTheNewAccountAndDropsItsOutcome) {
  std::string seen;
  ods.run_first_mail_check = [&](CoreState&, const std::string& account) -> Answer<void> {
    seen = account + " in " + this_thread_name();
    return std::unexpected(api_error_no_key("E_MAIL", "login refused"));
  };
  // The count must return to this value after the thread ends; a reference left behind would keep
  // the core alive.
  const long refs = core.use_count();
  ASSERT_TRUE(start_first_mail_check(core, "acct-1", shared()));
  drain();
  EXPECT_EQ(seen, "acct-1 in qv-mail-first");
  EXPECT_EQ(core.use_count(), refs);
}

// ---- offline kit ----

TEST_F(OnDemandTest, OfflineKitIsLookedForInTheBackgroundFromTheFirstCallThenEveryTenSeconds) {
  // The cache reads this variable as its clock, so the test moves time by hand and waits no real
  // ten seconds.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::atomic<int> looks{0};
  std::atomic<bool> present{true};
  // Holds a background look, as a drive that does not answer would.
  std::atomic<bool> hold{true};
  OfflineKitCache cache(
      [&] {
        ++looks;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return present.load();
      },
      [&] { return now; });
  // 0 means that no look has answered yet; below, 2 stands for a kit that was found.
  EXPECT_EQ(cache.cached(), 0);
  EXPECT_FALSE(cache.available()) << "the first call answers while its look still hangs";
  EXPECT_FALSE(cache.available()) << "and a second one starts no second look";
  EXPECT_EQ(cache.answers(), 0u);
  // Must come before drain(), which would otherwise wait for a look that cannot finish.
  hold = false;
  drain();
  EXPECT_EQ(looks.load(), 1);
  EXPECT_EQ(cache.cached(), 2);
  EXPECT_EQ(cache.answers(), 1u) << "the first look's answer is counted once";
  EXPECT_TRUE(cache.available());

  present = false;
  // One millisecond short of ten seconds no look starts; the single millisecond added below makes
  // 10000 and brings the second one.
  now += std::chrono::milliseconds(9999);
  EXPECT_TRUE(cache.available());
  drain();
  EXPECT_EQ(looks.load(), 1);

  now += std::chrono::milliseconds(1);
  // Holding the look makes sure it cannot finish before available() returns, so the true can only
  // be the old cached answer.
  hold = true;
  EXPECT_TRUE(cache.available()) << "answers from the cache while the refresh runs";
  hold = false;
  drain();
  EXPECT_EQ(looks.load(), 2);
  EXPECT_FALSE(cache.available());
  drain();
  EXPECT_EQ(cache.answers(), 2u) << "a look that changes the answer is counted";
  // A look that finds what the last one found changes nothing to push.
  now += std::chrono::seconds(10);
  EXPECT_FALSE(cache.available());
  drain();
  EXPECT_EQ(looks.load(), 3);
  EXPECT_EQ(cache.answers(), 2u);
}

TEST_F(OnDemandTest, OfflineKitRefreshesRunOnOneKeptThread) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::atomic<int> looks{0};
  std::mutex names_mu;
  std::set<std::string> names;
  OfflineKitCache cache(
      [&] {
        ++looks;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The look runs on a background thread, so the set it shares with the test is guarded.
        std::lock_guard lk(names_mu);
        names.insert(name);
        return true;
      },
      [&] { return now; });
  for (int i = 0; i < 5; ++i) {
    cache.available();
    // Each look must end before the clock moves, so that all five calls start one of their own.
    // The wait returns although the kept thread lives on: it covers running work, not idle
    // threads.
    drain();
    now += kOfflineKitRecheck;
  }
  EXPECT_EQ(looks.load(), 5);
  EXPECT_EQ(cache.threads_started(), 1u) << "every refresh after the first reuses the kept thread";
  EXPECT_EQ(names, std::set<std::string>{kOfflineKitThread});
  // Once ended idle (as at the core's stop), the next refresh starts it again.
  end_idle_kept_threads();
  cache.available();
  drain();
  // The clock was moved once more after the fifth round, so this call is due and adds a sixth
  // look.
  EXPECT_EQ(looks.load(), 6);
}

// ---- pure steps ----

TEST(SimilarityRows, OnlyTheStrictUpperTriangleOfTheWorkersRowsIsWritten) {
  // The lengths differ on purpose. With the reversed order in items, the matrix rows are {1,1},
  // {3,1,9}, {0,2} and {1,0}.
  const std::vector<std::vector<float>> vectors{{1, 0}, {0, 2}, {3, 1, 9}, {1, 1}};
  const std::vector<size_t> items{3, 2, 1, 0};  // matrix row i is vectors[items[i]]
  // A block's first global row is block times rows_in_block. The second case has one row given,
  // local row 0, which is global row 1 * 3 + 0 = 3, the last of four.
  struct Case {
    size_t block, rows_in_block, rows_given;
    std::vector<std::pair<size_t, size_t>> written;  // (local row, column)
  } cases[] = {
      {0, 4, 4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
      {1, 3, 1, {}},                      // last block: global row 3 has nothing right of it
      {0, 3, 3, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
  };
  for (const auto& c : cases) {
    // No product of these vectors is -100, so a cell that still has it was not written; the
    // diagonal and the cells left of it must keep it.
    std::vector<float> rows(c.rows_given * 4, -100.0f);
    fill_similarity_rows(rows, 4, vectors, items, c.block, c.rows_in_block);
    for (size_t j = 0; j < c.rows_given; ++j) {
      for (size_t i = 0; i < 4; ++i) {
        const bool want = std::find(c.written.begin(), c.written.end(), std::pair(j, i)) != c.written.end();
        const size_t g = c.block * c.rows_in_block + j;
        // For example, row 0 and column 1 of the first case give {1,1} times {3,1,9} = 3 + 1 = 4,
        // and the 9 has no partner.
        const float expect = want ? dot_f32(vectors[items[g]], vectors[items[i]]) : -100.0f;
        EXPECT_EQ(rows[j * 4 + i], expect) << "row " << j << " col " << i;
      }
    }
  }
  EXPECT_EQ(dot_f32(vectors[2], vectors[0]), 3.0f);  // the shorter length counts
}

TEST(MissingEntries, YieldsEachMissingNameInOrder) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "wheels");
  const std::vector<std::string> names{"python", "wheels", "models"};
  // The iterator is passed by reference and moves past each name looked at, so the second call
  // starts at "wheels", finds it on disk and goes on to "models".
  auto it = names.begin();
  EXPECT_EQ(next_missing_entry(it, names.end(), dir.path()), "python");
  EXPECT_EQ(next_missing_entry(it, names.end(), dir.path()), "models");
  EXPECT_EQ(next_missing_entry(it, names.end(), dir.path()), std::nullopt);
}

}  // namespace
}  // namespace qv::testing
