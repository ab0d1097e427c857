// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// The walk is our own, over openat/getdents64/fstatat, because the listing's
// d_type already tells folders, links and files apart: only files with an
// extension the rules collect are stat'ed, and each folder listing is read
// whole and closed before its subfolders are opened, so the walk never holds
// more than one folder open however deep the tree.
//
// Links below the root are never followed (a root that is itself a link is).
// An entry that vanished while the walk ran, or a folder that became a file or
// a link, is simply not there. Any other failure to open or list a folder, or
// to read what an entry is, is reported in `unlisted` and the walk goes on:
// the caller must not take what it could not see for deleted (a folder closed
// to this user, an I/O error, a stale network mount).
#include "qv-core/sources/walk.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qv-base/utf8.h"
#include "qv-core/core/settings.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_run_beside.h"
#include "qv-core/sources/cloud_drive.h"
#include "qv-core/sources/path_keys.h"

namespace qv {
namespace {

// Developer folders, compared byte for byte.
constexpr std::array<std::string_view, 9> kDevFolderNames = {
    ".vs", ".git", ".svn", "venv", ".venv", ".idea", "target", "__pycache__", "node_modules"};

// Windows system folders, left out only directly below a drive root; compared
// ignoring ASCII case.
constexpr std::array<std::string_view, 15> kSystemFolderNames = {
    "Windows",   "Program Files", "Program Files (x86)", "ProgramData", "$Recycle.Bin",
    "System Volume Information", "Recovery", "PerfLogs", "Config.Msi", "MSOCache",
    "$WinREAgent", "$SysReset",  "$Windows.~BT", "$Windows.~WS", "OneDriveTemp"};

// Trees of the running Linux system, left out only directly below "/";
// compared byte for byte, as Linux names are.
constexpr std::array<std::string_view, 16> kLinuxSystemTrees = {
    "proc", "sys", "dev", "run", "usr", "etc", "var", "boot",
    "lib", "lib32", "lib64", "libx32", "bin", "sbin", "snap", "tmp"};

// The file-system checker's folder at the root of every Linux drive.
constexpr std::string_view kLostAndFound = "lost+found";

// Progress is published once per this many files, never per file.
constexpr uint32_t kPublishEvery = 200;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The walk's stop flags: the core's (shutdown) and the walk's own (its source
// was removed); either ends the walk.
struct StopFlags {
  const std::atomic<bool>* core = nullptr;
  const std::atomic<bool>* own = nullptr;
  bool load(std::memory_order o = std::memory_order_seq_cst) const {
    return (core && core->load(o)) || (own && own->load(o));
  }
};

// Reads a folder listing whole; false when it cannot be read to the end (errno
// tells why, unless a stop flag was set).
bool read_listing(int fd, std::vector<Listed>& out, const StopFlags* stop) {
  alignas(8) char buf[64 * 1024];
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), d->d_type});
    }
  }
}

int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<uint32_t> parse_attr_hex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// The key of an excluded folder, resolved on the folder's own drive within the
// look's deadline. Resolving walks every component of the path, so on a hung
// drive it would wait for as long as the drive hangs; a folder whose drive
// does not answer is compared by its path as given.
std::string exclusion_key(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return path_key_as_given(folder);
  return look_at_drive<std::string>(folder, [folder] { return canonical_path_key(folder); })
      .value_or(path_key_as_given(folder));
}

// Counts a left-out name under its folder, one record per folder.
void count_untexted(std::vector<UntextedNames>& out, const std::string& folder) {
  if (out.empty() || out.back().folder != folder) out.push_back({folder, 0});
  ++out.back().count;
}

}  // namespace

bool is_test_build() {
  static const bool test = version_label().find("测试版") != std::string::npos;
  return test;
}

