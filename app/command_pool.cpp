#include "app/command_pool.h"

#include <pthread.h>

#include <chrono>

namespace qv::app {

CommandPool::CommandPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "qv-command");
      run();
    });
}

CommandPool::~CommandPool() { stop(); }

bool CommandPool::submit(std::function<void(bool)> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void CommandPool::stop() {
  std::vector<std::thread> joined;
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    joined.swap(threads_);
  }
  cv_.notify_all();
  for (auto& task : dropped) task(false);
  for (auto& t : joined)
    if (t.joinable()) t.join();
}

void CommandPool::run() {
  for (;;) {
    std::function<void(bool)> task;
    {
      std::unique_lock lk(mu_);
      // Bounded wait: the stop flag is looked at at least every 250 ms.
      cv_.wait_for(lk, std::chrono::milliseconds(250), [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      if (queue_.empty()) continue;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task(true);
  }
}

}  // namespace qv::app
