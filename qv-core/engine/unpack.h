// Unpacking the runtime archive and the package wheels of the offline
// components into the engine's python folder. The archives come from the
// network or a drive, so nothing may escape the destination or exhaust the
// disk: entry count, unpacked size, links and entry names are all checked.
// Runs on the caller's thread; no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/manifest.h"

namespace qv {

struct UnpackLimits {
  // More entries than this is an archive bomb, not a package.
  uint64_t max_entries = 50000;
  // Unpacked file content of one archive; the largest wheel is far below it.
  uint64_t max_bytes = 2147483648ull;
};

// The components of a safe entry name ("/" and "\" both separate, "." dropped,
// ".." applied); none when the name holds NUL, starts with a separator or a
// drive letter and ":", or climbs above its start.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name);
// Unpacks a ZIP archive under `dest` within the limits.
Answer<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                             const UnpackLimits& limits = {});
// Every runtime and wheel item into the python folder, then python311._pth.
Answer<void> unpack_engine_components(const EnginePaths& paths, const std::vector<DownloadItem>& items,
                                      const UnpackLimits& limits = {});

}  // namespace qv