std::optional<uint32_t> test_file_attributes(const std::string& path, bool force) {
  if (!is_test_build()) return std::nullopt;
  if (!force && std::getenv("QV_TEST_FILE_ATTRS") == nullptr) return std::nullopt;
  char buf[32];
  ssize_t n = ::lgetxattr(path.c_str(), "user.qv.attrs", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_attr_hex(std::string_view(buf, static_cast<size_t>(n)));
}

std::string lower_extension(std::string_view path) {
  std::string_view name = last_component(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return lower_unicode_text(name.substr(dot + 1));
}

uint8_t file_kind_for_ext(std::string_view ext, const Rules& rules) {
  struct Row {
    std::string_view ext;
    FileKind kind;
    bool Rules::*gate;
  };
  static constexpr Row kTable[] = {
      {"pdf", FileKind::Document, &Rules::docs},       {"txt", FileKind::Document, &Rules::docs},
      {"md", FileKind::Document, &Rules::docs},        {"markdown", FileKind::Document, &Rules::docs},
      {"docx", FileKind::Document, &Rules::docs},      {"xlsx", FileKind::Office, &Rules::office},
      {"pptx", FileKind::Office, &Rules::office},      {"png", FileKind::Image, &Rules::images},
      {"jpg", FileKind::Image, &Rules::images},        {"jpeg", FileKind::Image, &Rules::images},
      {"tif", FileKind::Image, &Rules::images},        {"tiff", FileKind::Image, &Rules::images},
      {"bmp", FileKind::Image, &Rules::images},        {"webp", FileKind::Image, &Rules::images},
      {"doc", FileKind::LegacyOffice, &Rules::docs},   {"xls", FileKind::LegacyOffice, &Rules::office},
      {"ppt", FileKind::LegacyOffice, &Rules::office},
  };
  for (const Row& r : kTable)
    if (r.ext == ext) return rules.*(r.gate) ? static_cast<uint8_t>(r.kind) : static_cast<uint8_t>(FileKind::NotCollected);
  return static_cast<uint8_t>(FileKind::NotCollected);
}

bool is_legacy_office_ext(std::string_view ext) { return ext == "doc" || ext == "xls" || ext == "ppt"; }

bool is_hidden_entry(std::string_view name, std::optional<uint32_t> attrs) {
  if (name.starts_with(".") || name.starts_with("~$")) return true;
  return attrs && (*attrs & (kAttrHidden | kAttrSystem)) != 0;
}

bool is_system_folder(std::string_view path, const DriveRoots& drives) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return false;
  std::string_view name = last_component(path);
  if (ascii_iequal(name, "AppData")) return true;
  std::string_view parent = path.substr(0, path.size() - name.size());
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return false;
  // Only the names below a drive root are system folders: the same name deeper
  // down is a person's own folder.
  const bool linux_tree = parent == "/" && std::find(kLinuxSystemTrees.begin(), kLinuxSystemTrees.end(), name) !=
                                               kLinuxSystemTrees.end();
  if (linux_tree) return true;
  bool listed = name == kLostAndFound;
  // A Windows drive mounted here keeps its own system folders.
  for (auto n : kSystemFolderNames)
    if (ascii_iequal(name, n)) listed = true;
  if (!listed) return false;
  return is_volume_root(std::string(parent), drives);
}

bool is_online_only_file(const std::string& path, bool read_cloud_contents) {
  struct stat st;
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return false;
  if (auto a = test_file_attributes(path); a && (*a & kPlaceholderAttributes) != 0) return true;
  if (read_cloud_contents) return false;
  return is_cloud_drive_path(path);
}

void publish_scan_progress(const ScanWalkProgress& progress, uint32_t discovered, uint32_t ignored) {
  if (!progress.core) return;
  {
    std::lock_guard lk(progress.core->scan_mu);
    progress.core->scan_progress[progress.source_id] = ScanProgress{discovered, ignored};
  }
  progress.core->state_changed.store(true);
}

Rules read_scan_rules(CoreState& core) {
  LibraryLock lk(core);
  return setting_get_rules(lk.db(), kSettingRules).value_or(Rules{});
}

bool walk_could_take_in(std::string_view root, std::string_view path, bool is_folder, const Rules& rules) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!is_at_or_below(path, root)) return true;
  std::string_view rest = path.substr(std::min(root.size(), path.size()));
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const bool folder = !rest.empty() || is_folder;
    if (rules.skip_hidden && is_hidden_entry(name, std::nullopt)) return false;
    if (folder && rules.skip_dev &&
        std::find(kDevFolderNames.begin(), kDevFolderNames.end(), name) != kDevFolderNames.end())
      return false;
    if (!folder && file_kind_for_ext(lower_extension(name), rules) == static_cast<uint8_t>(FileKind::NotCollected))
      return false;
  }
  return true;
}

