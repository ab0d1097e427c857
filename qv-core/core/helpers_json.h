// JSON objects with fixed member names that commands return, that prompts and
// reports carry and that stored mail targets keep: the log export's reply, the
// removable drives offered as storage, the sources and sections of LLM answers
// and work reports, page and passage lists, and the duplicate finder's answer.
// The records of the log export and the duplicate finder are defined here, as
// their JSON forms are.
//
// Pure functions over plain values; no shared state. None of them can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/passages.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-search/indexing.h"

namespace qv {

// ---- Log export ------------------------------------------------------------------

// What a log export wrote.
struct LogExportResult {
  std::string path;                // full path of the file written
  uint64_t count = 0;              // entries written
  std::string level;               // "all", "warn" or "error"
  std::string scope;               // the scope sentence in the export's language
  std::optional<int64_t> first_at; // "firstAt": Unix ms of the first entry; null when none
  std::optional<int64_t> last_at;  // "lastAt": Unix ms of the last entry; null when none

  friend bool operator==(const LogExportResult&, const LogExportResult&) = default;
};

// {path, count, level, scope, firstAt, lastAt} as an object value (for the
// command reply).
Json log_export_result_to_json_value(const LogExportResult& r);

// ---- Duplicate finder --------------------------------------------------------------

// One file of a group of identical files.
struct DupFile {
  std::string file_id;    // "fileId"
  std::string name;
  std::string ext;
  std::string path;
  std::string source_id;  // "sourceId"
  int64_t modified_at = 0;  // "modifiedAt": Unix ms of the last write; 0 before 1970

  friend bool operator==(const DupFile&, const DupFile&) = default;
};

// Files with identical content.
struct DupGroup {
  std::string key;       // SHA-256 of the content, 64 lower-case hex digits
  uint64_t size_kb = 0;  // "sizeKB": content size in KiB, rounded up
  std::vector<DupFile> copies;

  friend bool operator==(const DupGroup&, const DupGroup&) = default;
};

// The duplicate finder's answer.
struct DupResult {
  std::vector<DupGroup> groups;
  uint64_t checked = 0;  // files settled
  uint64_t skipped = 0;  // registered files not settled in this run

  friend bool operator==(const DupResult&, const DupResult&) = default;
};

// ---- Storage -------------------------------------------------------------------------

// The removable drives offered as new storage locations, in the order given:
// each root on which no live location's target lies (compared component by
// component) as {"path": the root with unreadable bytes as U+FFFD, "freeGB":
// free_gb(root)}.
Json storage_candidates_json(const std::vector<std::string>& live_targets, const std::vector<std::string>& drive_roots,
                             const std::function<double(const std::string& root)>& free_gb);

// ---- Sources, sections, pages and passages ------------------------------------------

// The most cited lines kept per section of a work report.
inline constexpr size_t kReportSectionMaxLines = 6;

// One {"n" (from 1), "fileId", "name", "ext"} per file, in order.
Json report_sources_json(const std::vector<ReportFileRef>& files);

// Reads the cited lines of one report section from the model's reply: the
// section's value (nullptr when missing) and the most lines to keep; gives an
// array of line objects.
using ReportLineReader = std::function<Json(const Json* section, size_t max_lines)>;
// One {"key", "lines"} per section key, in the order given; the lines are what
// `read_lines` makes of the member of that name in `sections` (nullptr when
// `sections` is no object or lacks it), at most kReportSectionMaxLines.
Json report_sections_json(const std::vector<std::string>& keys, const Json& sections,
                          const ReportLineReader& read_lines);

// One {"page", "text"} per passage, in order.
Json passages_to_json(const std::vector<Passage>& passages);

}  // namespace qv
