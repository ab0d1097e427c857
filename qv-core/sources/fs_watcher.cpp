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

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

class InotifyWatcher final : public FsWatcher {
 public:
  explicit InotifyWatcher(int fd) : fd_(fd) {}
  ~InotifyWatcher() override { ::close(fd_); }

  std::expected<void, WatchFailure> watch(const std::string& folder) override {
    std::vector<int> added;
    auto r = add_tree(folder, folder, added);
    if (!r) {
      for (int wd : added) release(wd, folder);
      return r;
    }
    return {};
  }

  void unwatch(const std::string& folder) override {
    std::vector<int> wds;
    for (const auto& [wd, d] : dirs_)
      if (d.roots.contains(folder)) wds.push_back(wd);
    for (int wd : wds) release(wd, folder);
  }

  std::vector<FsChange> wait_changes(std::chrono::milliseconds wait) override {
    std::vector<FsChange> out;
    struct pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        handle(*ev, out);
      }
    }
    return out;
  }

  size_t watch_count() const override { return dirs_.size(); }

 private:
  // One kernel watch per directory; nested sources share the watches of the
  // inner tree, so each remembers every source folder it serves.
  struct Dir {
    std::string path;
    std::set<std::string> roots;
  };

  std::expected<void, WatchFailure> add_tree(const std::string& root, const std::string& dir, std::vector<int>& added) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kEventMask);
    if (wd < 0) {
      const int err = errno;
      // A directory that vanished while the tree was walked is no failure.
      if (dir != root && (err == ENOENT || err == ENOTDIR)) return {};
      return std::unexpected(WatchFailure{err, os_error_text(err)});
    }
    Dir& entry = dirs_[wd];
    // The inode is at `dir` now, whatever name it was first watched under.
    entry.path = dir;
    if (entry.roots.insert(root).second) added.push_back(wd);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == root ? 0 : O_NOFOLLOW));
    if (dfd < 0) return {};
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      return {};
    }
    std::vector<std::string> subdirs;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || dropped_name(name)) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(join(dir, name));
    }
    ::closedir(d);
    for (const auto& s : subdirs)
      if (auto r = add_tree(root, s, added); !r) return r;
    return {};
  }

  // Drops every watch of a directory that was moved away from `path`, and of
  // the directories below it; a move into a watched folder watches them again
  // under their new names.
  void forget_tree(const std::string& path) {
    std::vector<int> wds;
    for (const auto& [wd, d] : dirs_)
      if (at_or_below(d.path, path)) wds.push_back(wd);
    for (int wd : wds) {
      ::inotify_rm_watch(fd_, wd);
      dirs_.erase(wd);
    }
  }

  void release(int wd, const std::string& root) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    it->second.roots.erase(root);
    if (!it->second.roots.empty()) return;
    ::inotify_rm_watch(fd_, wd);
    dirs_.erase(it);
  }

  void handle(const struct inotify_event& ev, std::vector<FsChange>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(FsChange{true, {}});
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
      // A new directory: watch it too. Files made in it before the watch
      // landed are found by the scan this event leads to.
      for (const auto& root : dir.roots) {
        std::vector<int> added;
        (void)add_tree(root, path, added);
      }
    }
    if (out.empty() || out.back().overflow) out.push_back(FsChange{});
    out.back().paths.push_back(std::move(path));
  }

  int fd_;
  std::map<int, Dir> dirs_;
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