bool is_at_or_below(std::string_view path, std::string_view under) {
  while (under.size() > 1 && under.back() == '/') under.remove_suffix(1);
  if (!path.starts_with(under)) return false;
  return path.size() == under.size() || path[under.size()] == '/' || under == "/";
}

ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                                  bool read_cloud_contents, ScanWalkProgress progress) {
  return walk_source_folder(root, rules, excluded, read_cloud_contents, std::move(progress), WalkOptions{});
}

namespace {

// The folder a walk beside its caller is in, for the caller's look at its drive.
struct WalkPlace {
  std::mutex mu;
  std::string folder;
};

// How the walk runs: beside its caller (`run` and `place` set) or on the
// caller's own thread.
struct WalkBeside {
  BesideRun* run = nullptr;
  WalkPlace* place = nullptr;
};

// A walk of one drive's part of the tree: the mount points below it are not
// entered but told in `met`, each walked apart; the counts published go on
// from those of the parts walked before.
struct WalkPart {
  const std::set<std::string>* mounts = nullptr;
  std::vector<std::string>* met = nullptr;
  uint32_t discovered_before = 0;
  uint32_t ignored_before = 0;
};

struct PartWalked {
  ScanWalkResult result;
  std::vector<std::string> met;
};

ScanWalkResult walk_here(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                         bool read_cloud_contents, ScanWalkProgress progress, const WalkOptions& options,
                         WalkBeside beside, WalkPart part);

// One part of the walk on a thread of its own, waited for while `give_up`
// says so and no stop is set.
PartWalked walk_part_beside(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                            bool read_cloud_contents, ScanWalkProgress progress, const WalkOptions& options,
                            std::shared_ptr<const std::set<std::string>> mounts, uint32_t discovered_before,
                            uint32_t ignored_before) {
  auto run = std::make_shared<BesideRun>();
  auto place = std::make_shared<WalkPlace>();
  place->folder = root;
  const BesideStops stops{progress.core ? &progress.core->stop : nullptr, options.stop};
  WalkOptions inner = options;
  inner.give_up = nullptr;
  // The walk's own stop is its run's give-up, set too when the caller's own stop is.
  inner.stop = &run->given_up_flag();
  auto drive_hangs = [place, give_up = options.give_up] {
    std::string folder;
    {
      std::lock_guard lk(place->mu);
      folder = place->folder;
    }
    return give_up(folder);
  };
  BesideResult<PartWalked> r = run_beside<PartWalked>(
      kWalkThread, run,
      [place, root, rules, excluded, read_cloud_contents, progress = std::move(progress), inner = std::move(inner),
       mounts, discovered_before, ignored_before](BesideRun& self) mutable {
        PartWalked w;
        w.result = walk_here(root, rules, excluded, read_cloud_contents, std::move(progress), inner,
                             WalkBeside{&self, place.get()},
                             WalkPart{mounts.get(), &w.met, discovered_before, ignored_before});
        return w;
      },
      drive_hangs, stops);
  PartWalked walked;
  ScanWalkResult& out = walked.result;
  switch (r.end) {
    case BesideEnd::Done:
      if (r.value) return std::move(*r.value);
      out.stopped = true;
      return walked;
    case BesideEnd::Stopped:
      // Cut short by a stop: nothing of it is to be compared.
      out.stopped = true;
      out.unlisted.push_back({root, ETIMEDOUT});
      return walked;
    case BesideEnd::DriveHangs:
      out.unlisted.push_back({root, ETIMEDOUT});
      return walked;
    case BesideEnd::NoThread:
      out.unlisted.push_back({root, EAGAIN});
      return walked;
  }
  return walked;
}

// Whether the mount point answers a look at it in time, as a folder.
bool mount_answers(const std::string& mount) {
  if (drive_look_hangs(mount)) return false;
  return look_at_mount<bool>(
             mount,
             [mount] {
               struct stat st;
               return ::stat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
             },
             drive_own_deadline(mount))
      .value_or(false);
}

// The walk beside its caller, one drive at a time: the root's own drive
// first, then each drive mounted below it that the walk meets, entered through
// a look at it. A drive that does not answer costs its own part only: it is
// told as unlisted, and the rest of the tree is walked and handed back.
ScanWalkResult walk_beside(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                           bool read_cloud_contents, ScanWalkProgress progress, const WalkOptions& options) {
  auto mounts = std::make_shared<std::set<std::string>>();
  if (!root.empty() && root.front() == '/') {
    std::string top = root;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    for (auto& m : list_mount_points(options.drives))
      if (m != top && is_at_or_below(m, top)) mounts->insert(std::move(m));
  }
  PartWalked first = walk_part_beside(root, rules, excluded, read_cloud_contents, progress, options, mounts, 0, 0);
  ScanWalkResult out = std::move(first.result);
  std::vector<std::string> todo = std::move(first.met);
  while (!todo.empty() && !out.stopped) {
    const std::string mount = std::move(todo.back());
    todo.pop_back();
    if (!mount_answers(mount)) {
      out.unlisted.push_back({mount, ETIMEDOUT});
      continue;
    }
    PartWalked part = walk_part_beside(mount, rules, excluded, read_cloud_contents, progress, options, mounts,
                                       static_cast<uint32_t>(out.entries.size()), out.ignored);
    if (part.result.stopped) {
      out = std::move(part.result);
      break;
    }
    out.entries.insert(out.entries.end(), std::make_move_iterator(part.result.entries.begin()),
                       std::make_move_iterator(part.result.entries.end()));
    out.ignored += part.result.ignored;
    out.unlisted.insert(out.unlisted.end(), part.result.unlisted.begin(), part.result.unlisted.end());
    out.untexted.insert(out.untexted.end(), part.result.untexted.begin(), part.result.untexted.end());
    todo.insert(todo.end(), part.met.begin(), part.met.end());
  }
  return out;
}

}  // namespace

ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                                  bool read_cloud_contents, ScanWalkProgress progress, const WalkOptions& options) {
  if (options.give_up) return walk_beside(root, rules, excluded, read_cloud_contents, std::move(progress), options);
  return walk_here(root, rules, excluded, read_cloud_contents, std::move(progress), options, {}, {});
}

