// The log export: the core's in-memory activity log of this run, filtered by
// level, written as a new text file in the data folder's "exports" folder under
// a name the system chooses, never over an existing file. The page chooses only
// the level. The caller holds the log still (hands a copy of its entries); the
// export itself logs nothing. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/helpers_json.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// Names tried per export before giving up: "_000" to "_999".
inline constexpr int kLogExportAttempts = 1000;

// `stamp` is the export's time in Unix ms (part of the file name).
std::expected<LogExportResult, ApiError> export_logs(const std::filesystem::path& data_dir, const Json& args,
                                                     const std::vector<LogEntry>& entries, bool english, int64_t stamp);

}  // namespace qv
