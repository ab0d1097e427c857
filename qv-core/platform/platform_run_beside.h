// Work that may touch a drive which stops answering, run beside its caller: on
// a thread of its own, while the caller waits in short turns and goes on as
// soon as the drive is found not to answer or a stop is set. A system call on
// a hung drive waits for as long as the drive hangs, and on a FUSE drive whose
// daemon took the request not even SIGKILL ends it, so such work is never done
// on a worker's own thread (the scan walk, a copy to a storage location).
//
// Once the caller has gone on, the run is given up: the thread left behind is
// never joined, hands nothing back, and must write nothing more when its
// blocked call returns. It asks `given_up()` before each next step and makes
// each write it still makes to the library or to memory the caller reads
// through `unless_given_up`, so the give-up never falls between the question
// and the write. Any thread; the caller holds no lock while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

// How often the waiting caller asks whether the drive answers and whether a
// stop is set: a stop is heard within this, far inside the shutdown's bound.
inline constexpr std::chrono::milliseconds kBesideTurn{100};

// What is shared between the caller and the work's thread.
class BesideRun {
 public:
  // Whether the caller went on without the work.
  bool given_up() const { return given_up_.load(); }
  // The same as a flag, for work that polls a stop flag (the walk, a copy).
  const std::atomic<bool>& given_up_flag() const { return given_up_; }
  // Runs `write` unless the run was given up, the give-up held off while it
  // runs; false when it was given up. `write` must not touch a drive that may
  // hang (the library and memory only).
  template <class F>
  bool unless_given_up(F&& write) {
    std::lock_guard lk(write_mu_);
    if (given_up_.load()) return false;
    std::forward<F>(write)();
    return true;
  }

 private:
  friend struct BesideWait;
  std::mutex write_mu_;
  std::atomic<bool> given_up_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// How a run beside its caller ended for the caller.
enum class BesideEnd {
  Done,        // the work ended; its value, if it gave one, is handed back
  DriveHangs,  // the drive it works on stopped answering: given up
  Stopped,     // a stop flag was set: given up
  NoThread,    // the system gave no thread: nothing ran
};

// The stop flags the caller listens to: the program's and the work's own (its
// source was removed); either may be null.
struct BesideStops {
  const std::atomic<bool>* program = nullptr;
  const std::atomic<bool>* own = nullptr;
  bool set() const { return (program && program->load()) || (own && own->load()); }
};

// The thread and the waiting loop, without the value.
struct BesideWait {
  // Starts `body` on a thread named `thread_name`; `hand_back` is called on
  // that thread at its end, under the run's lock, unless the run was given up.
  static BesideEnd run(const char* thread_name, const std::shared_ptr<BesideRun>& run, std::function<void()> body,
                       const std::function<bool()>& drive_hangs, BesideStops stops);
  // Ends the work's thread: true when the value may be handed back.
  static bool finish(BesideRun& run, const std::function<void()>& hand_back);
};

template <class T>
struct BesideResult {
  BesideEnd end = BesideEnd::NoThread;
  std::optional<T> value;  // with Done, unless the work threw
};

// Runs `work` beside the caller and waits for it in turns of kBesideTurn; it
// returns as soon as the work ends, a stop flag is set, or `drive_hangs`
// (asked each turn, on the caller's thread) answers true. `work` and
// `drive_hangs` must capture by value what they use: the work may run on
// long after the caller went on.
template <class T>
BesideResult<T> run_beside(const char* thread_name, std::shared_ptr<BesideRun> run,
                           std::function<T(BesideRun&)> work, const std::function<bool()>& drive_hangs,
                           BesideStops stops) {
  auto slot = std::make_shared<std::optional<T>>();
  auto body = [run, slot, work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      value = work(*run);
    } catch (...) {
    }
    work = nullptr;
    (void)BesideWait::finish(*run, [&] { *slot = std::move(value); });
  };
  BesideResult<T> out;
  out.end = BesideWait::run(thread_name, run, std::move(body), drive_hangs, stops);
  // Handed back under the run's lock before it was marked done: the thread
  // touches the slot no more.
  if (out.end == BesideEnd::Done) out.value = std::move(*slot);
  return out;
}

}  // namespace qv
