// The file-system change watcher the folder watcher stands on: one recursive
// watch per source folder, built from inotify's one watch per directory. A
// source's folder is watched all or nothing: when any directory below it
// cannot be watched, none of it is. Used by one thread only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// Why a folder could not be watched: errno and the system's text.
struct WatchFailure {
  int err = 0;
  std::string text;  // strerror + " (os error N)"
};

struct FsChange {
  // The queue of events overflowed: anything may have changed anywhere.
  bool overflow = false;
  std::vector<std::string> paths;  // each begins with the watched folder as passed
};

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Watches the folder and every directory below it, leaving out subtrees whose
  // name begins with "." or "~$" (their changes never count).
  virtual std::expected<void, WatchFailure> watch(const std::string& folder) = 0;
  virtual void unwatch(const std::string& folder) = 0;
  // Waits at most `wait` for changes and returns what arrived (possibly none).
  virtual std::vector<FsChange> wait_changes(std::chrono::milliseconds wait) = 0;
  // The number of kernel watches held (one per directory).
  virtual size_t watch_count() const = 0;
};

// The inotify watcher; the failure when no inotify instance can be made.
std::expected<std::unique_ptr<FsWatcher>, WatchFailure> make_inotify_watcher();

// strerror(err) + " (os error err)".
std::string os_error_text(int err);

}  // namespace qv
