// The core's stop flag, and the place where the core's threads sleep while
// they have nothing to do. A thread that waits for work or for its next turn
// sleeps here rather than waking on a clock to look at the flag: raising the
// flag wakes every sleeper at once, and `ring` wakes only the sleepers that
// wait for what it rings (a change to push, a question about a drive, the
// end of a pause): each sleeper has a condition of its own, so a ring for one
// purpose costs the others nothing.
//
// It reads and is set like the atomic flag it is (`load`, `store`, `=`); the
// setting forms wake the sleepers, whoever sets it. Thread-safe throughout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

// What a sleeper waits for beside the stop (bits of a mask).
enum WakeFor : unsigned {
  kWakeOnChange = 1u << 0,         // the changed flag: something the page shows
  kWakeOnDriveQuestion = 1u << 1,  // a new question about a drive for the availability monitor
  kWakeOnResume = 1u << 2,         // the queue's pause lifted
  kWakeOnJob = 1u << 3,            // a write to the job queue (or the mail targets) committed: the workers
  kWakeOnListener = 1u << 4,       // a page began to listen: the broadcaster, which rests while none does
};

class StopFlag : public std::atomic<bool> {
 public:
  using Clock = std::chrono::steady_clock;

  StopFlag() noexcept : std::atomic<bool>(false) {}
  explicit StopFlag(bool raised) noexcept : std::atomic<bool>(raised) {}

  // Sets the flag; every sleeper wakes and looks at it.
  void store(bool raised, std::memory_order order = std::memory_order_seq_cst) noexcept {
    {
      // Under the sleepers' lock, so none is between its look and its sleep.
      std::lock_guard lk(mu_);
      std::atomic<bool>::store(raised, order);
      for (Sleeper* s : sleepers_) s->wake_locked();
    }
    if (!raised) return;
    std::lock_guard lk(listeners_mu_);
    for (Listener* l : listeners_) l->wake_();
  }
  bool operator=(bool raised) noexcept {
    store(raised);
    return raised;
  }

  // Wakes the sleepers that wait for any of `what` (WakeFor bits).
  void ring(unsigned what) noexcept {
    std::lock_guard lk(mu_);
    for (Sleeper* s : sleepers_) {
      if ((s->wakes_ & what) == 0) continue;
      ++s->rung_;
      s->wake_locked();
    }
  }

  // One thread's place to sleep: it is woken by the stop and by rings of the
  // purposes it names, never by another's. Made once per waiting thread (or
  // per sleep) and kept while it sleeps.
  class Sleeper {
   public:
    Sleeper(StopFlag& flag, unsigned wakes) : flag_(flag), wakes_(wakes) {
      std::lock_guard lk(flag_.mu_);
      flag_.sleepers_.push_back(this);
    }
    ~Sleeper() {
      std::lock_guard lk(flag_.mu_);
      std::erase(flag_.sleepers_, this);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // How many rings for this sleeper came so far: noted before a look for
    // work, so a ring between the look and the sleep is not lost.
    uint64_t rung() const {
      std::lock_guard lk(flag_.mu_);
      return rung_;
    }
    // How often it was woken (rings and the stop), whether it slept or not.
    uint64_t woken() const {
      std::lock_guard lk(flag_.mu_);
      return woken_;
    }
    // Sleeps until the flag is raised, a ring after the `seen` count, or
    // `until`; true when raised.
    bool sleep_until_rung(uint64_t seen, Clock::time_point until) {
      std::unique_lock lk(flag_.mu_);
      cv_.wait_until(lk, until, [&] { return flag_.load() || rung_ != seen; });
      return flag_.load();
    }

   private:
    friend class StopFlag;
    void wake_locked() {
      ++woken_;
      cv_.notify_one();
    }
    StopFlag& flag_;
    const unsigned wakes_;
    std::condition_variable cv_;
    uint64_t rung_ = 0;
    uint64_t woken_ = 0;
  };

  // Sleeps until the flag is raised or `until`; true when raised. Nothing but
  // the stop wakes it.
  bool sleep_until(Clock::time_point until) {
    Sleeper s(*this, 0);
    return s.sleep_until_rung(0, until);
  }
  bool sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

  // For a thread that sleeps elsewhere (on a descriptor, on a condition of its
  // own): `wake` runs when the flag is raised while the listener lives, and at
  // once when it already is. It must be quick and never wait on the raiser.
  class Listener {
   public:
    Listener(StopFlag& flag, std::function<void()> wake) : flag_(flag), wake_(std::move(wake)) {
      std::lock_guard lk(flag_.listeners_mu_);
      flag_.listeners_.push_back(this);
      if (flag_.load()) wake_();
    }
    ~Listener() {
      std::lock_guard lk(flag_.listeners_mu_);
      std::erase(flag_.listeners_, this);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

   private:
    friend class StopFlag;
    StopFlag& flag_;
    std::function<void()> wake_;
  };

 private:
  mutable std::mutex mu_;
  std::vector<Sleeper*> sleepers_;
  std::mutex listeners_mu_;
  std::vector<Listener*> listeners_;
};

// The core's changed flag (something the page shows has changed): setting it
// rings the sleepers that wait for a change (the broadcaster while a page
// listens), every time, not only the first before a push. The workers do not
// wait for it: a job reaches them through the job bell (job_bell.h).
class ChangedFlag : public std::atomic<bool> {
 public:
  explicit ChangedFlag(StopFlag& bell) noexcept : std::atomic<bool>(false), bell_(bell) {}

  void store(bool changed, std::memory_order order = std::memory_order_seq_cst) noexcept {
    std::atomic<bool>::store(changed, order);
    if (changed) bell_.ring(kWakeOnChange);
  }
  bool exchange(bool changed, std::memory_order order = std::memory_order_seq_cst) noexcept {
    const bool was = std::atomic<bool>::exchange(changed, order);
    if (changed) bell_.ring(kWakeOnChange);
    return was;
  }
  bool operator=(bool changed) noexcept {
    store(changed);
    return changed;
  }

 private:
  StopFlag& bell_;
};

}  // namespace qv
