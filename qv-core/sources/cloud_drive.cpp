#include "qv-core/sources/cloud_drive.h"

#include <cstdlib>

#include "qv-base/utf8.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The mount point that holds the path, component by component, the longest.
const MountEntry* holding_mount(const std::vector<MountEntry>& mounts, std::string_view path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    std::string_view mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
    bool holds = mp == "/" ? path.starts_with("/")
                           : (path == mp || (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/'));
    if (holds && (!best || mp.size() >= best->mount_point.size())) best = &m;
  }
  return best;
}

std::string resolved_or_same(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p.string() : r.string();
}

}  // namespace

std::string decode_udev_label(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int h = hex(s[i + 2]), l = hex(s[i + 3]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

CloudDriveTest::CloudDriveTest(CloudDriveProbe probe) : probe_(std::move(probe)) {}

bool CloudDriveTest::is_cloud_drive_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  // Resolving the path looks at its drive, which may not answer: then the
  // path as written finds its mount.
  const std::string abs = look_at_drive<std::string>(path, [path] {
                            std::error_code ec;
                            auto r = fs::weakly_canonical(path, ec);
                            return ec ? path : r.string();
                          }).value_or(path);
  std::string table;
  const auto mounts = parse_mount_table([&] {
    std::error_code ec;
    if (!fs::exists(probe_.drives.mounts, ec)) return std::string();
    FILE* f = std::fopen(probe_.drives.mounts.c_str(), "rb");
    if (!f) return std::string();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) table.append(buf, n);
    std::fclose(f);
    return table;
  }());
  const MountEntry* m = holding_mount(mounts, abs);
  if (!m) return false;  // no volume: not cached, asked again next time
  const std::string key = m->mount_point;
  const auto now = probe_.now();
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now - it->second.stored < kVerdictLife) return it->second.cloud;
  }
  bool cloud = false;
  if (m->fs_type == "vfat" || m->fs_type == "msdos") {
    const std::string device = resolved_or_same(m->source);
    std::error_code ec;
    for (fs::directory_iterator it(probe_.by_label, ec), end; !ec && it != end; it.increment(ec)) {
      if (resolved_or_same(it->path()) != device) continue;
      const std::string label = decode_udev_label(it->path().filename().string());
      if (ascii_iequal(trim_white_space(label), "Google Drive")) cloud = true;
    }
  }
  std::lock_guard lk(mu_);
  cache_[key] = Verdict{now, cloud};
  return cloud;
}

bool is_cloud_drive_path(const std::string& path) {
  static CloudDriveTest test;
  return test.is_cloud_drive_path(path);
}

}  // namespace qv
