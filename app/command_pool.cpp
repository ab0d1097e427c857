#include "app/command_pool.h"

#include <pthread.h>

#include <algorithm>

namespace qv::app {

CommandPool::CommandPool(size_t threads, const char* thread_name, size_t most_threads)
    : queue_(std::make_shared<Queue>()), thread_name_(thread_name), most_(std::max(threads, most_threads)) {
  std::lock_guard lk(queue_->mu);
  queue_->first = threads;
  for (size_t i = 0; i < threads; ++i) start_thread();
}

CommandPool::~CommandPool() { stop(); }

void CommandPool::start_thread() {
  // Threads that ended on their own (spare ones that sat idle) are joined
  // first: they hold nothing, and an unjoined one would keep its stack.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.ended->load()) return false;
    w.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ++queue_->live;
  workers_.push_back(Worker{std::thread([q = queue_, ended, name = thread_name_] {
                              pthread_setname_np(pthread_self(), name);
                              run(q);
                              ended->store(true);
                            }),
                            ended});
}

bool CommandPool::submit(std::function<void(bool)> task) {
  {
    std::lock_guard lk(queue_->mu);
    if (queue_->stopping) return false;
    queue_->tasks.push_back(std::move(task));
    // Every waiting task beyond the idle threads gets a thread of its own, up
    // to the pool's most.
    if (queue_->tasks.size() > queue_->idle && queue_->live < most_) start_thread();
  }
  queue_->cv.notify_one();
  return true;
}

bool CommandPool::stopping() const {
  std::lock_guard lk(queue_->mu);
  return queue_->stopping;
}

size_t CommandPool::threads() const {
  std::lock_guard lk(queue_->mu);
  return queue_->live;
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
  std::unique_lock lk(q->mu);
  for (;;) {
    ++q->idle;
    auto idle_since = std::chrono::steady_clock::now();
    while (!q->stopping && q->tasks.empty()) {
      // Bounded wait: the stop flag is looked at at least every 250 ms.
      q->cv.wait_for(lk, std::chrono::milliseconds(250));
      if (q->stopping || !q->tasks.empty()) break;
      if (q->live > q->first && std::chrono::steady_clock::now() - idle_since >= kSpareThreadIdle) {
        --q->idle;
        --q->live;
        return;
      }
    }
    --q->idle;
    if (q->stopping) {
      --q->live;
      return;
    }
    auto task = std::move(q->tasks.front());
    q->tasks.pop_front();
    lk.unlock();
    task(true);
    task = nullptr;  // what the task holds goes before the next wait
    lk.lock();
  }
}

}  // namespace qv::app
