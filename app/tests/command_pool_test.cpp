// The command pool on its way out: a command the system holds does not hold
// the stop, and its thread, left behind, ends safely after the pool is gone.
#include "app/command_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace qv::app
