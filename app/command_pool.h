// The pool of command threads: every page command runs here, never on the main
// thread that owns the window and the event loop. Named threads take tasks from
// one queue. A pool may grow: when a task finds no idle thread and the pool has
// fewer than its most threads, a new one starts for it; a thread beyond the
// pool's first ones ends once it has had nothing to do for a while. A pool for
// commands that wait on a far server grows so, because each of those may hold
// its thread for its server's whole time limit and must never wait behind
// the others for one.
//
// `submit` is safe from any thread; `stop` (also run by the destructor) lets the
// running tasks finish, calls the queued ones with `run` false (so every waiter
// gets an answer) and joins the threads; `close` does the first two alone, so
// several pools can be closed at once and joined within one limit. A command held by a system call that
// does not return (a look at a drive that stopped answering) must not hold the
// exit: a thread still in its task at the join limit is left behind, with the
// queue's state it shares, and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/pool_threads.h"

namespace qv::app {

using namespace std::chrono_literals;

// How long `stop` waits, all told, for the running commands: each ends soon
// after the library's stop flag unless the system holds it.
inline constexpr std::chrono::milliseconds kCommandJoinLimit = 2s;
// A thread a growing pool started beyond its first ones ends after this long
// without a task: a burst of waiting commands leaves no crowd of idle threads.
inline constexpr std::chrono::milliseconds kSpareThreadIdle = 30s;

class CommandPool {
 public:
  // `threads` threads start at once and stay; up to `most_threads` run when
  // tasks wait for one (fewer than `threads`: a fixed pool). `thread_name`
  // names every thread of the pool (at most 15 bytes).
  explicit CommandPool(size_t threads, const char* thread_name = "qv-command", size_t most_threads = 0);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Queues the task; false when the pool is stopping (the task is not called).
  // The task is called once: with true on a pool thread, or with false when the
  // pool stopped before it ran.
  bool submit(std::function<void(bool run)> task);
  // Returns how many threads were left behind, still in their task after
  // `limit`; later calls return 0.
  size_t stop(std::chrono::milliseconds limit = kCommandJoinLimit);
  // Takes no more tasks and calls the queued ones with false; the running ones
  // go on. Later calls do nothing.
  void close();
  // Whether `stop` has begun.
  bool stopping() const;
  // Threads running now, idle or in a task.
  size_t threads() const;

 private:
  // What the threads share; a thread left behind keeps it alive.
  struct Queue {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void(bool)>> tasks;
    bool stopping = false;
    PoolCount count;
  };
  static void run(const std::shared_ptr<Queue>& q);
  // Starts one thread; with the queue's lock held.
  void start_thread();

  std::shared_ptr<Queue> queue_;
  const char* thread_name_;
  std::vector<PoolThread> workers_;  // guarded by queue_->mu
};

}  // namespace qv::app
