// The scan walk and the file-type rules: turns one source folder into the list
// of files the library is to hold, under the user's `Rules`, and publishes its
// running counts into the core's scan-progress map. The walk never touches the
// database and never fails: file-system problems are absorbed (see the .cpp).
//
// Safe to run on several worker threads at once for different sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/core/index_params.h"

namespace qv {

// What a file's extension makes of it under the rules.
enum class FileKind : uint8_t { Document = 0, Office = 1, Image = 2, LegacyOffice = 3, NotCollected = 255 };

// Largest file collected while the large-file rule is on (200 MiB).
inline constexpr uint64_t kLargeFileLimit = 209'715'200;

// One collected file.
struct ScanEntry {
  std::string path;  // the root as passed, then each folder name and the file name
  std::string name;  // last component as text (malformed bytes become U+FFFD)
  std::string ext;   // lower_extension(path)
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix ms; 0 before 1970
  bool online = false;  // content not on the local disk
  uint8_t kind = 0;     // FileKind code 0..3
};

struct ScanWalkResult {
  std::vector<ScanEntry> entries;
  uint32_t ignored = 0;  // files looked at and not collected
};

// Where the walk publishes its counts: the source's pair in the core's
// scan-progress map.
struct ScanWalkProgress {
  std::string source_id;
  std::shared_ptr<CoreState> core;
};

ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules,
                                  const std::vector<std::string>& excluded, bool read_cloud_contents,
                                  ScanWalkProgress progress);

// The lower-cased text after the last "." of the last component; "" when the
// name has none or its only "." is the first character.
std::string lower_extension(std::string_view path);
// The FileKind code of a lower-case extension, 255 when not collected under the rules.
uint8_t file_kind_for_ext(std::string_view ext, const Rules& rules);
// Exactly "doc", "xls" or "ppt".
bool is_legacy_office_ext(std::string_view ext);
// Whether the file's content lives only in a cloud drive. Linux file systems
// carry no placeholder marks, so a file is online only when its folder is
// known as a cloud-drive folder and its contents are not to be read.
bool is_online_only_file(const std::string& path, bool read_cloud_contents);
// Stores (discovered, ignored) for the source and marks the state changed.
void publish_scan_progress(const ScanWalkProgress& progress, uint32_t discovered, uint32_t ignored);

}  // namespace qv
