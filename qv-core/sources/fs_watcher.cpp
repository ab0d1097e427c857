// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// inotify watches single directories, so a folder is watched by one watch per
// directory below it, added as the tree is walked and again for each new
// directory that appears. Access events are never asked for: reading a file
// changes nothing the library holds.
//
// A watch follows its directory's inode, not its name: a directory moved away
// keeps its watches, and their events would name the place it left. So the
// watches of a directory moved away are dropped, and a directory moved in is
// watched afresh under its new name.
#include "qv-core/sources/fs_watcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {
namespace {

constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool dropped_name(std::string_view name) { return name.starts_with(".") || name.starts_with("~$"); }

// Whether `path` is `dir` or lies below it.
bool at_or_below(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The inotify descriptor, shared with the looks that add watches to it: a look
// left behind on a hung drive may still add one after the watcher is gone, so
// the descriptor is closed only once the last of them has ended.
struct Inotify {
  int fd = -1;
  ~Inotify() {
    if (fd >= 0) ::close(fd);
  }
};

// Directories watched per turn of a look: a healthy drive lists them in a
// small part of the look's deadline.
constexpr size_t kDirsPerTurn = 32;

// Trees watched on one drive, a few directories a turn on the look's thread.
// Each directory carries the index of the top it was found below. Mount points
// met below are not entered: each is a part of its own, watched through a
// look at its own drive.
struct TreeAdd {
  std::shared_ptr<const Inotify> ino;
  // A watched folder's own top must be there; a folder that appeared and
  // vanished again before its watch landed is no failure.
  bool strict_tops = true;
  std::vector<std::string> tops;
  std::set<std::string> mounts;
  std::vector<std::pair<std::string, size_t>> todo;
  std::vector<std::string> met;
  std::optional<WatchFailure> failed;
  std::mutex mu;  // guards `added` and `given_up`: the caller takes them back when it gives the trees up
  struct Added {
    int wd;
    std::string path;
    size_t top;
  };
  std::vector<Added> added;
  bool given_up = false;

  bool turn() {
    for (size_t n = 0; n < kDirsPerTurn && !todo.empty(); ++n) {
      auto [dir, top] = std::move(todo.back());
      todo.pop_back();
      const bool is_top = dir == tops[top];
      const int wd = ::inotify_add_watch(ino->fd, dir.c_str(), kEventMask);
      if (wd < 0) {
        const int err = errno;
        // A directory that vanished while the tree was walked is no failure.
        if ((!is_top || !strict_tops) && (err == ENOENT || err == ENOTDIR)) continue;
        failed = WatchFailure{err, os_error_text(err)};
        return false;
      }
      {
        std::lock_guard lk(mu);
        if (given_up) return false;
        added.push_back({wd, dir, top});
      }
      list(dir, top, is_top && strict_tops);
    }
    return !todo.empty();
  }

  void list(const std::string& dir, size_t top, bool follow) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (dfd < 0) return;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      return;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || dropped_name(name)) continue;
      std::string path = join(dir, name);
      // Known by its path alone: a look at it would already be a look at its drive.
      if (mounts.contains(path)) {
        met.push_back(std::move(path));
        continue;
      }
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) todo.emplace_back(std::move(path), top);
    }
    ::closedir(d);
  }
};

// The mount point holding `path` in the table; "/" when none does.
std::string holding_mount_point(const std::vector<MountEntry>& table, const std::string& path) {
  const MountEntry* m = holding_mount(table, path);
  return m ? m->mount_point : "/";
}

// The mount points strictly below any of `tops`, by the mount table alone.
std::set<std::string> mounts_below(const std::vector<MountEntry>& table, const std::vector<std::string>& tops) {
  std::set<std::string> out;
  for (const auto& m : table)
    for (const auto& top : tops)
      if (m.mount_point != top && at_or_below(m.mount_point, top)) {
        out.insert(m.mount_point);
        break;
      }
  return out;
}

class InotifyWatcher final : public FsWatcher {
 public:
  explicit InotifyWatcher(int fd) : ino_(std::make_shared<Inotify>()) { ino_->fd = fd; }

  std::expected<std::vector<std::string>, WatchFailure> watch(const std::string& folder) override {
    return add_tree(folder, folder);
  }

  std::expected<std::vector<std::string>, WatchFailure> watch_part(const std::string& folder,
                                                                 const std::string& part) override {
    return add_tree(folder, part);
  }

  void unwatch(const std::string& folder) override {
    std::vector<int> wds;
    for (const auto& [wd, d] : dirs_)
      if (d.roots.contains(folder)) wds.push_back(wd);
    for (int wd : wds) release(wd, folder);
  }

