// Work report export (`report.export`): the Markdown text the page composed,
// written into the data folder's "exports" folder either as it stands or as a
// minimal Word document built from it line by line.
//
// The file only ever appears complete: its bytes are written and flushed under
// a hidden temporary name and then given a free name without replacing
// anything, so neither a failed write nor a race with another export leaves a
// partial report or overwrites a file. Any thread; the library lock is held only
// while the interface language is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"

namespace qv {

// The most characters (Unicode scalar values) a report may hold.
inline constexpr size_t kReportMaxChars = 200'000;
// Names tried per second: the plain one and counters 1 to 999.
inline constexpr int kReportNameAttempts = 1000;

// The body of word/document.xml for a Markdown text: one paragraph per
// non-blank line, styled by its leading "# ", "## ", "- " or "> ".
std::string report_document_xml(std::string_view markdown);
// The DOCX package in memory: content types, package relationships and the
// document, in that order, DEFLATE-compressed and dated 1980-01-01 00:00:00.
// The archive writer's error text on failure.
std::expected<std::string, std::string> build_report_docx(std::string_view markdown);
// The E_REPORT_EXPORT error for a path and an error text.
ApiError report_write_error(std::string_view path, std::string_view e);

// The command: {markdown, format} in, {path} out.
Answer<Json> export_report(CoreState& core, const Json& args);
// The same with the file's name stamped from `at_ms` (Unix milliseconds, shown
// in local time) instead of the clock's present reading.
Answer<Json> export_report(CoreState& core, const Json& args, int64_t at_ms);

}  // namespace qv
