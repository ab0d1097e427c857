// The command pool on its way out: a command the system holds does not hold
// the stop, and its thread, left behind, ends safely after the pool is gone.
// A growing pool. The command bridge over a real core, as the desktop window
// uses it: commands waiting on a far server never keep a quick one, nor one
// another, from a thread.
#include "app/command_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <future>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/command_bridge.h"
#include "qv-base/json_read.h"
#include "app/pool_threads.h"
#include "app/tests/program_runner.h"
#include "app/tests/silent_server.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

TEST(CommandPool, AStuckCommandIsLeftBehindAndTheQueuedOnesAreAnswered) {
  // Stands for a command held by a drive that does not answer: released only
  // after the pool has been stopped and destroyed.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::atomic<int> refused{0};
  {
    CommandPool pool(1);
    ASSERT_TRUE(pool.submit([released, started, finished](bool run) {
      ASSERT_TRUE(run);
      started->set_value();
      released.wait();
      finished->set_value();
    }));
    ASSERT_EQ(started->get_future().wait_for(60s), std::future_status::ready);
    // The only thread is busy: these wait in the queue.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.submit([&refused](bool run) {
        if (!run) ++refused;
      }));
    EXPECT_FALSE(pool.stopping());
    EXPECT_EQ(pool.stop(50ms), 1u) << "the stuck thread is left behind";
    EXPECT_TRUE(pool.stopping());
    EXPECT_EQ(refused.load(), 3) << "every queued command is answered";
    EXPECT_FALSE(pool.submit([](bool) {})) << "a stopped pool takes nothing more";
    EXPECT_EQ(pool.stop(50ms), 0u);
  }
  // The thread left behind comes back to the queue it shares after its owner is gone.
  auto done = finished->get_future();
  release->set_value();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);
}

TEST(CommandPool, CommandsThatEndAreJoined) {
  CommandPool pool(4);
  std::atomic<int> ran{0};
  std::promise<void> all;
  auto all_done = all.get_future();
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(pool.submit([&](bool run) {
      if (run && ++ran == 8) all.set_value();
    }));
  ASSERT_EQ(all_done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pool.stop(60s), 0u);
}

TEST(CommandPool, AGrowingPoolStartsAThreadForEachWaitingTaskUpToItsMost) {
  constexpr size_t kFirst = 1, kMost = 4;
  CommandPool pool(kFirst, "qv-test-pool", kMost);
  EXPECT_EQ(pool.threads(), kFirst);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<size_t> started{0};
  // As many held tasks as the pool's most: each starts at once on a thread of its own.
  for (size_t i = 0; i < kMost + 1; ++i)
    ASSERT_TRUE(pool.submit([&started, released](bool run) {
      if (!run) return;
      ++started;
      released.wait();
    }));
  ASSERT_TRUE(testing::wait_until([&] { return started.load() >= kMost; }, 60s)) << started.load();
  EXPECT_EQ(pool.threads(), kMost);
  // The one past the most waits for a thread.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started.load(), kMost);
  release->set_value();
  ASSERT_TRUE(testing::wait_until([&] { return started.load() == kMost + 1; }, 60s));
  EXPECT_EQ(pool.stop(60s), 0u);
}

// Idle pool threads sleep until work or the stop: over a second with
// nothing to do each looks at its queue once, as it begins to wait, not on a
// clock; work wakes one, the stop all of them at once; a spare thread ends
// once it has been idle for its time.
TEST(PoolThreads, IdleThreadsSleepUntilWorkOrTheStop) {
  constexpr size_t kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  PoolCount count;
  count.first = kThreads - 1;
  count.most = kThreads;
  bool stopping = false;
  size_t work = 0, done = 0;
  std::atomic<size_t> looks{0};
  std::vector<PoolThread> threads;
  auto body = [&] {
    std::unique_lock lk(mu);
    while (wait_for_pool_work(
        lk, cv, count, [&] { return stopping; },
        [&] {
          ++looks;
          return work > 0;
        },
        1500ms)) {
      --work;
      ++done;
    }
  };
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < kThreads; ++i) start_pool_thread(threads, count, "qv-pool-test", body);
  }
  std::this_thread::sleep_for(1s);
  // A look as each thread begins to wait; a thread waking on a clock looks
  // again every turn.
  EXPECT_LE(looks.load(), 2 * kThreads) << "idle threads woke with nothing to do";

  {
    std::lock_guard lk(mu);
    ++work;
  }
  cv.notify_one();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return done == 1;
      },
      60s));

  // The spare thread ends after its idle time; the first ones stay.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return count.live < kThreads;
      },
      60s));
  // One more idle time: a first thread that wrongly ends when idle is gone by then.
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(count.live, kThreads - 1);
  }

  // The first threads wait with no clock: only the stop's wake can end them.
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return count.live == 0;
      },
      60s))
      << "the stop wakes every sleeper";
  for (auto& t : threads) t.thread.join();
  EXPECT_EQ(count.live, 0u);
}

