// The threads of a queue that grows with its work: the command pools and the
// web shell's lanes. Some threads start at once and stay; when work waits and
// no thread is idle, one more starts, up to a most; a thread beyond the first
// ones ends once it has waited long enough with nothing to do.
//
// `PoolCount` lives with the queue it counts and is guarded by the queue's own
// lock (a thread left behind at a stop still counts itself out into it);
// `PoolThread` handles are kept and joined by the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::app {

struct PoolCount {
  size_t first = 0;  // threads that stay however long they are idle
  size_t most = 0;
  size_t idle = 0;   // threads waiting for work
  size_t live = 0;   // threads not yet ended
  // Whether `waiting` items find no idle thread and one more may start.
  bool wants_another(size_t waiting) const { return waiting > idle && live < most; }
};

struct PoolThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's body returns
};

// Starts a thread named `name` running `body`, counted live in `count`; the
// caller holds the lock guarding `count` and `threads`. Threads of `threads`
// that ended on their own are joined first: they hold nothing, and an
// unjoined one would keep its stack.
void start_pool_thread(std::vector<PoolThread>& threads, PoolCount& count, const char* name,
                       std::function<void()> body);

// A pool thread's wait for work, with the queue's lock held in `lk`. The
// thread sleeps until the queue's condition is notified: work queued, or the
// stop (whoever sets what `stopping` reads notifies every waiter of `cv`
// under the queue's lock), never on a clock; the only timed wake is the
// spare thread's end, and only while a spare is live. True when there is work to take; false when the thread is
// to end (a stop, or a spare thread idle for `spare_idle`), already counted
// out.
template <class Stopping, class HasWork>
bool wait_for_pool_work(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, PoolCount& count,
                        Stopping stopping, HasWork has_work, std::chrono::steady_clock::duration spare_idle) {
  ++count.idle;
  auto idle_since = std::chrono::steady_clock::now();
  bool retire = false;
  for (;;) {
    // While no spare thread is live, none is to end: it sleeps with no clock
    // until work or the stop (a thread started later counts itself a spare).
    if (count.live <= count.first) {
      cv.wait(lk, [&] { return stopping() || has_work() || count.live > count.first; });
      if (stopping() || has_work()) break;
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (cv.wait_until(lk, idle_since + spare_idle, [&] { return stopping() || has_work(); })) break;
    if (count.live > count.first) {
      retire = true;
      break;
    }
    idle_since = std::chrono::steady_clock::now();
  }
  --count.idle;
  if (retire || stopping()) {
    --count.live;
    return false;
  }
  return true;
}

}  // namespace qv::app