  std::vector<FsChange> wait_changes(std::optional<std::chrono::milliseconds> wait, int wake_fd) override {
    std::vector<FsChange> out;
    struct pollfd p[2] = {{ino_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, wait ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait->count(), 0)) : -1) <= 0 ||
        !(p[0].revents & POLLIN))
      return out;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(ino_->fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        handle(*ev, out);
      }
    }
    add_new_folders();
    return out;
  }

  size_t watch_count() const override { return dirs_.size(); }
  FsWatcherCosts costs() const override { return costs_; }

 private:
  // One kernel watch per directory; nested sources share the watches of the
  // inner tree, so each remembers every source folder it serves.
  struct Dir {
    std::string path;
    std::set<std::string> roots;
  };

  // Watches `top` and the tree below it on its drive for the source folder
  // `root`, through a look at that drive; answers the mount points met.
  std::expected<std::vector<std::string>, WatchFailure> add_tree(const std::string& root, const std::string& top) {
    const auto table = read_mounts();
    return add_trees(table, holding_mount_point(table, top), {{top, {root}}}, true);
  }

  // Watches the folders that appeared in this batch of events, each for the
  // source folders its parent serves: one read of the mount table, and one
  // look per drive they lie on, for all of them.
  void add_new_folders() {
    if (fresh_.empty()) return;
    const auto table = read_mounts();
    std::map<std::string, std::vector<std::pair<std::string, std::set<std::string>>>> by_drive;
    for (auto& [path, roots] : fresh_) by_drive[holding_mount_point(table, path)].emplace_back(path, std::move(roots));
    fresh_.clear();
    // Files made in them before their watches landed are found by the scan
    // these events lead to; one that cannot be watched is left to scans too.
    for (auto& [mount, tops] : by_drive) (void)add_trees(table, mount, std::move(tops), false);
  }

  std::vector<MountEntry> read_mounts() {
    ++costs_.mount_table_reads;
    return read_mount_table();
  }

  // Watches each top and the tree below it for its source folders, all on the
  // drive mounted at `mount`, through one look at it; answers the mount
  // points met. On a failure what this call watched is let go.
  std::expected<std::vector<std::string>, WatchFailure> add_trees(
      const std::vector<MountEntry>& table, const std::string& mount,
      std::vector<std::pair<std::string, std::set<std::string>>> tops, bool strict_tops) {
    auto t = std::make_shared<TreeAdd>();
    t->ino = ino_;
    t->strict_tops = strict_tops;
    for (size_t i = 0; i < tops.size(); ++i) {
      t->tops.push_back(tops[i].first);
      t->todo.emplace_back(tops[i].first, i);
    }
    t->mounts = mounts_below(table, t->tops);
    ++costs_.drive_looks;
    if (!run_drive_look_turns(mount, [t] { return t->turn(); }, drive_own_deadline(mount), stop_)) {
      // The drive did not answer: what was watched of the trees so far is let
      // go, and the look's thread, when it ends, adds nothing more.
      std::vector<TreeAdd::Added> added;
      {
        std::lock_guard lk(t->mu);
        t->given_up = true;
        added.swap(t->added);
      }
      for (const auto& a : added)
        if (!dirs_.contains(a.wd)) ::inotify_rm_watch(ino_->fd, a.wd);
      return std::unexpected(WatchFailure{ETIMEDOUT, os_error_text(ETIMEDOUT)});
    }
    // The look ended: what its thread wrote is ours now.
    std::vector<std::pair<int, std::string>> newly;
    for (const auto& a : t->added) {
      Dir& entry = dirs_[a.wd];
      // The inode is at `path` now, whatever name it was first watched under.
      entry.path = a.path;
      for (const auto& root : tops[a.top].second)
        if (entry.roots.insert(root).second) newly.emplace_back(a.wd, root);
    }
    if (t->failed) {
      for (const auto& [wd, root] : newly) release(wd, root);
      return std::unexpected(*t->failed);
    }
    return std::move(t->met);
  }

  // Drops every watch of a directory that was moved away from `path`, and of
  // the directories below it; a move into a watched folder watches them again
  // under their new names.
  void forget_tree(const std::string& path) {
    std::vector<int> wds;
    for (const auto& [wd, d] : dirs_)
      if (at_or_below(d.path, path)) wds.push_back(wd);
    for (int wd : wds) {
      ::inotify_rm_watch(ino_->fd, wd);
      dirs_.erase(wd);
    }
  }

  void release(int wd, const std::string& root) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    it->second.roots.erase(root);
    if (!it->second.roots.empty()) return;
    ::inotify_rm_watch(ino_->fd, wd);
    dirs_.erase(it);
  }

  void handle(const struct inotify_event& ev, std::vector<FsChange>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(FsChange{true, {}, {}});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(ev.wd);
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    const Dir dir = it->second;
    std::string path = ev.len > 0 ? join(dir.path, ev.name) : dir.path;
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM) && ev.len > 0) forget_tree(path);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && ev.len > 0 && !dropped_name(ev.name)) {
      // A new directory: watched too, once the batch is read.
      fresh_.emplace_back(path, dir.roots);
    }
    if (out.empty() || out.back().overflow) out.push_back(FsChange{});
    out.back().paths.push_back(std::move(path));
    out.back().folders.push_back(ev.len == 0 || (ev.mask & IN_ISDIR) != 0);
  }

  std::shared_ptr<Inotify> ino_;
  std::map<int, Dir> dirs_;
  // The folders that appeared in the batch being read, with the source folders
  // their parent serves.
  std::vector<std::pair<std::string, std::set<std::string>>> fresh_;
  FsWatcherCosts costs_;
};

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<std::unique_ptr<FsWatcher>, WatchFailure> make_inotify_watcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(WatchFailure{err, os_error_text(err)});
  }
  return std::unique_ptr<FsWatcher>(new InotifyWatcher(fd));
}

}  // namespace qv
