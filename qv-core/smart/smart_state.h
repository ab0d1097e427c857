// The smart-folder subsystem's own state, kept in the core's `smart` slot.
//
// `smart_sync_lock` serialises member updates: one folder or one file at a
// time. It is taken before, and never while holding, the library lock or the
// keyword-index lock, so a long recompute never blocks a command for more than
// one update.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace qv {

struct SmartState {
  std::mutex smart_sync_lock;
  // Folders whose update over every file failed part way (not a close): the
  // slices written before the failure stay, so the folder is half updated
  // until it is worked out again, which the next pass does first. Guarded by
  // `smart_sync_lock`.
  std::set<std::string> unfinished;
};

}  // namespace qv
