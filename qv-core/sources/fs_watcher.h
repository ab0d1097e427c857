// The file-system change watcher the folder watcher stands on: one recursive
// watch per source folder, built from inotify's one watch per directory. The
// folder's own drive is watched all or nothing: when any directory of it below
// the folder cannot be watched, none of it is. A drive mounted below the
// folder is a part of its own, watched apart, so a drive that does not answer
// there costs its part only. Every directory is watched through a bounded look
// at its drive: the watching thread never waits on a drive past the look's
// deadline. The folders that appear in a watched tree are watched a batch of
// events at a time: one read of the mount table and one look per drive for
// all of them. Used by one thread only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/stop_flag.h"

namespace qv {

// Why a folder could not be watched: errno and the system's text. ETIMEDOUT:
// its drive did not answer in time.
struct WatchFailure {
  int err = 0;
  std::string text;  // strerror + " (os error N)"
};

struct FsChange {
  // The queue of events overflowed: anything may have changed anywhere.
  bool overflow = false;
  std::vector<std::string> paths;  // each begins with the watched folder as passed
  std::vector<bool> folders;       // beside paths: whether each names a folder
};

// What a watcher has cost so far: reads of the mount table and looks at a
// drive (each a thread of its own).
struct FsWatcherCosts {
  size_t mount_table_reads = 0;
  size_t drive_looks = 0;
};

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Watches the folder and every directory below it on the folder's own drive,
  // leaving out subtrees whose name begins with "." or "~$" (their changes
  // never count). Answers the mount points below the folder, each a part still
  // to be watched with watch_part.
  virtual std::expected<std::vector<std::string>, WatchFailure> watch(const std::string& folder) = 0;
  // Watches one such part of a watched folder, and answers the mount points
  // found below it in turn.
  virtual std::expected<std::vector<std::string>, WatchFailure> watch_part(const std::string& folder,
                                                                         const std::string& part) = 0;
  virtual void unwatch(const std::string& folder) = 0;
  // Waits until changes arrive, `wake_fd` turns readable (it is left as it is)
  // or `wait` has passed (without one, until either of the others), and
  // returns what arrived (possibly none).
  virtual std::vector<FsChange> wait_changes(std::optional<std::chrono::milliseconds> wait, int wake_fd) = 0;
  // The number of kernel watches held (one per directory).
  virtual size_t watch_count() const = 0;
  virtual FsWatcherCosts costs() const { return {}; }
  // The stop that ends a wait for a slow drive's answer (a drive known slow is
  // waited for at its pace, as its own work is).
  void give_up_at(StopFlag* stop) { stop_ = stop; }

 protected:
  StopFlag* stop_ = nullptr;
};

// The inotify watcher; the failure when no inotify instance can be made.
std::expected<std::unique_ptr<FsWatcher>, WatchFailure> make_inotify_watcher();

// strerror(err) + " (os error err)".
std::string os_error_text(int err);

}  // namespace qv
