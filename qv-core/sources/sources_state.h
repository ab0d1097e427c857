// What this subsystem keeps in the core state (`core.sources`): the handshake
// between a command that adds a source and the folder watcher, and the memory
// of sources added moments ago whose first scan is already queued.
//
// Each list or map has its own mutex; none is held together with another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-core/sources/scan_reads.h"

namespace qv {

// A command's question to the watcher: is this new source watched now? The
// answer comes once through the promise; a promise dropped unanswered ends the
// wait at once.
struct WatchQuery {
  std::string source_id;
  std::shared_ptr<std::promise<bool>> reply;
};

// Set when the set of sources or the watch switch changed: setting it wakes
// the watcher, which sleeps until a change, a request or the stop.
class RewatchFlag : public std::atomic<bool> {
 public:
  RewatchFlag() noexcept : std::atomic<bool>(false) {}
  void store(bool requested, std::memory_order order = std::memory_order_seq_cst) noexcept {
    std::atomic<bool>::store(requested, order);
    if (!requested) return;
    std::lock_guard lk(mu_);
    if (wake_) wake_();
  }
  // The watcher's wake while it runs; an empty function when it ends.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
  }

 private:
  std::mutex mu_;
  std::function<void()> wake_;
};

struct SourcesState {
  // The watcher rebuilds its watches at once when this is set.
  RewatchFlag rewatch_requested;

  // The folders each running scan has read, asked by the watcher.
  ScanReads scan_reads;

  std::mutex watch_queries_mu;
  std::vector<WatchQuery> watch_queries;

  // Source id to the instant it was added. An entry counts for 10 s: a source
  // found here when its watch starts gets no start-of-watching scan, because
  // the addition queued its first scan.
  std::mutex recently_added_mu;
  std::map<std::string, std::chrono::steady_clock::time_point> recently_added;

  // Serialises each note save's choice of a free name, its write and its
  // rename, so two saves never pick the same name and the later never replaces
  // the earlier; deletes choose their names under it too.
  std::mutex note_save_mu;
};

// How long an entry of `recently_added` counts.
inline constexpr std::chrono::seconds kRecentlyAddedLife{10};

}  // namespace qv
