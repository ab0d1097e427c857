// The smart-folder subsystem's own state, kept in the core's `smart` slot.
//
// `smart_sync_lock` serialises member updates: one folder or one file at a
// time. It is taken before, and never while holding, the library lock or the
// keyword-index lock, so a long recompute never blocks a command for more than
// one update.
#pragma once

#include <mutex>

namespace qv {

struct SmartState {
  std::mutex smart_sync_lock;
};

}  // namespace qv
