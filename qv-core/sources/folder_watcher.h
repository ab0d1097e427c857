// The body of the thread qv-live: keeps the library current between scans.
// It watches the folder of every live source, attributes each change to the
// source that holds it, and once a source has been quiet for a moment (or has
// kept changing for a minute) queues one scan of it. Only a change a scan
// could take in counts: one to a path the source's rules leave out (by name,
// extension, a hidden or developer folder) changes nothing the library
// holds, and starts no wait and no scan. Nor does a change the running scan
// of its source will still take in: one in a folder its walk is yet to list. Which folders are watched
// is recomputed at once when a command asks (a source added or removed, the
// watch switch), at the first change after a quiet spell, and every few
// seconds while changes wait or a folder or drive part is owed a watch. With
// nothing owed it sleeps until a change, a request or the stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/sources/fs_watcher.h"
#include "qv-core/state/threads.h"

namespace qv {

// The longest a source that keeps changing waits for its scan: a folder
// written to more often than the quiet period (a download under way, a file
// copied in piece by piece) would otherwise never be quiet long enough, and a
// file dropped beside it never found. A minute keeps such a folder's scans
// rare while what is new in it is still found the same minute.
inline constexpr std::chrono::milliseconds kLongestScanDelay{60'000};

struct FolderWatcherTiming {
  // From the end of one watch-set pass to the next, while one is owed.
  std::chrono::milliseconds pass_interval{3000};
  // A source's changes are acted on once none has come for this long.
  std::chrono::milliseconds quiet{2000};
  // A source's changes are acted on this long after the first of them at the
  // latest, quiet or not.
  std::chrono::milliseconds longest_delay{kLongestScanDelay};
  // Before a folder whose watch failed is tried again.
  std::chrono::milliseconds retry{600'000};
};

struct FolderWatcherOptions {
  FolderWatcherTiming timing;
  // Makes the platform watcher; tests hand in one that fails as they need.
  std::function<std::expected<std::unique_ptr<FsWatcher>, WatchFailure>()> make_watcher = make_inotify_watcher;
  // Told at the end of each turn of the loop, once the changes it took are
  // acted on: the paths those changes named. For tests, which thus know what
  // the watcher has seen without waiting on a clock.
  std::function<void(const std::vector<std::string>& paths)> on_turn;
};

// Runs until the core's stop flag is set; sends `ready` after its first pass.
void run_folder_watcher(std::shared_ptr<CoreState> core, ReadySender ready, const FolderWatcherOptions& options = {});

}  // namespace qv
