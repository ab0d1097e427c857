// Drives and volumes: which removable drives are mounted, whether a path lies on
// one, what such a drive is called in the interface, which volume a path lives
// on (so a storage location on a USB disk is recognised when it comes back at
// another mount point), and the free space of a path's volume.
//
// A "drive root" is a mount point; a drive is removable when its block device
// (or the disk a partition belongs to) carries the kernel's removable flag.
// Nothing here reports an error: missing drives are not listed, an unknown
// identity is none, unreadable free space is 0. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/records/localized_text.h"

namespace qv {

// Where the drive facts are read; tests point these at a tree they made.
struct DriveRoots {
  std::filesystem::path mounts = "/proc/self/mounts";
  std::filesystem::path sys_block = "/sys/class/block";
  std::filesystem::path by_uuid = "/dev/disk/by-uuid";
};

struct MountEntry {
  std::string source;       // "/dev/sdb1", "tmpfs", ...
  std::string mount_point;  // octal escapes undone
  std::string fs_type;
};

// The lines of a mount table (the /proc/self/mounts format).
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Mount points of removable drives, sorted, each once.
std::vector<std::string> list_removable_drives(const DriveRoots& roots = {});
// True when the path, with trailing "/" dropped and no link resolved, is a mount
// point of the table, or "/": what a "whole drive" and a "drive root" mean here.
bool is_volume_root(const std::filesystem::path& path, const DriveRoots& roots = {});
// The mount points of the table, each as written there (octal escapes undone).
std::vector<std::string> list_mount_points(const DriveRoots& roots = {});
// The lines of the table at roots.mounts; none when it cannot be read.
std::vector<MountEntry> read_mount_table(const DriveRoots& roots = {});
// The entry whose mount point holds the absolute `path`, component by
// component and by its text alone: the longest, and for the same mount point
// the later line (the one on top); none when no entry holds it.
const MountEntry* holding_mount(const std::vector<MountEntry>& mounts, std::string_view path);
// True when the path lies, component by component, under a removable drive root.
bool is_on_removable_drive(const std::filesystem::path& path, const DriveRoots& roots = {});
// Text "移动硬盘 " + the root as given, key msg.source.removable, args {"path": root}.
LocalizedText removable_drive_label(std::string_view root);
// The identity of the volume holding the path's nearest existing ancestor:
// "uuid:" + the file-system UUID in lower case when the device has one, else
// "fsid:" + the file-system id as 16 hex digits; none when no ancestor exists.
std::optional<std::string> device_identity(const std::filesystem::path& path, const DriveRoots& roots = {});
// Bytes free to this user on the path's volume, in GB (10^9) to one decimal
// (halves away from zero); 0 when no ancestor exists or it cannot be read.
double free_disk_gb(const std::filesystem::path& path);
// The rounding rule of free_disk_gb.
double bytes_to_gb_1dp(uint64_t bytes);
// A folder and the drive under it, as one look finds them. A folder whose
// device differs from its parent folder's is a mount point: a drive is
// mounted there. `device` and `parent_device` are 0 when they cannot be read.
struct FolderNow {
  bool folder = false;         // a folder now, links followed
  bool link = false;           // the path itself is a link
  uint64_t device = 0;         // the device holding the folder, links followed
  uint64_t parent_device = 0;  // the device holding its parent folder; `device` for "/"
};
// `path` as it is now; all false and 0 when it cannot be read.
FolderNow folder_now(const std::filesystem::path& path);

}  // namespace qv
