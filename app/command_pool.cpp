#include "app/command_pool.h"

#include <pthread.h>

namespace qv::app {

CommandPool::CommandPool(size_t threads, const char* thread_name) : queue_(std::make_shared<Queue>()) {
  for (size_t i = 0; i < threads; ++i) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([q = queue_, ended, thread_name] {
                                pthread_setname_np(pthread_self(), thread_name);
                                run(q);
                                ended->store(true);
                              }),
                              ended});
  }
}

CommandPool::~CommandPool() { stop(); }

bool CommandPool::submit(std::function<void(bool)> task) {
  {
    std::lock_guard lk(queue_->mu);
    if (queue_->stopping) return false;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.notify_one();
  return true;
}

bool CommandPool::stopping() const {
  std::lock_guard lk(queue_->mu);
  return queue_->stopping;
}

void CommandPool::close() {
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lk(queue_->mu);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->cv.notify_all();
  for (auto& task : dropped) task(false);
}

size_t CommandPool::stop(std::chrono::milliseconds limit) {
  close();
  std::vector<Worker> workers;
  {
    std::lock_guard lk(queue_->mu);
    workers.swap(workers_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t left = 0;
  for (auto& w : workers) {
    if (!w.thread.joinable()) continue;
    while (!w.ended->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!w.ended->load()) {
      w.thread.detach();
      ++left;
      continue;
    }
    w.thread.join();
  }
  return left;
}

void CommandPool::run(const std::shared_ptr<Queue>& q) {
  for (;;) {
    std::function<void(bool)> task;
    {
      std::unique_lock lk(q->mu);
      // Bounded wait: the stop flag is looked at at least every 250 ms.
      q->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return q->stopping || !q->tasks.empty(); });
      if (q->stopping) return;
      if (q->tasks.empty()) continue;
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
    }
    task(true);
  }
}

}  // namespace qv::app