TEST(CommandBridge, AQuickCommandFindsAThreadWhileManyWaitOnASilentServer) {
  testing::Scratch s;
  auto target = open_command_target(s / "data");
  ASSERT_TRUE(target) << target.error().msg;
  CommandBridge bridge(*target);
  auto silent = std::make_unique<testing::SilentServer>();
  ASSERT_GT(silent->port(), 0);

  // Twice as many mail connection tests as the quick commands have threads,
  // each waiting for the mail server's time limit.
  constexpr size_t kWaiting = 2 * kCommandThreads;
  std::vector<std::future<CommandAnswer>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    waiting.push_back(answer->get_future());
    bridge.qv_call("mail.test",
                   Json::object({{"kind", Json("imap")},
                                 {"address", Json("user" + std::to_string(i) + "@example.org")},
                                 {"password", Json("secret")},
                                 {"host", Json("127.0.0.1")},
                                 {"port", Json(uint64_t{silent->port()})}}),
                   [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
  }
  // Each of them reaches the server at once: none waits for a thread behind
  // the others.
  ASSERT_TRUE(testing::wait_until([&] { return silent->accepted() >= kWaiting; }, 60s)) << silent->accepted();

  // The page's state, and a command that waits on a far server itself, are
  // each answered while every one of those still waits for its time limit.
  for (const char* cmd : {"snapshot.get", "mail.check_now"}) {
    SCOPED_TRACE(cmd);
    auto quick = std::make_shared<std::promise<CommandAnswer>>();
    auto quick_answer = quick->get_future();
    bridge.qv_call(cmd, Json::object(), [quick](CommandAnswer a) { quick->set_value(std::move(a)); });
    ASSERT_EQ(quick_answer.wait_for(20s), std::future_status::ready)
        << "the command waited behind commands waiting on a silent server";
    auto answer = quick_answer.get();
    ASSERT_TRUE(answer) << answer.error().msg;
    if (std::string_view(cmd) == "snapshot.get") {
      EXPECT_TRUE(answer->find("sources")) << json_write(*answer);
    }
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "answered only once a test gave up";
  }

  // The server goes: every waiting test is answered with its failure.
  silent.reset();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(120s), std::future_status::ready);
    auto a = w.get();
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(*a->find("ok"), Json(false)) << json_write(*a);
  }
  bridge.stop();
  (*target)->shutdown();
}

// The program closing while commands wait on a server that accepts and never
// speaks: every one of them ends within the bridge's wait, far inside its own
// time limit, so none is left behind.
TEST(CommandBridge, CommandsWaitingOnASilentServerEndAtTheStop) {
  testing::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const uint64_t port = silent.port();
  struct Case {
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      // The mail session's own limit is 30 s.
      {"mail.test", Json::object({{"kind", Json("imap")},
                                  {"address", Json("user@example.org")},
                                  {"password", Json("secret")},
                                  {"host", Json("127.0.0.1")},
                                  {"port", Json(port)}})},
      // The update feed allows 5 s to connect and 20 s between bytes; this
      // test build takes the feed's address from the switch.
      {"update.check", Json::object({{"manual", Json(true)}})},
  };
  setenv("QV_UPDATE_URL", ("https://127.0.0.1:" + std::to_string(port) + "/feed.json").c_str(), 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd);
    testing::Scratch s;
    auto target = open_command_target(s / "data");
    ASSERT_TRUE(target) << target.error().msg;
    CommandBridge bridge(*target);
    const size_t before = silent.accepted();
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = answer->get_future();
    bridge.qv_call(k.cmd, k.args, [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
    ASSERT_TRUE(testing::wait_until([&] { return silent.accepted() > before; }, 60s));
    bridge.stop();
    // A command the stop waited for has answered; one left behind has not.
    EXPECT_EQ(answered.wait_for(0s), std::future_status::ready);
    (*target)->shutdown();
    answered.wait();
  }
  unsetenv("QV_UPDATE_URL");
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// The reply written straight as text reads back as the envelope object it
// stands for, a value with nested objects and the error form alike.
TEST(CommandBridge, TheReplyTextIsTheEnvelopeOfTheAnswer) {
  const CommandAnswer answers[] = {
      CommandAnswer(Json::object({{"b", Json::array()}, {"a", Json::object({{"x", "\"quoted\"\n"}})}})),
      CommandAnswer(Json(nullptr)),
      CommandAnswer(std::unexpected(api_error_no_key("E_INTERNAL", "出错了"))),
  };
  for (const CommandAnswer& answer : answers) {
    const std::string text = answer_envelope_text(answer);
    auto back = json_value_from_str(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, answer_envelope(answer)) << text;
    EXPECT_EQ(text, json_write(answer_envelope(answer)));
  }
}

}  // namespace
}  // namespace qv::app
