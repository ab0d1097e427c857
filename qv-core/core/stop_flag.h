// The core's stop flag, and the place where the core's threads sleep while
// they have nothing to do. A thread that waits for work or for its next turn
// sleeps here rather than waking on a clock to look at the flag: raising the
// flag wakes every sleeper at once, and `ring` wakes them to look again for
// work (the core's changed flag rings it, so a queued job or a change to push
// is seen at once: see ChangedFlag below).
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
    }
    cv_.notify_all();
    if (!raised) return;
    std::lock_guard lk(listeners_mu_);
    for (Listener* l : listeners_) l->wake_();
  }
  bool operator=(bool raised) noexcept {
    store(raised);
    return raised;
  }

  // Wakes every sleeper to look again for what it waits for.
  void ring() noexcept {
    {
      std::lock_guard lk(mu_);
      ++rings_;
    }
    cv_.notify_all();
  }
  // How often `ring` was called: a sleeper notes it before it looks for work,
  // so a ring between its look and its sleep is not lost.
  uint64_t rings() const noexcept {
    std::lock_guard lk(mu_);
    return rings_;
  }

  // Sleeps until the flag is raised or `until`; true when raised.
  bool sleep_until(Clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return load(); });
    return load();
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

  // Sleeps until the flag is raised, a ring after the `seen` count, or
  // `until`; true when raised.
  bool sleep_until_rung(uint64_t seen, Clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return load() || rings_ != seen; });
    return load();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rings_ = 0;
  std::mutex listeners_mu_;
  std::vector<Listener*> listeners_;
};

// The core's changed flag (something the page shows has changed): setting it
// rings the stop flag's sleepers, every time, not only the first before a
// push: a job queued while the flag is still set must wake the workers too.
class ChangedFlag : public std::atomic<bool> {
 public:
  explicit ChangedFlag(StopFlag& bell) noexcept : std::atomic<bool>(false), bell_(bell) {}

  void store(bool changed, std::memory_order order = std::memory_order_seq_cst) noexcept {
    std::atomic<bool>::store(changed, order);
    if (changed) bell_.ring();
  }
  bool exchange(bool changed, std::memory_order order = std::memory_order_seq_cst) noexcept {
    const bool was = std::atomic<bool>::exchange(changed, order);
    if (changed) bell_.ring();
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
