// File-system calls here are direct: it runs only as work handed to the drive gate (a drive's kit
// folders are listed inside that drive's look, the program's own kit beside it likewise), besides the
// mount table and the installation's own files in the data folder.
#include "qv-core/engine/kits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "qv-core/core/texts.h"
#include "qv-core/engine/drive_copy.h"
#include "qv-core/engine/kit_entries.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_release.h"
#include "qv-core/state/on_demand.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

enum class DriveKind { Skip, Disk };

// Where a kit is looked for: a removable drive (whatever its file system,
// ntfs-3g included: a kit is brought on one), the system's disk, and the
// other local disks. A network share, a FUSE drive that is not removable and
// a folder in memory are not looked at: no one put a kit there for this, and
// a look at one that hangs would hold a thread of the program, and its end,
// for as long as it hangs.
DriveKind drive_kind(const MountEntry& m, const std::set<std::string>& removable) {
  static const std::set<std::string> kPseudo = {
      "proc",     "sysfs",  "devtmpfs",  "devpts", "cgroup",  "cgroup2",  "securityfs", "pstore",
      "bpf",      "debugfs", "tracefs",  "mqueue", "hugetlbfs", "configfs", "fusectl",  "autofs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs"};
  static const std::set<std::string> kMemory = {"tmpfs", "ramfs", "overlay", "squashfs"};
  if (kPseudo.contains(m.fs_type)) return DriveKind::Skip;
  if (removable.contains(m.mount_point) || m.mount_point == "/") return DriveKind::Disk;
  if (kMemory.contains(m.fs_type) || !is_local_disk_mount(m)) return DriveKind::Skip;
  if (!m.source.empty() && m.source.front() == '/') return DriveKind::Disk;
  return DriveKind::Skip;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void add_candidates(const fs::path& base, std::vector<std::string>& out) {
  for (const char* name : {kKitFolderZh, kKitFolderEn}) {
    const fs::path kit = base / name / "ai-engine";
    if (is_dir(kit)) out.push_back(kit.string());
  }
}

// The kit folder's own name as the hint shows it: the parent's when that is a kit folder name.
std::string kit_folder_name(const fs::path& kit) {
  const std::string parent = kit.parent_path().filename().string();
  return parent == kKitFolderEn || parent == kKitFolderZh ? parent : kKitFolderZh;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

std::vector<fs::path> lookup_places(const std::string& kit) {
  return {fs::path(kit), fs::path(kit) / "python", fs::path(kit) / "wheels", fs::path(kit) / "models"};
}

// The kit folders at a drive's root and, on a disk, one folder down, each
// with its count of missing entries. Runs inside the drive's bounded look;
// a folder that is another drive's mount point (`mounts`) is that drive's, so
// it is passed over here and looked at under its own key, if at all.
std::vector<std::pair<std::string, size_t>> kits_on_drive(const fs::path& root, bool one_level_down,
                                                          const std::set<std::string>& mounts) {
  std::vector<std::string> kits;
  add_candidates(root, kits);
  if (one_level_down) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
      const std::string name = it->path().filename().string();
      if (name == kKitFolderZh || name == kKitFolderEn || name.starts_with(".") || name.starts_with("$")) continue;
      if (mounts.contains((root / name).string())) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kKitFoldersPerDrive) names.resize(kKitFoldersPerDrive);
    for (const auto& n : names) add_candidates(root / n, kits);
  }
  std::vector<std::pair<std::string, size_t>> out;
  for (auto& k : kits) {
    const size_t missing = missing_engine_entries(k).size();
    out.emplace_back(std::move(k), missing);
  }
  return out;
}

}  // namespace

