// The thread and the waiting loop of work run beside its caller.
#include "qv-core/platform/platform_run_beside.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qv {

bool BesideWait::finish(BesideRun& run, const std::function<void()>& hand_back) {
  {
    std::lock_guard lk(run.mu_);
    // Given up: the caller went on and reads nothing more from this run.
    if (run.given_up_.load()) return false;
    hand_back();
    run.done_ = true;
  }
  run.cv_.notify_all();
  return true;
}

BesideEnd BesideWait::run(const char* thread_name, const std::shared_ptr<BesideRun>& run, std::function<void()> body,
                          const std::function<bool()>& drive_hangs, BesideStops stops) {
  try {
    std::thread([name = thread_name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    return BesideEnd::NoThread;
  }
  // Marked under the run's lock, so a thread ending now either handed its
  // value back before or finds the run given up and hands nothing.
  auto give_up = [&run] {
    std::lock_guard wl(run->write_mu_);
    run->given_up_.store(true);
  };
  std::unique_lock lk(run->mu_);
  for (;;) {
    if (run->cv_.wait_for(lk, kBesideTurn, [&] { return run->done_; })) return BesideEnd::Done;
    if (stops.set()) {
      give_up();
      return BesideEnd::Stopped;
    }
    // Asked without the run's lock: a look at the drive may take its deadline.
    lk.unlock();
    const bool hangs = drive_hangs && drive_hangs();
    lk.lock();
    if (run->done_) return BesideEnd::Done;
    if (hangs) {
      give_up();
      return BesideEnd::DriveHangs;
    }
  }
}

}  // namespace qv
