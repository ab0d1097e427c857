// The offline components of the AI engine: one fixed list of files with their
// sizes and digests, compiled in as text, read into download items; the check
// that a file on disk is exactly one of them. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/engine_paths.h"

namespace qv {

// What an installation brings into place: the files of the kit the build
// assembles beside the program, with the sizes and digests computed then. The
// sizes and the component list shown to the person come from it too.
extern const std::string_view kEngineKitManifest;
// Files are hashed in pieces of this size.
inline constexpr size_t kVerifyChunk = 1u << 20;

struct DownloadItem {
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::filesystem::path dest;
  uint64_t bytes = 0;
  bool is_wheel = false;
  bool is_runtime = false;
};

// The runtime, the packages, the kit's files, then the model files;
// "err.ai.engineManifestDamaged" when the text is no JSON.
Answer<std::vector<DownloadItem>> engine_download_items(const EnginePaths& paths,
                                                        std::string_view manifest = kEngineKitManifest);
// The total size in whole megabytes (10^6 bytes); 700 when the text is damaged.
uint32_t engine_download_size_mb(const EnginePaths& paths, std::string_view manifest = kEngineKitManifest);
// Whether any item has an address to download it from; without one the
// engine installs only from a kit.
bool has_download_source(const std::vector<DownloadItem>& items);
// True when `path` is a regular file of exactly the item's size and digest.
bool verify_component_file(const DownloadItem& item, const std::filesystem::path& path);

}  // namespace qv