namespace {

// True when a file system of this type keeps a file's number (inode) and the
// time of its last change on the drive, so both are the same at the next
// mount: the local disk file systems of the kernel. FAT and exFAT number a
// file by its folder entry as it is read, FUSE drives mostly by the order
// they are looked at, network shares as their servers and options do.
bool file_identity_holds(std::string_view fs_type) {
  static constexpr std::string_view kHolding[] = {"ext2", "ext3",  "ext4",   "xfs",     "btrfs", "f2fs",
                                                  "jfs",  "reiserfs", "nilfs2", "zfs", "bcachefs", "ntfs3",
                                                  "ntfs", "hfsplus", "tmpfs", "ramfs"};
  return std::find(std::begin(kHolding), std::end(kHolding), fs_type) != std::end(kHolding);
}

ScanWalkResult walk_here(const std::string& root, const Rules& rules, const std::vector<std::string>& excluded,
                         bool read_cloud_contents, ScanWalkProgress progress, const WalkOptions& options,
                         WalkBeside beside, WalkPart part) {
  ScanWalkResult result;
  const StopFlags stop_flags{progress.core ? &progress.core->stop : nullptr, options.stop};
  const StopFlags* stop = (stop_flags.core || stop_flags.own) ? &stop_flags : nullptr;
  auto publish = [&](uint32_t discovered, uint32_t ignored) {
    discovered += part.discovered_before;
    ignored += part.ignored_before;
    // A walk its caller has stopped (or given up) publishes nothing more: the
    // caller has taken its progress entry away.
    if (beside.run) {
      if (!beside.run->unless_given_up([&] { publish_scan_progress(progress, discovered, ignored); })) return;
    } else {
      if (options.stop && options.stop->load()) return;
      publish_scan_progress(progress, discovered, ignored);
    }
    if (options.on_publish) options.on_publish(discovered, ignored);
  };
  // Tells the caller's look which drive the walk is on now.
  auto entering = [&](const std::string& folder) {
    if (!beside.place) return;
    std::lock_guard lk(beside.place->mu);
    beside.place->folder = folder;
  };
  auto stopped = [&] {
    result.entries.clear();
    result.entries.shrink_to_fit();
    result.unlisted.clear();
    result.untexted.clear();
    result.stopped = true;
    return std::move(result);
  };
  // Vanished, or turned into a file or a link: nothing to keep there.
  auto gone = [](int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; };

  const bool test_attrs = is_test_build() && (options.test_attrs || std::getenv("QV_TEST_FILE_ATTRS") != nullptr);
  auto attrs_of = [&](const std::string& path) -> std::optional<uint32_t> {
    if (!test_attrs) return std::nullopt;
    return test_file_attributes(path, true);
  };

  const bool root_online = !read_cloud_contents && root.find('\0') == std::string::npos && is_cloud_drive_path(root);
  std::vector<std::string> exclusion_keys;
  exclusion_keys.reserve(excluded.size());
  for (const auto& e : excluded) exclusion_keys.push_back(exclusion_key(e));
  // A folder's key is the root's key plus its path below the root: one
  // resolution per walk instead of one per folder.
  const std::string root_key = exclusion_keys.empty() ? std::string() : canonical_path_key(root);

  struct Pending {
    std::string path;  // as the entries will carry it
    std::string rel;   // below the root, beginning with "/"; "" for the root
  };
  // Whether the files of a folder carry their identity: decided by the type of
  // the drive that holds the folder, from the mount table (the walk never
  // enters a link, so below the root's own drive only a mount point changes
  // the drive). The root's drive is the one its links lead to.
  const std::vector<MountEntry> mount_table = read_mount_table(options.drives);
  const std::string root_drive =
      root.empty() || root.front() != '/' ? std::string() : drive_key_of(root, options.drives);
  const auto identity_kept = [&](const std::string& folder) {
    const MountEntry* m = holding_mount(mount_table, folder);
    if (!m || !is_at_or_below(m->mount_point, root) || m->mount_point == root) m = holding_mount(mount_table, root_drive);
    return m && file_identity_holds(m->fs_type);
  };

  std::vector<Pending> stack;
  if (root.find('\0') == std::string::npos && !root.empty()) stack.push_back({root, ""});
  uint32_t seen = 0;
  std::vector<Listed> listing;

  while (!stack.empty()) {
    if (stop && stop->load(std::memory_order_relaxed)) return stopped();
    Pending dir = std::move(stack.back());
    stack.pop_back();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.rel.empty() ? 0 : O_NOFOLLOW);
    entering(dir.path);
    if (options.on_folder) options.on_folder(dir.path);
    int fd = ::open(dir.path.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      // The root was a folder when the scan began: gone now, it was unplugged, not emptied.
      if (dir.rel.empty() || !gone(err)) result.unlisted.push_back({dir.path, err});
      continue;
    }
    const bool with_identity = identity_kept(dir.path);
    listing.clear();
    const bool whole = read_listing(fd, listing, stop);
    if (!whole && stop && stop->load()) {
      ::close(fd);
      return stopped();
    }
    if (!whole) {
      // What was listed before the failure is kept; the rest of the folder is unknown.
      result.unlisted.push_back({dir.path, errno});
    }
    for (Listed& item : listing) {
      if (stop && stop->load(std::memory_order_relaxed)) {
        ::close(fd);
        return stopped();
      }
      unsigned char type = item.type;
      struct stat st;
      bool have_stat = false;
      // A drive mounted here is known by its path alone, and walked apart: a
      // look at what it is would already be a look at that drive.
      const bool mount_here = part.mounts && part.mounts->contains(join(dir.path, item.name));
      if (mount_here) type = DT_DIR;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (!gone(err)) result.unlisted.push_back({join(dir.path, item.name), err});
          continue;
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      const bool is_dir = type == DT_DIR;
      const std::string path = join(dir.path, item.name);
      std::optional<std::optional<uint32_t>> attrs;  // read once, when first needed
      auto attributes = [&]() -> std::optional<uint32_t> {
        if (!attrs) attrs = attrs_of(path);
        return *attrs;
      };

      if (is_dir && !exclusion_keys.empty()) {
        const std::string key = root_key + dir.rel + "/" + item.name;
        bool excluded_here = false;
        for (const auto& k : exclusion_keys)
          if (k == key) excluded_here = true;
        if (excluded_here) continue;
      }
      if (rules.skip_hidden && is_hidden_entry(item.name, test_attrs && !mount_here ? attributes() : std::nullopt))
        continue;
      if (rules.skip_system && is_dir && is_system_folder(path, options.drives)) continue;
      if (rules.skip_dev && is_dir &&
          std::find(kDevFolderNames.begin(), kDevFolderNames.end(), std::string_view(item.name)) != kDevFolderNames.end())
        continue;
      // A name that is no text cannot be kept as one: stored with U+FFFD it
      // would name no file, fail every read and never be found.
      const bool texted = utf8_valid(item.name);
      if (is_dir) {
        if (!texted) {
          count_untexted(result.untexted, dir.path);
          continue;
        }
        if (mount_here) {
          part.met->push_back(path);
          continue;
        }
        stack.push_back({path, dir.rel + "/" + item.name});
        continue;
      }
      if (type != DT_REG) continue;

      ++seen;
      if (seen % kPublishEvery == 0) publish(static_cast<uint32_t>(result.entries.size()), result.ignored);

      std::string ext = lower_extension(item.name);
      const uint8_t kind = file_kind_for_ext(ext, rules);
      if (kind == static_cast<uint8_t>(FileKind::NotCollected)) {
        ++result.ignored;
        continue;
      }
      if (!texted) {
        count_untexted(result.untexted, dir.path);
        continue;
      }
      if (!have_stat && ::fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (!gone(err)) result.unlisted.push_back({path, err});
        ++result.ignored;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        ++result.ignored;
        continue;
      }
      const auto size = static_cast<uint64_t>(st.st_size);
      if (rules.skip_large && size > kLargeFileLimit) {
        ++result.ignored;
        continue;
      }
      const auto a = attributes();
      ScanEntry e;
      e.path = path;
      e.name = item.name;
      e.ext = std::move(ext);
      e.size = size;
      e.mtime = mtime_ms(st);
      if (with_identity) {
        e.ino = static_cast<uint64_t>(st.st_ino);
        e.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
      }
      e.online = (a && (*a & kPlaceholderAttributes) != 0) || root_online;
      e.kind = kind;
      result.entries.push_back(std::move(e));
    }
    ::close(fd);
  }
  publish(static_cast<uint32_t>(result.entries.size()), result.ignored);
  return result;
}

}  // namespace

}  // namespace qv
