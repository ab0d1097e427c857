// Bounded looks at drives: one detached thread per look, a deadline for the
// caller, and the register of mounts whose look is still stuck.
#include "qv-core/platform/platform_drive_look.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace qv {
namespace fs = std::filesystem;
namespace {

// One look's hand-over between its thread and the caller.
struct LookState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting; the look counts as stuck
};

struct StuckLooks {
  std::mutex mu;
  std::map<std::string, size_t> by_mount;
  // Mounts never answered "not answering" at once: "/" and the data folder's
  // hold most paths by their text (a local folder, a link to another drive),
  // so one stuck look there must not make all of them look unplugged.
  std::set<std::string> always_looked_at{"/"};
  size_t total = 0;
};

// Never destroyed: a stuck look may end while the process exits and its
// statics are destroyed.
StuckLooks& stuck() {
  static StuckLooks* const s = new StuckLooks;
  return *s;
}

}  // namespace

std::string mount_point_of(const fs::path& path, const DriveRoots& roots) {
  const std::string p = path.lexically_normal().string();
  if (p.empty() || p.front() != '/') return p;
  const auto mounts = read_mount_table(roots);
  const MountEntry* m = holding_mount(mounts, p);
  return m ? m->mount_point : "/";
}

void keep_looking_at_mount(const std::string& mount) {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  reg.always_looked_at.insert(mount);
}

bool run_drive_look(const std::string& mount, std::function<void()> look, std::chrono::milliseconds deadline) {
  StuckLooks& reg = stuck();
  {
    std::lock_guard lk(reg.mu);
    if (reg.by_mount.contains(mount)) return false;
  }
  auto state = std::make_shared<LookState>();
  try {
    std::thread([state, mount, look = std::move(look)]() mutable {
      pthread_setname_np(pthread_self(), kDriveLookThread);
      try {
        look();
      } catch (...) {
      }
      look = nullptr;
      bool abandoned = false;
      {
        std::lock_guard lk(state->mu);
        state->done = true;
        abandoned = state->abandoned;
      }
      state->cv.notify_all();
      if (!abandoned) return;
      // The drive answered at last: it may be looked at again.
      StuckLooks& r = stuck();
      std::lock_guard lk(r.mu);
      if (auto it = r.by_mount.find(mount); it != r.by_mount.end() && --it->second == 0) r.by_mount.erase(it);
      --r.total;
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lk(state->mu);
  if (state->cv.wait_for(lk, deadline, [&] { return state->done; })) return true;
  // Counted while the look's own lock is held, so its thread, ending now,
  // finds the count there to take back.
  state->abandoned = true;
  std::lock_guard rl(reg.mu);
  if (!reg.always_looked_at.contains(mount)) ++reg.by_mount[mount];
  ++reg.total;
  return false;
}

size_t stuck_drive_looks() {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.total;
}

bool drive_look_stuck(const std::string& mount) {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.by_mount.contains(mount);
}

}  // namespace qv
