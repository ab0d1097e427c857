// File-system calls here are direct: it is the drive gate (each look runs on its own thread with a
// deadline; it reads the mount table).
// Bounded looks at drives: one detached thread per look, a deadline for the
// caller, and the register of mounts whose look is still stuck.
//
// The register knows a mount by its identity in the mount table (the kernel's
// mount id), not by the path it is mounted at: a hung drive lazily unmounted
// leaves the table while its stuck look may wait on for minutes, and a new
// drive mounted at the same path (a stick plugged in again, a share mounted
// again) is another mount, looked at as usual.
#include "qv-core/platform/platform_drive_look.h"

#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace qv {
namespace fs = std::filesystem;
namespace {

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

// Undoes the octal escapes (\040 and the like) of a mount table's path field.
std::string unescape_mount_field(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
        f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += f[i];
  }
  return out;
}

}  // namespace

std::string mount_identity(const std::string& mount, const std::filesystem::path& mountinfo) {
  std::ifstream in(mountinfo);
  std::string line, found;
  while (std::getline(in, line)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime ... - ext3 /dev/root rw": the
    // mount id first, the mount point fifth.
    size_t pos = 0;
    std::string_view fields[5];
    std::string_view rest(line);
    int n = 0;
    while (n < 5) {
      while (pos < rest.size() && rest[pos] == ' ') ++pos;
      const size_t end = rest.find(' ', pos);
      fields[n++] = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    if (n < 5 || fields[0].empty()) continue;
    // The later line for the same mount point is the one on top.
    // The id with the path: a mount's id is free again once its mount is
    // gone, and may come back with another mount elsewhere.
    if (unescape_mount_field(fields[4]) == mount) found = "mount:" + std::string(fields[0]) + ":" + mount;
  }
  return found.empty() ? "path:" + mount : found;
}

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

namespace {

bool stuck_now(const std::string& key) {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.by_mount.contains(key);
}

// Takes back the count of a look left behind, once it ends.
void look_ended(const std::optional<std::string>& key) {
  StuckLooks& r = stuck();
  std::lock_guard lk(r.mu);
  if (key)
    if (auto it = r.by_mount.find(*key); it != r.by_mount.end() && --it->second == 0) r.by_mount.erase(it);
  --r.total;
}

// Counts a look left behind; the look's own lock is held by the caller, so its
// thread, ending now, finds the count there to take back.
void look_left(const std::optional<std::string>& key) {
  StuckLooks& reg = stuck();
  std::lock_guard rl(reg.mu);
  if (key) ++reg.by_mount[*key];
  ++reg.total;
}

std::optional<std::string> key_of(const std::string& mount) {
  StuckLooks& reg = stuck();
  bool kept = false;
  {
    std::lock_guard lk(reg.mu);
    kept = reg.always_looked_at.contains(mount);
  }
  // Read outside the register's lock: the mount table is a file.
  if (kept) return std::nullopt;
  return mount_identity(mount);
}

}  // namespace

bool run_drive_look(const std::string& mount, std::function<void()> look, std::chrono::milliseconds deadline) {
  // One turn: a look that throws has still been answered by its drive.
  return run_drive_look_turns(
      mount,
      [look = std::move(look)] {
        try {
          look();
        } catch (...) {
        }
        return false;
      },
      deadline);
}

bool run_drive_look_turns(const std::string& mount, std::function<bool()> turn, std::chrono::milliseconds deadline) {
  const std::optional<std::string> key = key_of(mount);
  if (key && stuck_now(*key)) return false;
  struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t turns = 0;
    bool done = false;
    bool ended_well = false;
    bool abandoned = false;
  };
  auto state = std::make_shared<Turns>();
  try {
    std::thread([state, key, turn = std::move(turn)]() mutable {
      pthread_setname_np(pthread_self(), kDriveLookThread);
      bool well = false;
      for (;;) {
        bool more = false;
        try {
          more = turn();
        } catch (...) {
          break;
        }
        if (!more) {
          well = true;
          break;
        }
        std::lock_guard lk(state->mu);
        // Its caller went on: no turn more.
        if (state->abandoned) break;
        ++state->turns;
        state->cv.notify_all();
      }
      turn = nullptr;
      bool abandoned = false;
      {
        std::lock_guard lk(state->mu);
        state->done = true;
        state->ended_well = well;
        abandoned = state->abandoned;
      }
      state->cv.notify_all();
      if (abandoned) look_ended(key);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lk(state->mu);
  for (;;) {
    const uint64_t seen = state->turns;
    if (!state->cv.wait_for(lk, deadline, [&] { return state->done || state->turns != seen; })) break;
    if (state->done) return state->ended_well;
  }
  state->abandoned = true;
  look_left(key);
  return false;
}

size_t stuck_drive_looks() {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.total;
}

bool drive_look_stuck(const std::string& mount) {
  const std::optional<std::string> key = key_of(mount);
  return key && stuck_now(*key);
}

}  // namespace qv
