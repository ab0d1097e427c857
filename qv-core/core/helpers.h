// Small shared helpers with fixed rules: file-system steps that never replace
// or follow what they should not, local time texts, and the text and vector
// helpers that several subsystems call.
//
// Pure functions or single file-system operations; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-base/files.h"
#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// ---- Files -------------------------------------------------------------------

// Writes all of `data` to the descriptor, retrying interrupted writes; false on
// any other failure.
bool write_all_fd(int fd, std::string_view data);
// The text of an exception that ended a thread body or a step.
std::string exception_text(std::exception_ptr e);

// Moves a file to a name that must not exist yet: a rename that never replaces,
// else (another file system) a copy made durable and then the source deleted.
// The folders are flushed, so the move survives a power cut. The error's text on
// failure.
std::expected<void, std::string> move_file_no_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
// Copies a file to a name that must not exist yet through a temporary file in
// the target's folder, flushed to disk before it takes the name.
std::expected<void, std::string> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes the whole content to a temporary name, flushes it and renames it over
// `path`, then flushes the folder (for small state files the program itself owns).
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view content);
// Removes a file or a folder tree; links are removed as links and never
// followed. A missing path is success.
std::expected<void, std::string> remove_tree_no_follow(const std::filesystem::path& path);
// The modification time in Unix ms; nothing when it cannot be read. Links are followed.
std::optional<int64_t> file_mtime_ms(const std::filesystem::path& path);

// A Unix ms time as local time with a strftime pattern; empty when the time is
// outside what the calendar can show.
std::string local_time_text(int64_t unix_ms, const char* pattern);

// ---- Texts and file names --------------------------------------------------------

// Appends the text escaped for XML character data: & < > and the double quote
// as entities, control characters other than tab, line feed and carriage
// return dropped; the apostrophe stays.
void escape_xml(std::string_view text, std::string& out);
// One "[n] snippet\n" line per snippet, numbered on from *counter (which ends
// at the last number used).
void append_numbered_snippets(const std::vector<std::string>& snippets, uint64_t& counter, std::string& out);

// ---- Vectors -------------------------------------------------------------------------

// Each vector resized to `dim` (cut or zero-padded) and divided by its length
// when that is positive and finite.
std::vector<std::vector<float>> unit_vectors(std::vector<std::vector<float>> vectors, size_t dim);
// Element-wise sums of the members of each group (positions into `vectors`).
std::vector<std::vector<float>> sum_group_vectors(const std::vector<std::vector<size_t>>& groups,
                                                  const std::vector<std::vector<float>>& vectors, size_t dim);

// ---- Errors ----------------------------------------------------------------------

// "E_IO" with key "err.ai.archiveExtractionFailed" for an error met while unpacking.
ApiError archive_extraction_error(std::string_view error_text);
// True when an error's text says the disk is full, in SQLite's or the
// system's words ("database or disk is full", "No space left on device",
// "os error 112"), ASCII case ignored.
bool is_disk_full_text(std::string_view msg);

}  // namespace qv
