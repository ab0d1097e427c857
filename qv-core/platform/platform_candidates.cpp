// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// Source candidates and file-count estimates on Linux. The walk uses openat
// with O_NOFOLLOW below the start so a link never leads the count elsewhere.
#include "qv-core/platform/platform_candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/utf8.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_known_folders.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Every directory open during the walk lies on one branch, at most one per
// level that can still have counted children.
static_assert(kEstimateMaxDepth <= kEstimateMaxOpenDirs, "the walk keeps one handle per level");

// Entries read in one turn of the count's drive look: a healthy drive lists
// them in a small part of the look's deadline.
constexpr int kEntriesPerTurn = 256;

// A count in progress, shared with its look thread: a turn left stuck in a
// drive that stopped answering keeps it alive until that turn ends. The
// folders open lie on one branch of the tree, at most one per level.
//
// A drive mounted inside the folder (a share at ~/remote, a bind mount in
// Documents) is passed over as the scan's walk does: it is another drive,
// and a count stepping into one that hangs would hold this drive's look
// thread and make the healthy drive look unplugged. Its mount points are
// known from the mount table, so nothing of it is touched.
struct Level {
  DIR* dir;
  int depth;
  std::string path;  // real path of the folder, links below the root never followed
};

struct Counting {
  fs::path root;
  uint32_t cap;
  std::vector<MountEntry> mounts;
  std::atomic<uint32_t> count{0};
  int unreadable = 0;  // the error the folder itself answered, when it is there but cannot be read
  bool started = false;
  std::set<std::string> mounts_inside;  // mount points strictly below the real root
  std::vector<Level> branch;
  Counting(fs::path r, uint32_t c, std::vector<MountEntry> m) : root(std::move(r)), cap(c), mounts(std::move(m)) {}
  ~Counting() {
    for (auto& l : branch) closedir(l.dir);
  }
  // Opens the root, or reads the next entries of the deepest open folder;
  // false once the count is done (the cap reached, or nothing left).
  bool turn() {
    if (!started) {
      started = true;
      struct stat st{};
      if (stat(root.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) unreadable = errno;
        return false;
      }
      if (!S_ISDIR(st.st_mode)) {
        count = 1;
        return false;
      }
      std::error_code ec;
      const fs::path real = fs::canonical(root, ec);
      if (ec) return false;
      std::string base = real.string();
      if (base != "/") base += '/';
      for (const MountEntry& m : mounts) {
        const std::string mp = fs::path(m.mount_point).lexically_normal().string();
        if (mp.size() > base.size() && mp.starts_with(base)) {
          std::string trimmed = mp;
          while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
          mounts_inside.insert(trimmed);
        }
      }
      int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        unreadable = errno;
        return false;
      }
      return enter(fd, 0, real.string());
    }
    for (int n = 0; n < kEntriesPerTurn && !branch.empty(); ++n) {
      DIR* d = branch.back().dir;
      const int depth = branch.back().depth;
      dirent* e = readdir(d);
      if (!e) {
        closedir(d);
        branch.pop_back();
        continue;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      const std::string here = branch.back().path == "/" ? "/" + std::string(name)
                                                         : branch.back().path + "/" + std::string(name);
      // Another drive mounted here: not a byte of it is read.
      if (mounts_inside.contains(here)) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_LNK) continue;
      if (type != DT_DIR) {
        if (count.fetch_add(1) + 1 >= cap) return false;
        continue;
      }
      // Entries of this sub-folder would lie one level deeper than it.
      if (depth + 2 > kEstimateMaxDepth) continue;
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;  // unreadable or replaced by a link meanwhile
      if (!enter(sub, depth + 1, here)) return false;
    }
    return !branch.empty();
  }
  // Takes ownership of fd.
  bool enter(int fd, int depth, std::string path) {
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return !branch.empty();
    }
    branch.push_back(Level{d, depth, std::move(path)});
    return true;
  }
};

std::string path_text(const fs::path& p) { return utf8_sanitize(p.native()); }

}  // namespace

std::vector<KnownFolder> known_folders() {
  return {
      {new_keyed_text("msg.source.docs", "文档"), known_folder_path(KnownFolderId::Documents), "c_docs", true},
      {new_keyed_text("msg.source.desktop", "桌面"), known_folder_path(KnownFolderId::Desktop), "c_desktop", true},
      {new_keyed_text("msg.source.downloads", "下载"), known_folder_path(KnownFolderId::Downloads), "c_downloads",
       false},
  };
}

Candidate candidate_with_label(Candidate c, const LocalizedText& label) {
  c.label = label.text;
  c.label_key = label.key;
  c.label_args = label.args;
  return c;
}

namespace {

// The count, and whether it ran to its end; the error of a folder that is
// there but cannot be read.
struct Counted {
  uint32_t count = 0;
  bool ended = true;
  int unreadable = 0;
};

Counted count_files_looked(const fs::path& path, uint32_t cap) {
  if (path.empty()) return {};
  // The folder may lie on a drive that stops answering: the count runs its
  // turns on a drive look's thread, and a turn past the look's deadline ends
  // the count with what was counted so far.
  // The mount table is the kernel's: read here, before the look.
  auto c = std::make_shared<Counting>(path, cap, read_mount_table());
  const bool ended = run_drive_look_turns(mount_point_of(path), [c] { return c->turn(); });
  // What the look thread wrote is read only once it ended.
  return {c->count.load(), ended, ended ? c->unreadable : 0};
}

}  // namespace

uint32_t count_files_capped(const fs::path& path, uint32_t cap) { return count_files_looked(path, cap).count; }

std::optional<uint32_t> count_files_answered(const fs::path& path, uint32_t cap) {
  const Counted c = count_files_looked(path, cap);
  if (!c.ended) return std::nullopt;
  return c.count;
}

std::expected<uint32_t, int> count_files_checked(const fs::path& path, uint32_t cap) {
  const Counted c = count_files_looked(path, cap);
  if (!c.ended) return std::unexpected(ETIMEDOUT);
  if (c.unreadable != 0) return std::unexpected(c.unreadable);
  return c.count;
}

std::vector<Candidate> list_candidates(const DriveRoots& roots) {
  std::vector<Candidate> out;
  // The session's folders as its settings say, looked at within the look's
  // deadline (kept when its drive does not answer).
  (void)look_up_known_folders();
  for (const KnownFolder& k : known_folders()) {
    if (!k.path) continue;
    const fs::path p = *k.path;
    const bool folder = look_at_drive<bool>(p, [p] {
                          std::error_code ec;
                          return fs::is_directory(p, ec);
                        }).value_or(false);
    if (!folder) continue;
    Candidate c;
    c.id = k.id;
    c.path = path_text(*k.path);
    c.removable = false;
    c.estimate = count_files_capped(*k.path, kEstimateFileCap);
    c.recommended = k.recommended;
    out.push_back(candidate_with_label(std::move(c), k.label));
  }
  size_t n = 0;
  for (const std::string& root : list_removable_drives(roots)) {
    Candidate c;
    c.id = "c_usb" + std::to_string(n++);
    c.path = path_text(root);
    c.removable = true;
    c.recommended = false;
    c.estimate = count_files_capped(root, kEstimateFileCap);
    LocalizedText label = removable_drive_label(c.path);
    out.push_back(candidate_with_label(std::move(c), label));
  }
  return out;
}

}  // namespace qv
