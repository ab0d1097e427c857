// The body of the thread qv-live: keeps the library current between scans.
// It watches the folder of every live source, attributes each change to the
// source that holds it, and once a source has been quiet for a moment (or has
// kept changing for a minute) queues one scan of it. Which folders are watched
// is recomputed at once when a command asks (a source added or removed, the
// watch switch), at the first change after a quiet spell, and every few
// seconds while changes wait or a folder or drive part is owed a watch. With
// nothing owed it sleeps until a change, a request or the stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "qv-core/core/core.h"
#include "qv-core/sources/fs_watcher.h"
#include "qv-core/state/threads.h"

namespace qv {

// The longest a source that keeps changing waits for its scan: a folder
// written to more often than the quiet period (a download under way, a log
// file) would otherwise never be quiet long enough, and a file dropped beside
// it never found. A minute keeps such a folder's scans rare while what is new
// in it is still found the same minute. Counted from the first change, it
// ends the wait only once a change arrived that a scan could take in: a file
// the rules leave out, written again and again, never makes a scan on its own,
// and never holds back one a scan takes in past the quiet period.
inline constexpr std::chrono::milliseconds kLongestScanDelay{60'000};

struct FolderWatcherTiming {
  // From the end of one watch-set pass to the next, while one is owed.
  std::chrono::milliseconds pass_interval{3000};
  // A source's changes are acted on once it has been quiet this long, or once
  // this long has passed since the latest change a scan could take in.
  std::chrono::milliseconds quiet{2000};
  // A source's changes are acted on this long after the first of them at the
  // latest, quiet or not, once one of them is a change a scan could take in.
  std::chrono::milliseconds longest_delay{kLongestScanDelay};
  // Before a folder whose watch failed is tried again.
  std::chrono::milliseconds retry{600'000};
};

struct FolderWatcherOptions {
  FolderWatcherTiming timing;
  // Makes the platform watcher; tests hand in one that fails as they need.
  std::function<std::expected<std::unique_ptr<FsWatcher>, WatchFailure>()> make_watcher = make_inotify_watcher;
};

// Runs until the core's stop flag is set; sends `ready` after its first pass.
void run_folder_watcher(std::shared_ptr<CoreState> core, ReadySender ready, const FolderWatcherOptions& options = {});

}  // namespace qv
