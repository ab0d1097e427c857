// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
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

bool CloudDriveTest::cloud_volume(const std::vector<MountEntry>& mounts, const MountEntry& m,
                                  std::chrono::steady_clock::time_point now) {
  if (m.fs_type != "vfat" && m.fs_type != "msdos") return false;
  // A volume mounted over an earlier one at the same point hides it.
  for (const MountEntry* later = &m + 1; later != mounts.data() + mounts.size(); ++later)
    if (later->mount_point == m.mount_point) return false;
  {
    std::lock_guard lk(mu_);
    auto it = cache_.find(m.mount_point);
    if (it != cache_.end() && now - it->second.stored < kVerdictLife) return it->second.cloud;
  }
  bool cloud = false;
  const std::string device = resolved_or_same(m.source);
  std::error_code ec;
  for (fs::directory_iterator it(probe_.by_label, ec), end; !ec && it != end; it.increment(ec)) {
    if (resolved_or_same(it->path()) != device) continue;
    const std::string label = decode_udev_label(it->path().filename().string());
    if (ascii_iequal(trim_white_space(label), "Google Drive")) cloud = true;
  }
  std::lock_guard lk(mu_);
  cache_[m.mount_point] = Verdict{now, cloud};
  return cloud;
}

bool CloudDriveTest::is_cloud_drive_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  const auto mounts = read_mount_table(probe_.drives);
  const auto now = probe_.now();
  // Only a FAT volume labelled as the cloud drive can hold such a path: with
  // none mounted, no path is looked at (this runs once per file of a scan).
  bool any = false;
  for (const auto& m : mounts) any = cloud_volume(mounts, m, now) || any;
  if (!any) return false;
  // Resolving the path looks at its drive, which may not answer: then the
  // path as written finds its mount.
  const MountEntry* written = holding_mount(mounts, fs::path(path).lexically_normal().string());
  const std::string abs = look_at_mount<std::string>(written ? written->mount_point : "/", [path] {
                            std::error_code ec;
                            auto r = fs::weakly_canonical(path, ec);
                            return ec ? path : r.string();
                          }).value_or(path);
  const MountEntry* m = holding_mount(mounts, abs);
  return m && cloud_volume(mounts, *m, now);
}

bool is_cloud_drive_path(const std::string& path) {
  static CloudDriveTest test;
  return test.is_cloud_drive_path(path);
}

}  // namespace qv
