// Offline-components kits on drives: a folder "ai-engine" inside a folder named
// "览匣离线组件" or "Morvanta Offline Components", at a drive's root or one
// folder down, and the kit beside the program ("engine-kit"), each described
// as what it is. On Linux the drives are the mount
// table's mount points: removable devices and other disks are searched one
// level down, network, optical and RAM file systems only at their root, pseudo
// file systems not at all. Also how one component file is taken from a kit:
// copied through a temporary name, verified, then moved into place. Whatever
// looks at a kit's drive does so through the bounded drive look.
// Nothing here reports an error; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qv-core/engine/manifest.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// The kit the build assembles beside the program. A kit found on a drive is
// always an "ai-engine" folder, so the name alone tells the two apart.
inline constexpr const char* kProgramKitFolder = "engine-kit";
inline constexpr const char* kKitFolderZh = "览匣离线组件";
inline constexpr const char* kKitFolderEn = "Morvanta Offline Components";
// Folders one level down looked into per drive; a root with thousands of
// folders must not make the snapshot wait.
inline constexpr size_t kKitFoldersPerDrive = 256;

// Kit folders, complete ones first, then in drive and discovery order; the kit
// beside the program (`program_dir`/engine-kit) last among equals.
std::vector<std::string> find_offline_kits(const DriveRoots& roots = {}, const std::filesystem::path& program_dir = {});
// The entries a kit folder lacks, looked for within the drive look's deadline;
// a kit on a drive that does not answer lacks all of them.
std::vector<std::string> missing_kit_entries_bounded(const std::filesystem::path& kit);
// Whether a kit folder is the one beside the program rather than one on a drive.
bool is_program_kit(const std::filesystem::path& kit);
// This build installs the engine only from a kit and none was found: the
// error says where kits are looked for ("err.ai.kitNotFound", args `dir`).
ApiError kit_not_found_error(const std::filesystem::path& program_dir);
// Whether the kit is complete, and its Chinese description (a kit on a drive
// that does not answer lacks every entry).
std::pair<bool, std::string> kit_status_text_zh(const std::filesystem::path& kit);
std::string kit_status_text_en(const std::filesystem::path& kit);
// The item is installed and verified already, or a kit holds a file of its name and size.
bool kit_file_available(const DownloadItem& item, const std::vector<std::string>& kits);
// Takes the item from the first kit place whose copy verifies, every look at a
// kit's drive within the drive look's deadline; the progress callback receives
// every chunk's length. True when `dest` now holds it. A kit whose drive did not
// answer is passed over and, the first such one, named in `not_answering`.
bool copy_from_offline_kit(const DownloadItem& item, const std::vector<std::string>& kits,
                           const std::filesystem::path& temp, const std::function<void(uint64_t)>& progress,
                           std::string* not_answering = nullptr);
// The cached answer whether a complete kit is present: "none known yet" until
// the first look, made in the background, has answered; later looks also in the
// background, at most every 10 s.
bool offline_kit_available();
// How many of that cache's looks changed its answer, the first included.
uint64_t offline_kit_answers();
// Whether a look of that cache is under way.
bool offline_kit_looking();

}  // namespace qv
