// The pool of command threads: every page command runs here, never on the main
// thread that owns the window and the event loop. A fixed number of named
// threads take tasks from one queue.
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

namespace qv::app {

using namespace std::chrono_literals;

// How long `stop` waits, all told, for the running commands: each ends soon
// after the library's stop flag unless the system holds it.
inline constexpr std::chrono::milliseconds kCommandJoinLimit = 2s;

class CommandPool {
 public:
  // `thread_name` names every thread of the pool (at most 15 bytes).
  explicit CommandPool(size_t threads, const char* thread_name = "qv-command");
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

 private:
  // What the threads share; a thread left behind keeps it alive.
  struct Queue {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void(bool)>> tasks;
    bool stopping = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  static void run(const std::shared_ptr<Queue>& q);

  std::shared_ptr<Queue> queue_;
  std::vector<Worker> workers_;
};

}  // namespace qv::app
