// File-system calls here are direct: it is the drive gate (its looks run on
// threads kept per drive with a deadline; it reads the mount table, the links
// on the system's root and the data folder's mount, and those on any other
// local disk inside a look at that disk).
// Bounded looks at drives: looks run on threads kept per drive (a new one only
// while the drive's others are busy or stuck), a deadline for the caller, and
// the register of mounts whose look is still stuck.
//
// The register knows a mount by its identity in the mount table (the kernel's
// mount id), not by the path it is mounted at: a hung drive lazily unmounted
// leaves the table while its stuck look may wait on for minutes, and a new
// drive mounted at the same path (a stick plugged in again, a share mounted
// again) is another mount, looked at as usual.
#include "qv-core/platform/platform_drive_look.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace qv {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

struct StuckLooks {
  std::mutex mu;
  // By mount identity: when the turn each stuck look is held in began.
  std::map<std::string, std::multiset<Clock::time_point>> by_mount;
  // Rung when a stuck look ends, for the drive's own work waiting it out.
  std::condition_variable look_ended;
  // By mount identity: until when the drive is known slow.
  std::map<std::string, Clock::time_point> slow_until;
  // Mounts never answered "not answering" at once: "/" and the data folder's
  // hold the program itself and most local folders, so one stuck look there
  // must not make all of them look unplugged. A path through a link there to
  // another drive is keyed by that drive, never by these.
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

namespace {

bool kept_mount(const std::string& mount);

// The mount holding `p` by its text; "/" when none does.
std::string lexical_mount(const std::vector<MountEntry>& mounts, const fs::path& p) {
  const MountEntry* m = holding_mount(mounts, p.lexically_normal().string());
  return m ? m->mount_point : "/";
}

}  // namespace

bool is_local_disk_mount(const MountEntry& m) {
  // Kernel file systems that answer or fail on their own: a block device
  // gone away gives an error, not a wait. FUSE (fuseblk included), network
  // shares and anything unknown can hold a call for as long as they hang.
  // Plain constants: a look left hanging on its drive can still ask after
  // the process's exit has begun destroying its statics.
  static constexpr std::string_view kLocal[] = {
      "ext2", "ext3",  "ext4",  "xfs",     "btrfs",    "f2fs",  "jfs",     "reiserfs", "vfat",   "msdos", "exfat",
      "ntfs3", "hfsplus", "nilfs2", "zfs", "bcachefs", "tmpfs", "ramfs",   "devtmpfs", "overlay", "squashfs"};
  if (m.mount_point == "/" || kept_mount(m.mount_point)) return true;
  return std::ranges::find(kLocal, std::string_view(m.fs_type)) != std::end(kLocal);
}

namespace {

// A walk of a path's components from "/", links on local disks followed.
// `at` is real (no link in it), so ".." is its parent; `rest` is what is left
// to walk, the next component at the back, a link's target put in front of it
// when one is met.
struct KeyWalk {
  fs::path at = "/";
  std::vector<fs::path> rest;
  int links = 0;
  std::optional<std::string> key;  // set once the walk is done
  std::string needs;               // else the local disk whose answers the walk needs next
};

std::string rest_by_text(const std::vector<MountEntry>& mounts, const KeyWalk& w) {
  fs::path p = w.at;
  for (auto r = w.rest.rbegin(); r != w.rest.rend(); ++r) p /= *r;
  return lexical_mount(mounts, p);
}

// Walks on while the components lie on "/", a mount always looked at, or
// `here` (the local disk whose look runs this walk; empty on a caller's
// thread). Ends with `key` set, or with `needs` naming the next local disk to
// look at: a disk of a local type may still hang (a loop device over a share,
// an iSCSI or NBD disk), so its answers are read only inside a look at it.
void walk_key(KeyWalk& w, const std::vector<MountEntry>& mounts, const std::string& here) {
  w.needs.clear();
  while (!w.rest.empty()) {
    const fs::path name = w.rest.back();
    if (name == ".") {
      w.rest.pop_back();
      continue;
    }
    if (name == "..") {
      w.rest.pop_back();
      w.at = w.at.parent_path();
      continue;
    }
    const fs::path next = w.at / name;
    const MountEntry* m = holding_mount(mounts, next.string());
    // Another drive than a local disk: not a byte of it is read here.
    if (m && !is_local_disk_mount(*m)) {
      w.key = rest_by_text(mounts, w);
      return;
    }
    const std::string mount = m ? m->mount_point : "/";
    if (mount != "/" && mount != here && !kept_mount(mount)) {
      w.needs = mount;
      return;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      w.key = rest_by_text(mounts, w);
      return;
    }
    w.rest.pop_back();
    if (!S_ISLNK(st.st_mode)) {
      w.at = next;
      continue;
    }
    if (++w.links > 40) {
      w.key = lexical_mount(mounts, next);
      return;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      w.key = lexical_mount(mounts, next);
      return;
    }
    target.resize(static_cast<size_t>(n));
    const fs::path t(target);
    if (t.is_absolute()) w.at = "/";
    std::vector<fs::path> parts;
    for (const auto& c : t)
      if (c != "/" && !c.empty()) parts.push_back(c);
    for (auto r = parts.rbegin(); r != parts.rend(); ++r) w.rest.push_back(*r);
  }
  w.key = lexical_mount(mounts, w.at);
}

}  // namespace

std::string drive_key_of(const fs::path& path, const DriveRoots& roots) {
  if (!path.is_absolute()) return path.lexically_normal().string();
  const auto mounts = read_mount_table(roots);
  KeyWalk w;
  for (auto it = path.begin(); it != path.end(); ++it)
    if (*it != "/" && !it->empty()) w.rest.push_back(*it);
  std::reverse(w.rest.begin(), w.rest.end());
  // The caller reads only the system's root and the mounts always looked at;
  // each other local disk on the way is read in a bounded look at it, and one
  // that does not answer keys the rest of the path by its text.
  walk_key(w, mounts, "");
  for (int hops = 0; !w.key; ++hops) {
    if (hops > 40) return rest_by_text(mounts, w);
    const std::string mount = w.needs;
    auto shared = std::make_shared<KeyWalk>(w);
    const bool ended = run_drive_look(mount, [shared, mounts, mount] { walk_key(*shared, mounts, mount); });
    if (!ended) return rest_by_text(mounts, w);
    w = *shared;
  }
  return *w.key;
}

std::string mount_point_of(const fs::path& path, const DriveRoots& roots) { return drive_key_of(path, roots); }

namespace {
bool kept_mount(const std::string& mount) {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.always_looked_at.contains(mount);
}
}  // namespace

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

// Under the register's lock.
bool slow_now(const StuckLooks& reg, const std::string& key, Clock::time_point now) {
  auto it = reg.slow_until.find(key);
  return it != reg.slow_until.end() && it->second > now;
}

// Under the register's lock: a stuck look there is one a slow drive may
// still answer, not yet a hung drive's.
bool stuck_but_slow(const StuckLooks& reg, const std::string& key, Clock::time_point now) {
  auto it = reg.by_mount.find(key);
  if (it == reg.by_mount.end()) return false;
  return slow_now(reg, key, now) && now - *it->second.begin() < kSlowDriveWait;
}

// Takes back the count of a look left behind, once it ends; `began` is when
// the turn it was left in began.
void look_ended(const std::optional<std::string>& key, Clock::time_point began) {
  StuckLooks& r = stuck();
  {
    std::lock_guard lk(r.mu);
    if (key)
      if (auto it = r.by_mount.find(*key); it != r.by_mount.end()) {
        if (auto at = it->second.find(began); at != it->second.end()) it->second.erase(at);
        if (it->second.empty()) r.by_mount.erase(it);
      }
    --r.total;
  }
  r.look_ended.notify_all();
}

// Counts a look left behind; the look's own lock is held by the caller, so its
// thread, ending now, finds the count there to take back.
void look_left(const std::optional<std::string>& key, Clock::time_point began) {
  StuckLooks& reg = stuck();
  std::lock_guard rl(reg.mu);
  if (key) reg.by_mount[*key].insert(began);
  ++reg.total;
}

// A turn there answered late, yet within the wait of a slow drive.
void mark_slow(const std::string& key) {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  reg.slow_until[key] = Clock::now() + kSlowDriveMemory;
}

// For the drive's own work on a slow drive: waits, within `deadline` and
// until the stop, for the stuck looks there to end; false when they did not,
// when the drive is not slow (a hung one) or a stuck look there has waited
// past kSlowDriveWait.
bool wait_out_stuck(const std::string& key, std::chrono::milliseconds deadline, StopFlag* stop) {
  StuckLooks& reg = stuck();
  const auto until = Clock::now() + deadline;
  std::optional<StopFlag::Listener> on_stop;
  if (stop) on_stop.emplace(*stop, [&reg] {
    std::lock_guard lk(reg.mu);
    reg.look_ended.notify_all();
  });
  std::unique_lock lk(reg.mu);
  for (;;) {
    if (stop && stop->load()) return false;
    const auto now = Clock::now();
    auto it = reg.by_mount.find(key);
    if (it == reg.by_mount.end()) return true;
    if (!stuck_but_slow(reg, key, now) || now >= until) return false;
    reg.look_ended.wait_until(lk, std::min(until, *it->second.begin() + kSlowDriveWait));
  }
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

namespace {

// How long a drive's idle look thread waits for the next look before it ends,
// and how many idle ones a drive keeps: the availability pass and the kit
// search come back every few seconds, so at rest their looks start no thread.
constexpr auto kIdleLookEnd = std::chrono::seconds(60);
constexpr size_t kIdleLooksPerDrive = 2;

// What a caller and the thread running its look share.
struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t turns = 0;
  bool done = false;
  bool ended_well = false;
  bool abandoned = false;
  // When the turn running now began, and the one its caller left it in (the
  // stuck count is kept under it).
  Clock::time_point turn_began = Clock::now();
  Clock::time_point left_began;
};

// A drive's look thread, idle between looks.
struct LookThread {
  std::condition_variable cv;
  bool has_look = false;
  std::function<bool()> turn;
  std::shared_ptr<Turns> state;
  std::optional<std::string> key;
  uint64_t generation = 0;
};

struct LookThreads {
  std::mutex mu;
  // By the drive's identity ("kept:" and the mount for one always looked at).
  std::map<std::string, std::vector<std::shared_ptr<LookThread>>> idle;
  uint64_t generation = 0;  // raised to end every idle thread
  size_t started = 0;
  std::condition_variable idle_gone;
  // Set in a forked child: the idle threads listed are its parent's.
  bool forked = false;
};

LookThreads* make_look_threads();

// Never destroyed, as the register: a look thread may outlive the exit's destructors.
LookThreads& look_threads() {
  static LookThreads* const t = make_look_threads();
  return *t;
}

// A forked child has none of its parent's look threads. The lock is held
// across the fork, so the child's copy of the list is whole; the child only
// marks it, since between fork and exec it may take no lock another thread of
// the parent held, the allocator's among them. Its first look forgets them.
LookThreads* make_look_threads() {
  auto* t = new LookThreads;
  ::pthread_atfork([] { look_threads().mu.lock(); }, [] { look_threads().mu.unlock(); },
                   [] {
                     LookThreads& all = look_threads();
                     all.forked = true;
                     all.mu.unlock();
                   });
  return t;
}

// In a forked child, under the lock: leaves the parent's idle threads as they
// are, never destroyed (no thread here waits on them), so that looks start
// the child's own.
void forget_parents_threads(LookThreads& all) {
  if (!all.forked) return;
  (void)new std::map<std::string, std::vector<std::shared_ptr<LookThread>>>(std::move(all.idle));
  all.idle.clear();
  all.forked = false;
}

// The drive (as its threads are kept by) whose look the calling thread runs
// now; empty on any other thread. A look asked from inside a look at the same
// drive runs there, under the outer look's deadline, rather than on another
// of the drive's threads.
thread_local std::string tl_looking_at;

// One look: its turns until one says it is done (true), throws, or its
// caller went on (false). `late` is set when a turn answered later than a
// caller's deadline, yet within the wait of a slow drive.
bool run_turns(std::function<bool()>& turn, const std::shared_ptr<Turns>& state, bool& late) {
  bool well = false;
  for (;;) {
    bool more = false;
    const auto began = Clock::now();
    {
      std::lock_guard lk(state->mu);
      state->turn_began = began;
    }
    bool threw = false;
    try {
      more = turn();
    } catch (...) {
      threw = true;
    }
    const auto took = Clock::now() - began;
    if (took > kDriveLookDeadline && took <= kSlowDriveWait) late = true;
    if (threw) break;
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
  return well;
}

// Tells the caller its look ended; takes back the count of one left behind.
void finish_look(const std::shared_ptr<Turns>& state, bool well, const std::optional<std::string>& key) {
  bool abandoned = false;
  Clock::time_point began;
  {
    std::lock_guard lk(state->mu);
    state->done = true;
    state->ended_well = well;
    abandoned = state->abandoned;
    began = state->left_began;
  }
  state->cv.notify_all();
  if (abandoned) look_ended(key, began);
}

// The body of a drive's look thread: runs the look it was started with, then
// waits for the drive's next one; ends once idle for a while, when its drive
// already keeps enough idle ones, or when told to.
void look_thread_body(std::shared_ptr<LookThread> self, std::string drive) {
  pthread_setname_np(pthread_self(), kDriveLookThread);
  LookThreads& all = look_threads();
  std::unique_lock lk(all.mu);
  for (;;) {
    if (!self->has_look) {
      self->cv.wait_for(lk, kIdleLookEnd, [&] { return self->has_look || all.generation != self->generation; });
      if (!self->has_look) {
        auto it = all.idle.find(drive);
        if (it != all.idle.end()) {
          std::erase(it->second, self);
          if (it->second.empty()) all.idle.erase(it);
        }
        all.idle_gone.notify_all();
        return;
      }
    }
    std::function<bool()> turn = std::move(self->turn);
    std::shared_ptr<Turns> state = std::move(self->state);
    const std::optional<std::string> key = std::move(self->key);
    self->turn = nullptr;
    self->has_look = false;
    lk.unlock();
    tl_looking_at = drive;
    bool late = false;
    const bool well = run_turns(turn, state, late);
    tl_looking_at.clear();
    // Known slow before its caller hears of it or its stuck count is taken
    // back, so the drive's own work woken by either finds it slow.
    if (late && key) mark_slow(*key);
    // Back among the drive's idle threads before its caller hears the end, so
    // a caller that looks again at once finds it there.
    lk.lock();
    auto& waiting = all.idle[drive];
    const bool keep = waiting.size() < kIdleLooksPerDrive;
    if (keep) {
      self->generation = all.generation;
      waiting.push_back(self);
    }
    lk.unlock();
    finish_look(state, well, key);
    state.reset();
    if (!keep) return;
    lk.lock();
  }
}

// Hands the look to an idle thread of the drive, or starts one; false when
// the system refused a thread.
bool hand_look(const std::string& drive, std::function<bool()> turn, const std::shared_ptr<Turns>& state,
               const std::optional<std::string>& key) {
  LookThreads& all = look_threads();
  std::lock_guard lk(all.mu);
  forget_parents_threads(all);
  std::shared_ptr<LookThread> t;
  if (auto it = all.idle.find(drive); it != all.idle.end()) {
    t = it->second.back();
    it->second.pop_back();
    if (it->second.empty()) all.idle.erase(it);
  }
  const bool fresh = !t;
  if (fresh) t = std::make_shared<LookThread>();
  t->turn = std::move(turn);
  t->state = state;
  t->key = key;
  t->has_look = true;
  if (!fresh) {
    t->cv.notify_one();
    return true;
  }
  try {
    std::thread(look_thread_body, t, drive).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++all.started;
  return true;
}

// The file a loop device's disk lies in, as the kernel names it; empty for
// any other source, or when the kernel does not say.
std::string loop_backing_file(const std::string& source) {
  constexpr std::string_view kLoop = "/dev/loop";
  if (!source.starts_with(kLoop) || source.size() == kLoop.size()) return {};
  const std::string device = source.substr(std::string_view("/dev/").size());
  if (device.find('/') != std::string::npos) return {};
  std::ifstream in(DriveRoots{}.sys_block / device / "loop" / "backing_file");
  std::string file;
  std::getline(in, file);
  return file;
}

// The file the disk mounted at `mount` lies in, kept by the mount's identity
// (a mount's source never changes); empty when it lies in none.
std::string backing_file_of(const std::string& key, const std::string& mount) {
  struct Kept {
    std::mutex mu;
    std::map<std::string, std::string> by_key;
  };
  // Never destroyed, as the register.
  static Kept* const kept = new Kept;
  {
    std::lock_guard lk(kept->mu);
    if (auto it = kept->by_key.find(key); it != kept->by_key.end()) return it->second;
  }
  std::string file;
  // The later line for a mount point is the one on top.
  for (const MountEntry& m : read_mount_table())
    if (m.mount_point == mount) file = loop_backing_file(m.source);
  std::lock_guard lk(kept->mu);
  kept->by_key.emplace(key, file);
  return file;
}

// How many looks at the drives holding disk files the calling thread is
// inside: a disk in a file on a disk in a file is followed a few levels only.
thread_local int tl_backing_depth = 0;

// A disk in a file (a loop device: a disk image, an encrypted container, a
// backup mounted from a share) answers only while the drive holding its file
// does, and the kernel's wait for such a disk can be broken by nothing, not
// even the process's exit. So the drive holding the file is looked at first,
// in a look of its own, and one that does not answer leaves the disk
// untouched: "not answering".
bool backing_drive_answers(const std::string& key, const std::string& mount, std::chrono::milliseconds deadline,
                           StopFlag* stop) {
  const std::string file = backing_file_of(key, mount);
  if (file.empty() || tl_backing_depth >= 4) return true;
  const std::string holder = lexical_mount(read_mount_table(), file);
  if (holder == mount || kept_mount(holder)) return true;
  ++tl_backing_depth;
  const bool answered = run_drive_look_turns(
      holder,
      [file] {
        struct stat st {};
        (void)::stat(file.c_str(), &st);
        return false;
      },
      deadline, stop);
  --tl_backing_depth;
  return answered;
}

}  // namespace

bool run_drive_look_turns(const std::string& mount, std::function<bool()> turn, std::chrono::milliseconds deadline,
                          StopFlag* stop) {
  if (stop && stop->load()) return false;
  const std::optional<std::string> key = key_of(mount);
  // A stuck drive answers "not answering" at once; the drive's own work, given
  // a slow drive's wait, waits for a stuck look there to end first.
  if (key && stuck_now(*key) && (deadline <= kDriveLookDeadline || !wait_out_stuck(*key, deadline, stop)))
    return false;
  const std::string drive = key ? *key : "kept:" + mount;
  if (!tl_looking_at.empty() && tl_looking_at == drive) {
    // Already on this drive's look thread: the outer look's caller bounds it.
    try {
      while (turn()) {
      }
      return true;
    } catch (...) {
      return false;
    }
  }
  if (key && !backing_drive_answers(*key, mount, deadline, stop)) return false;
  auto state = std::make_shared<Turns>();
  // Made before the wait's lock is taken: a stop raised already wakes it at once.
  std::optional<StopFlag::Listener> on_stop;
  if (stop) on_stop.emplace(*stop, [state] {
    std::lock_guard lk(state->mu);
    state->cv.notify_all();
  });
  const auto stopped = [stop] { return stop && stop->load(); };
  // A drive's looks run on its own threads: one that is stuck holds no look
  // at another drive, and a thread is reused rather than started per look.
  if (!hand_look(drive, std::move(turn), state, key)) return false;
  std::unique_lock lk(state->mu);
  for (;;) {
    const uint64_t seen = state->turns;
    if (!state->cv.wait_for(lk, deadline, [&] { return state->done || state->turns != seen || stopped(); })) break;
    if (state->done) return state->ended_well;
    if (stopped()) break;
  }
  state->abandoned = true;
  state->left_began = state->turn_began;
  look_left(key, state->left_began);
  return false;
}

bool run_drive_looks(const std::string& mount, std::vector<std::function<void()>> looks,
                     std::chrono::milliseconds deadline, StopFlag* stop) {
  return run_drive_look_turns(
      mount,
      [looks = std::move(looks)] {
        for (const auto& look : looks) {
          try {
            look();
          } catch (...) {
          }
        }
        return false;
      },
      deadline, stop);
}

size_t drive_look_threads_started() {
  LookThreads& all = look_threads();
  std::lock_guard lk(all.mu);
  return all.started;
}

void end_idle_drive_looks() {
  LookThreads& all = look_threads();
  std::unique_lock lk(all.mu);
  forget_parents_threads(all);
  ++all.generation;
  for (auto& [drive, waiting] : all.idle)
    for (auto& t : waiting) t->cv.notify_one();
  // Each goes within a moment; bounded all the same.
  all.idle_gone.wait_for(lk, std::chrono::seconds(2), [&] { return all.idle.empty(); });
}

size_t stuck_drive_looks() {
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.total;
}

bool drive_slow(const std::string& mount) {
  const std::optional<std::string> key = key_of(mount);
  if (!key) return false;
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return slow_now(reg, *key, Clock::now());
}

std::chrono::milliseconds drive_own_deadline(const std::string& mount) {
  return drive_slow(mount) ? kSlowDriveWait : kDriveLookDeadline;
}

bool drive_look_hangs(const std::string& mount) {
  const std::optional<std::string> key = key_of(mount);
  if (!key) return false;
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  return reg.by_mount.contains(*key) && !stuck_but_slow(reg, *key, Clock::now());
}

bool drive_look_may_answer(const std::string& mount) {
  const std::optional<std::string> key = key_of(mount);
  if (!key) return false;
  StuckLooks& reg = stuck();
  std::lock_guard lk(reg.mu);
  auto it = reg.by_mount.find(*key);
  const auto now = Clock::now();
  return it != reg.by_mount.end() && !slow_now(reg, *key, now) && now - *it->second.begin() < kSlowDriveWait;
}

bool drive_look_stuck(const std::string& mount) {
  const std::optional<std::string> key = key_of(mount);
  return key && stuck_now(*key);
}

}  // namespace qv
