#include "qv-core/core/stop_flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace qv::testing {
namespace {

// Each sleeper is woken by the stop and by rings of what it waits for, and by
// nothing else: a change to push costs the threads that wait for a drive
// question, a resume or only the stop no wake-up. The sleepers are counted
// without sleeping, so no thread's timing is involved.
TEST(StopFlagSleepers, ARingWakesOnlyTheSleepersWaitingForIt) {
  StopFlag stop;
  ChangedFlag changed(stop);
  StopFlag::Sleeper broadcaster(stop, kWakeOnChange);
  StopFlag::Sleeper worker(stop, kWakeOnChange | kWakeOnResume);
  StopFlag::Sleeper monitor(stop, kWakeOnDriveQuestion);
  StopFlag::Sleeper mail(stop, kWakeOnResume);
  StopFlag::Sleeper only_stop(stop, 0);
  struct Case {
    const char* what;
    std::function<void()> act;
    uint64_t broadcaster, worker, monitor, mail, only_stop;  // wake-ups after the act, counted from the start
  } cases[] = {
      {"a change", [&] { changed = true; }, 1, 1, 0, 0, 0},
      {"the same change again", [&] { (void)changed.exchange(true); }, 2, 2, 0, 0, 0},
      {"a change consumed", [&] { (void)changed.exchange(false); }, 2, 2, 0, 0, 0},
      {"a drive question", [&] { stop.ring(kWakeOnDriveQuestion); }, 2, 2, 1, 0, 0},
      {"a resume", [&] { stop.ring(kWakeOnResume); }, 2, 3, 1, 1, 0},
      {"the stop", [&] { stop = true; }, 3, 4, 2, 2, 1},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(broadcaster.woken(), c.broadcaster) << c.what;
    EXPECT_EQ(worker.woken(), c.worker) << c.what;
    EXPECT_EQ(monitor.woken(), c.monitor) << c.what;
    EXPECT_EQ(mail.woken(), c.mail) << c.what;
    EXPECT_EQ(only_stop.woken(), c.only_stop) << c.what;
  }
  // A ring noted before a look ends the sleep that follows at once; the stop
  // ends every sleep and says so.
  StopFlag quiet;
  StopFlag::Sleeper s(quiet, kWakeOnChange);
  const uint64_t seen = s.rung();
  quiet.ring(kWakeOnChange);
  EXPECT_FALSE(s.sleep_until_rung(seen, StopFlag::Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(s.rung(), seen + 1);
  EXPECT_TRUE(broadcaster.sleep_until_rung(broadcaster.rung(), StopFlag::Clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace qv::testing
