/*
 * Runs queued tasks on threads that share one locked queue. Submitting adds a task and may start a
 * thread; each thread loops in run, taking tasks from the front until the wait tells it to end.
 * Closing sets the stop flag and answers what is still queued; stopping closes first, then joins
 * the threads.
 */
#include "app/command_pool.h"

#include <algorithm>

namespace qv::app {

CommandPool::CommandPool(size_t threads, const char* thread_name, size_t most_threads)
    : queue_(std::make_shared<Queue>()), thread_name_(thread_name) {
  std::lock_guard lk(queue_->mu);
  queue_->count.first = threads;
  queue_->count.most = std::max(threads, most_threads);
  for (size_t i = 0; i < threads; ++i) start_thread();
}

CommandPool::~CommandPool() { stop(); }

void CommandPool::start_thread() {
  // The thread holds the queue, not the pool object, so one that is detached can still lock and
  // read it after the pool is gone.
  start_pool_thread(workers_, queue_->count, thread_name_, [q = queue_] { run(q); });
}

bool CommandPool::submit(std::function<void(bool)> task) {
  {
    std::lock_guard lk(queue_->mu);
    if (queue_->stopping) return false;
    queue_->tasks.push_back(std::move(task));
    // Every waiting task beyond the idle threads gets a thread of its own, up
    // to the pool's most.
    if (queue_->count.wants_another(queue_->tasks.size())) start_thread();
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
  return queue_->count.live;
}

void CommandPool::close() {
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lk(queue_->mu);
    queue_->stopping = true;
    dropped.swap(queue_->tasks);
  }
  queue_->cv.notify_all();
  // Called with the lock released, since a task that calls back into the pool would block on the
  // same mutex.
  for (auto& task : dropped) task(false);
}

size_t CommandPool::stop(std::chrono::milliseconds limit) {
  close();
  std::vector<PoolThread> workers;
  {
    std::lock_guard lk(queue_->mu);
    workers.swap(workers_);
  }
  // One deadline serves all workers: with a limit of 2 s, if the first takes 1.5 s, the second
  // gets 0.5 s.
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
  while (wait_for_pool_work(
      lk, q->cv, q->count, [&] { return q->stopping; }, [&] { return !q->tasks.empty(); }, kSpareThreadIdle)) {
    auto task = std::move(q->tasks.front());
    q->tasks.pop_front();
    lk.unlock();
    task(true);
    task = nullptr;  // what the task holds goes before the next wait
    lk.lock();
  }
}

}  // namespace qv::app
