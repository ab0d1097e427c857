// The library lock's wait that the program's stop ends: a thread with nothing
// to do once the program stops does not wait out a long write before it can
// see the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qv-core/core/core.h"

namespace qv {
namespace {

TEST(LibraryLock, AWaitThatGivesUpAtTheStopEndsAtTheStopAndTakesAFreeLock) {
  CoreState core;
  LibraryLock held(core);  // a long write
  std::atomic<int> owned{-1};
  std::thread waiter([&] {
    LibraryLock lk(core, give_up_at_stop);
    owned = lk.owns() ? 1 : 0;
  });
  core.stop.store(true);
  waiter.join();  // ends though the write still holds the library
  EXPECT_EQ(owned.load(), 0);
  EXPECT_TRUE(held.owns());
  // A free lock is taken even after the stop: the shutdown's own steps use it.
  held.unlock();
  LibraryLock free_lock(core, give_up_at_stop);
  EXPECT_TRUE(free_lock.owns());
}

}  // namespace
}  // namespace qv
