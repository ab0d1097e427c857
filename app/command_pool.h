// The pool of command threads: every page command runs here, never on the main
// thread that owns the window and the event loop. A fixed number of named
// threads ("qv-command") take tasks from one queue.
//
// `submit` is safe from any thread; `stop` (also run by the destructor) lets the
// running tasks finish, calls the queued ones with `run` false (so every waiter
// gets an answer) and joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::app {

class CommandPool {
 public:
  explicit CommandPool(size_t threads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Queues the task; false when the pool is stopping (the task is not called).
  // The task is called once: with true on a pool thread, or with false when the
  // pool stopped before it ran.
  bool submit(std::function<void(bool run)> task);
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(bool)>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::app