std::vector<std::string> find_offline_kits(const DriveRoots& roots, const fs::path& program_dir) {
  const auto removable_list = list_removable_drives(roots);
  const std::set<std::string> removable(removable_list.begin(), removable_list.end());
  std::vector<MountEntry> mounts;
  {
    std::ifstream in(roots.mounts, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    mounts = parse_mount_table(text);
  }
  std::sort(mounts.begin(), mounts.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
  // The kit folders found, each with how many of its entries are missing:
  // counted inside the drive's own look, so the ordering below touches no drive.
  std::vector<std::pair<std::string, size_t>> found;
  std::set<std::string> mount_points;
  for (const MountEntry& m : mounts) mount_points.insert(m.mount_point);
  for (const MountEntry& m : mounts) {
    const DriveKind kind = drive_kind(m, removable);
    if (kind == DriveKind::Skip) continue;
    // A drive that does not answer is passed over; the next search asks again
    // once its stuck look has ended.
    auto on_drive = look_at_mount<std::vector<std::pair<std::string, size_t>>>(
        m.mount_point, [root = fs::path(m.mount_point), kind, mount_points] {
          return kits_on_drive(root, kind == DriveKind::Disk, mount_points);
        });
    if (!on_drive) continue;
    for (auto& f : *on_drive) found.push_back(std::move(f));
  }
  // The kit the build puts beside the program: a fresh machine installs from it.
  if (!program_dir.empty()) {
    const fs::path beside = program_dir / kProgramKitFolder;
    auto missing = look_at_drive<std::optional<size_t>>(beside, [beside]() -> std::optional<size_t> {
      if (!is_dir(beside)) return std::nullopt;
      return missing_engine_entries(beside).size();
    });
    if (missing && *missing) found.emplace_back(beside.string(), **missing);
  }
  std::vector<std::pair<std::string, size_t>> unique;
  std::set<std::string> seen;
  for (auto& f : found)
    if (seen.insert(f.first).second) unique.push_back(std::move(f));
  std::stable_sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::string> out;
  out.reserve(unique.size());
  for (auto& u : unique) out.push_back(std::move(u.first));
  return out;
}

std::vector<std::string> missing_kit_entries_bounded(const fs::path& kit) {
  if (auto m = look_at_drive<std::vector<std::string>>(kit, [kit] { return missing_engine_entries(kit); })) return *m;
  // A kit on a drive that does not answer lacks every entry as far as anyone can tell.
  return std::vector<std::string>(kEngineKitEntries.begin(), kEngineKitEntries.end());
}

bool is_program_kit(const fs::path& kit) { return kit.filename() == kProgramKitFolder; }

ApiError kit_not_found_error(const fs::path& program_dir) {
  const std::string dir = (program_dir / kProgramKitFolder).string();
  return api_error("E_OFFLINE_MISSING", "err.ai.kitNotFound",
                   fill_template("这个版本只从离线组件安装 AI 引擎，没找到离线组件。离线组件放在这些地方会被找到：程序文件夹里的 "
                                 "engine-kit（{}），或 U 盘、硬盘最外层（或最外层的文件夹里）的“览匣离线组件/ai-engine”。"
                                 "放好后再安装。",
                                 {dir}),
                   Json::object({{"dir", Json(dir)}}));
}

std::pair<bool, std::string> kit_status_text_zh(const fs::path& kit) {
  const auto missing = missing_kit_entries_bounded(kit);
  if (is_program_kit(kit)) {
    if (missing.empty())
      return {true, fill_template("使用程序自带的离线组件：{}，AI 引擎文件从这里复制，不用联网", {kit.string()})};
    return {false, fill_template("程序自带的离线组件 {} 不完整（没有 {} 子文件夹）；能对上的文件照样从这里复制",
                                 {kit.string(), join(missing, "、")})};
  }
  if (missing.empty())
    return {true, fill_template("发现离线组件：{}（python、wheels、models 三个子文件夹都在），AI 引擎文件先从这里复制，不用联网",
                                {kit.string()})};
  return {false, fill_template("找到离线组件文件夹 {}，但里面没有 {} 子文件夹，位置可能不对（应该是 <盘符>:\\{}\\ai-engine，里面有 "
                               "python、wheels、models）；能对上的文件照样从这里复制，对不上的改走网络",
                               {kit.string(), join(missing, "、"), kit_folder_name(kit)})};
}

std::string kit_status_text_en(const fs::path& kit) {
  const auto missing = missing_kit_entries_bounded(kit);
  if (is_program_kit(kit)) {
    if (missing.empty())
      return fill_template("Using the offline components that come with the program: {}; AI Engine files are copied "
                           "from here, no internet needed",
                           {kit.string()});
    return fill_template("The offline components that come with the program ({}) are incomplete (no {} subfolder); "
                         "matching files are still copied from here",
                         {kit.string(), join(missing, ", ")});
  }
  if (missing.empty())
    return fill_template("Offline components found: {} (python, wheels and models subfolders all there); AI Engine "
                         "files are copied from here first, no internet needed",
                         {kit.string()});
  return fill_template("Found the offline components folder {}, but it has no {} subfolder; it may be in the wrong place "
                       "(it should be <drive>:\\{}\\ai-engine, containing python, wheels and models). Matching files "
                       "are still copied from here; the rest are downloaded",
                       {kit.string(), join(missing, ", "), kit_folder_name(kit)});
}

bool kit_file_available(const DownloadItem& item, const std::vector<std::string>& kits) {
  if (verify_component_file(item, item.dest)) return true;
  const fs::path name = item.dest.filename();
  if (name.empty()) return false;
  for (const auto& kit : kits) {
    const auto held = look_at_drive<bool>(kit, [kit, name, bytes = item.bytes] {
      for (const auto& place : lookup_places(kit)) {
        std::error_code ec;
        if (fs::is_regular_file(place / name, ec) && fs::file_size(place / name, ec) == bytes && !ec) return true;
      }
      return false;
    });
    if (held && *held) return true;
  }
  return false;
}

bool copy_from_offline_kit(const DownloadItem& item, const std::vector<std::string>& kits, const fs::path& temp,
                           const std::function<void(uint64_t)>& progress, std::string* not_answering) {
  const fs::path name = item.dest.filename();
  if (name.empty()) return false;
  for (const auto& kit : kits) {
    for (const auto& place : lookup_places(kit)) {
      // Every look at the kit's drive is bounded: a USB drive that stops
      // answering mid-copy fails the copy instead of holding the installation.
      const DriveCopy copied = copy_from_drive(place / name, temp, item.bytes, progress);
      if (copied.status == DriveCopy::Status::NotAnswering) {
        if (not_answering && not_answering->empty()) *not_answering = kit;
        break;
      }
      std::error_code ec;
      if (copied.status == DriveCopy::Status::Copied && verify_component_file(item, temp)) {
        fs::rename(temp, item.dest, ec);
        if (!ec) {
          std::ofstream(fs::path(item.dest.string() + ".ok"));
          return true;
        }
      }
      fs::remove(temp, ec);
    }
  }
  return false;
}

namespace {

OfflineKitCache& kit_cache() {
  // Never destroyed: a refresh may still be looking at a slow drive while the
  // process exits.
  static OfflineKitCache& cache = *new OfflineKitCache(
      [] {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return detect_offline_kit([&] { return find_offline_kits({}, ec ? fs::path() : self.parent_path()); },
                                  missing_kit_entries_bounded) == 2;
      },
      [] { return std::chrono::steady_clock::now(); });
  return cache;
}

}  // namespace

bool offline_kit_available() { return kit_cache().available(); }

uint64_t offline_kit_answers() { return kit_cache().answers(); }

bool offline_kit_looking() { return kit_cache().looking(); }

}  // namespace qv
