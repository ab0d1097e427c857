/*
 * Joins the pool threads that have ended, then starts a new one that raises a shared flag when its
 * body returns.
 */
#include "app/pool_threads.h"

#include <pthread.h>

#include "qv-base/drive_guard.h"

namespace qv::app {

void start_pool_thread(std::vector<PoolThread>& threads, PoolCount& count, const char* name,
                       std::function<void()> body) {
  std::erase_if(threads, [](PoolThread& t) {
    // The flag is the thread's last step, so this join under the caller's lock is short.
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread runs; wait_for_pool_work counts it out again.
  ++count.live;
  threads.push_back(PoolThread{std::thread([name, ended, body = std::move(body)] {
                                 pthread_setname_np(pthread_self(), name);
                                 // A command or server thread must not wait on a drive.
                                 drive_guard::Marked pool(drive_guard::Role::PoolThread);
                                 body();
                                 ended->store(true);
                               }),
                               ended});
}

}  // namespace qv::app
