// Whether a path lies on the drive of Google Drive for desktop. Reading a file
// there makes the cloud client download it, so such files are known by name
// only unless the user asked for their contents.
//
// Here the drive is recognised by its volume: the mount point that holds the
// path (the longest one), a FAT file system (vfat or msdos), and the label
// "Google Drive" (blanks around it and ASCII case aside) as udev's by-label
// links name it. Linux keeps no mount-point setting of the client to read.
// Answers are cached per volume for 60 s. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qv-core/platform/platform_drives.h"

namespace qv {

// Where the volume facts are read and what time it is; tests point these at
// a tree they made and at a clock they move.
struct CloudDriveProbe {
  DriveRoots drives;
  std::filesystem::path by_label = "/dev/disk/by-label";
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class CloudDriveTest {
 public:
  explicit CloudDriveTest(CloudDriveProbe probe = {});
  // True when the path's volume is the cloud drive; every failure reads as false.
  bool is_cloud_drive_path(const std::string& path);

 private:
  // How long a verdict on a volume stands: a scan asking once per file touches
  // the volume about once a minute.
  static constexpr std::chrono::seconds kVerdictLife{60};
  // Whether the table's entry `m` is the cloud drive's volume (cached).
  bool cloud_volume(const std::vector<MountEntry>& mounts, const MountEntry& m,
                    std::chrono::steady_clock::time_point now);
  struct Verdict {
    std::chrono::steady_clock::time_point stored;
    bool cloud = false;
  };
  CloudDriveProbe probe_;
  std::mutex mu_;
  std::map<std::string, Verdict> cache_;  // by mount point
};

// The process-wide test over the real mount table and labels.
bool is_cloud_drive_path(const std::string& path);

// The label a by-label link name stands for: udev writes unsafe bytes as \xHH.
std::string decode_udev_label(std::string_view link_name);

}  // namespace qv
