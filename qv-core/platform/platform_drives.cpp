// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "qv-core/platform/platform_drives.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qv {
namespace fs = std::filesystem;
namespace {

std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<MountEntry> read_mounts(const DriveRoots& roots) { return parse_mount_table(read_file(roots.mounts)); }

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The real path of a mount's source when it is a device node of the kernel's
// own /dev (a link there, /dev/mapper/x -> ../dm-0, leads to the node); none
// for any other source. A source elsewhere is a file or a folder (a disk
// image or an ISO loop-mounted from a share, a FUSE vault's or a bind tool's
// source folder) on a drive that may not answer: it is never touched, and
// its name alone is read.
std::optional<fs::path> device_node(const std::string& source) {
  const fs::path p = fs::path(source).lexically_normal();
  if (!p.string().starts_with("/dev/")) return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical(p, ec);
  if (ec || !dev.string().starts_with("/dev/")) return std::nullopt;
  return dev;
}

bool device_removable(const std::string& source, const DriveRoots& roots) {
  if (source.empty() || source.front() != '/') return false;  // tmpfs, proc, overlay...
  std::error_code ec;
  const auto dev = device_node(source);
  std::string name = dev ? dev->filename().string() : fs::path(source).lexically_normal().filename().string();
  if (name.empty()) return false;
  fs::path node = fs::canonical(roots.sys_block / name, ec);
  if (ec) return false;
  fs::path flag = node / "removable";
  if (!fs::exists(flag, ec) && fs::exists(node / "partition", ec)) flag = node.parent_path() / "removable";
  std::string v = read_file(flag);
  return !v.empty() && v[0] == '1';
}

// True when `path` equals `root` or lies under it, component by component.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing slash of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> nearest_existing(fs::path p) {
  std::error_code ec;
  if (p.empty()) return std::nullopt;
  p = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  for (;;) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) return p;
    if (!p.has_relative_path()) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    std::istringstream ls(line);
    std::string src, mnt, type;
    if (!(ls >> src >> mnt >> type)) continue;
    out.push_back({unescape_octal(src), unescape_octal(mnt), type});
  }
  return out;
}

std::vector<std::string> list_removable_drives(const DriveRoots& roots) {
  std::vector<std::string> out;
  for (const auto& m : read_mounts(roots))
    if (device_removable(m.source, roots)) out.push_back(m.mount_point);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<MountEntry> read_mount_table(const DriveRoots& roots) { return read_mounts(roots); }

const MountEntry* holding_mount(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  size_t best_len = 0;
  for (const auto& m : mounts) {
    const std::string_view mp = without_trailing_slashes(m.mount_point);
    const bool holds = mp == "/" ? path.starts_with("/")
                                 : (path == mp || (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/'));
    if (holds && (!best || mp.size() >= best_len)) {
      best = &m;
      best_len = mp.size();
    }
  }
  return best;
}

std::vector<std::string> list_mount_points(const DriveRoots& roots) {
  std::vector<std::string> out;
  for (auto& m : read_mounts(roots)) out.push_back(std::move(m.mount_point));
  return out;
}

bool is_volume_root(const fs::path& path, const DriveRoots& roots) {
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  // The system's root is a whole drive even where the table does not list it
  // (a container or a chroot).
  if (p == "/") return true;
  for (const auto& m : read_mounts(roots)) {
    std::string mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
    if (mp == p) return true;
  }
  return false;
}

bool is_on_removable_drive(const fs::path& path, const DriveRoots& roots) {
  for (const auto& root : list_removable_drives(roots))
    if (starts_with_components(path, root)) return true;
  return false;
}

LocalizedText removable_drive_label(std::string_view root) {
  return new_keyed_text("msg.source.removable", "移动硬盘 " + std::string(root), Json::object({{"path", Json(root)}}));
}

std::optional<std::string> device_identity(const fs::path& path, const DriveRoots& roots) {
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(*existing, ec);
  if (ec) real = *existing;
  // The innermost mount holding the path; for the same mount point the later
  // line of the table is the one on top.
  const MountEntry* best = nullptr;
  size_t best_len = 0;
  auto mounts = read_mounts(roots);
  for (const auto& m : mounts) {
    if (!starts_with_components(real, m.mount_point)) continue;
    size_t len = fs::path(m.mount_point).lexically_normal().string().size();
    if (!best || len >= best_len) {
      best = &m;
      best_len = len;
    }
  }
  if (best && !best->source.empty() && best->source.front() == '/') {
    // A source outside /dev is compared by its text, never resolved: it may
    // lie on a share that does not answer.
    {
      const fs::path dev = device_node(best->source).value_or(fs::path(best->source).lexically_normal());
      for (const auto& e : fs::directory_iterator(roots.by_uuid, ec)) {
        std::error_code ec2;
        fs::path target = fs::canonical(e.path(), ec2);
        if (!ec2 && target == dev) {
          std::string uuid = e.path().filename().string();
          std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          return "uuid:" + uuid;
        }
      }
    }
  }
  struct statvfs vfs {};
  if (statvfs(real.c_str(), &vfs) != 0) return std::nullopt;
  uint64_t id = static_cast<uint64_t>(vfs.f_fsid);
  if (id == 0) {
    struct stat st {};
    if (stat(real.c_str(), &st) != 0) return std::nullopt;
    id = static_cast<uint64_t>(st.st_dev);
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return "fsid:" + std::string(buf);
}

double bytes_to_gb_1dp(uint64_t bytes) { return std::round(static_cast<double>(bytes) / 1e9 * 10.0) / 10.0; }

double free_disk_gb(const fs::path& path) {
  auto existing = nearest_existing(path);
  if (!existing) return 0;
  struct statvfs vfs {};
  if (statvfs(existing->c_str(), &vfs) != 0) return 0;
  return bytes_to_gb_1dp(static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize));
}

FolderNow folder_now(const fs::path& path) {
  FolderNow now;
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) now.link = true;
  if (::stat(path.c_str(), &sb) != 0) return now;
  now.folder = S_ISDIR(sb.st_mode);
  now.device = static_cast<uint64_t>(sb.st_dev);
  // Its parent as the path names it, trailing separators aside: "/mnt/x/"
  // lies in "/mnt". The root is its own parent.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path parent = fs::path(text).parent_path();
  if (parent.empty() || parent == fs::path(text)) {
    now.parent_device = now.device;
    return now;
  }
  if (::stat(parent.c_str(), &sb) == 0) now.parent_device = static_cast<uint64_t>(sb.st_dev);
  return now;
}

}  // namespace qv
