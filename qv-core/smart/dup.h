// The duplicate finder: registered files with identical content, found by
// size first and SHA-256 second, grouped by the space their extra copies take.
//
// Strictly read-only: files are opened for reading only, never through a
// link, and never read past the size recorded when they were listed; the
// library lock is held only for the count and each page of rows. Every run is
// bounded by the limits below; what it could not settle counts as skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"

namespace qv {

struct CoreState;

struct DupLimits {
  uint64_t max_rows = 20'000;                 // rows listed per run
  uint64_t page_rows = 256;                   // rows per page query
  int64_t max_ms = 20'000;                    // listing and hashing together
  uint64_t max_file_bytes = 268'435'456;      // 256 MiB; larger files are skipped
  uint64_t max_total_bytes = 1'073'741'824;   // 1 GiB read per run
  uint64_t progress_every = 256;              // files of the comparison phase per progress entry
};

struct DupFile {
  std::string file_id, name, ext, path, source_id;
  int64_t modified_at = 0;
};
struct DupGroup {
  std::string key;
  uint64_t size_kb = 0;
  std::vector<DupFile> copies;
};
struct DupResult {
  std::vector<DupGroup> groups;
  uint64_t checked = 0;
  uint64_t skipped = 0;
};
Json dup_result_to_json(const DupResult& r);

// The metadata of a path naming a plain local readable file (links are not
// followed); the failure text otherwise.
std::expected<struct stat, std::string> read_plain_file_metadata(const std::string& path);
// Whether the metadata still shows the size and modification time recorded.
std::expected<void, std::string> check_file_unchanged(uint64_t size, int64_t mtime_ns, const struct stat& st);
// Last-write time in Unix ms, 0 before 1970.
int64_t stat_mtime_ms(const struct stat& st);

std::expected<DupResult, ApiError> find_duplicates(CoreState& core, const DupLimits& limits = {});
std::expected<Json, ApiError> find_duplicates_json(CoreState& core);

}  // namespace qv
