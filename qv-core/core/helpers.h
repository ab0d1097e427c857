// Small shared helpers with fixed rules: file-system steps that never replace
// or follow what they should not, local time texts, and the text, path, JSON
// and vector helpers that several subsystems call.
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
// Appends the name with the characters Windows forbids in file names replaced:
// " * / < > \ | as "_", ":" and "?" as their full-width forms, control
// characters (C0, DEL and C1) as a blank. Neither trims nor shortens.
void push_safe_file_name(std::string_view name, std::string& out);
// One "[n] snippet\n" line per snippet, numbered on from *counter (which ends
// at the last number used).
void append_numbered_snippets(const std::vector<std::string>& snippets, uint64_t& counter, std::string& out);
// Each text trimmed, stripped of leading dots and lower-cased.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& texts);
// Each text trimmed; empty ones and repeats dropped; order kept.
std::vector<std::string> distinct_trimmed_texts(const std::vector<std::string>& texts);
// Appends each text to `params` as a JSON string and gives "?N" placeholders
// continuing the numbering of the parameters already there.
std::vector<std::string> sql_placeholders(const std::vector<std::string>& texts, std::vector<Json>& params);

// ---- Paths -----------------------------------------------------------------------

// Whether the part of `path` below `root` has a component starting with "." or
// (two characters or more) "~$"; false when the path is not below the root.
bool relative_path_is_hidden(std::string_view path, std::string_view root);

struct RootMatch {
  std::optional<size_t> index;  // the winning item
  size_t length = 0;            // its root's length
};
// The item whose root matches the path and is longest (a later item wins ties);
// roots under which the path is hidden are skipped. Starts from `start`.
RootMatch find_longest_root(const std::vector<std::string>& roots, std::string_view path, RootMatch start = {});
// The first item whose path (backslashes as "/", trailing "/" removed, lower
// case) equals the normalised folder or is a parent of it.
std::optional<size_t> find_item_containing_path(const std::vector<std::string>& item_paths, std::string_view folder);
// For each drive root: root/览匣离线组件/ai-engine, then root/Morvanta Offline Components/ai-engine.
std::vector<std::filesystem::path> drive_engine_dir_candidates(const std::vector<std::filesystem::path>& roots);
// base/name/ai-engine for each name.
std::vector<std::filesystem::path> engine_dirs_under(const std::filesystem::path& base,
                                                     const std::vector<std::string>& names);

struct SourceRecord {
  std::string id;
  std::string path;
  std::string label;
};
// Inserts each record whose path is an existing folder into `watch` (id to path).
void keep_existing_paths(const std::vector<SourceRecord>& records, std::map<std::string, std::string>& watch);
// Removes the entries last seen more than 9 whole seconds before `now`, so an
// entry lives for less than 10 s.
void prune_older_than_9s(std::map<std::string, std::chrono::steady_clock::time_point>& seen,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- Vectors -------------------------------------------------------------------------

// Each vector resized to `dim` (cut or zero-padded) and divided by its length
// when that is positive and finite.
std::vector<std::vector<float>> unit_vectors(std::vector<std::vector<float>> vectors, size_t dim);
// Element-wise sums of the members of each group (positions into `vectors`).
std::vector<std::vector<float>> sum_group_vectors(const std::vector<std::vector<size_t>>& groups,
                                                  const std::vector<std::vector<float>>& vectors, size_t dim);
struct Partner {
  bool found = false;
  float similarity = 0;
  size_t index = 0;
};
// For rows [first, last) of a square row-major matrix of side n: the active
// column other than the row with the largest similarity (lower index on ties).
std::vector<Partner> best_partner_per_row(const std::vector<float>& matrix, size_t n,
                                          const std::vector<uint8_t>& active, size_t first, size_t last);
// A non-empty array becomes a vector (numbers as floats, others 0); anything else empty.
std::vector<std::vector<float>> json_float_vectors(const std::vector<Json>& values);

// ---- Task rows ---------------------------------------------------------------------

// The saved mail copies of one stored status and how many there are.
struct MailCopyStatusCount {
  std::string status;  // as stored: "complete", "partial_failed", "failed", "cancelled", ...
  int64_t count = 0;
};
// One task-list entry per status ("mail_b_summary:" + status, kind
// "mail_favorite"): "complete" shown as "done", "partial_failed" as "failed",
// the count clamped to 0..4294967295 as total and as done, failed or cancelled.
std::vector<TaskItem> mail_copy_task_rows(const std::vector<MailCopyStatusCount>& counts);

// ---- Errors ----------------------------------------------------------------------

// "E_IO" with key "err.ai.archiveExtractionFailed" for an error met while unpacking.
ApiError archive_extraction_error(std::string_view error_text);

}  // namespace qv
