// The file-system side of saved mail copies: the private staging folder in
// which a copy's files are written before they are placed in a storage
// location, and the checks that keep every file of a copy inside the folders it
// belongs to and tell whether a recorded part is still in place.
//
// Every check looks at links without following them (`lstat`) and compares
// canonical paths (`realpath`) component by component. No shared state; any
// thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/records/copy_manifest.h"

namespace qv {

inline constexpr std::string_view kCopyStageDirName = "mail-b-copy-stage";
// Longest copy id, in bytes.
inline constexpr size_t kMaxCopyIdBytes = 128;

// Whether an id is 1 to 128 ASCII letters, digits, '-' or '_', so it can name a folder.
bool is_stage_safe_copy_id(std::string_view copy_id);

// The data folder, "mail-b-copy-stage", then the copy id; "E_BAD_COPY" for an unsafe id.
std::expected<std::filesystem::path, ApiError> copy_stage_path(const std::filesystem::path& data_dir,
                                                               std::string_view copy_id);

// The staging folder of one running copy; destroying it removes the folder
// when its parent still resolves to the staging root it was made under.
class CopyStage {
 public:
  CopyStage(std::filesystem::path path, std::filesystem::path root) : path_(std::move(path)), root_(std::move(root)) {}
  CopyStage(CopyStage&& o) noexcept : path_(std::move(o.path_)), root_(std::move(o.root_)) { o.path_.clear(); }
  CopyStage& operator=(CopyStage&&) = delete;
  ~CopyStage();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& root() const { return root_; }
  // Gives up the folder without removing it (after `finish_copy_stage`).
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
  std::filesystem::path root_;  // canonical staging root
};

// Creates the copy's empty staging folder, removing a leftover of an earlier
// attempt; refuses a staging root that is a link, a file or outside the data folder.
std::expected<CopyStage, ApiError> prepare_copy_stage(const std::filesystem::path& data_dir, std::string_view copy_id);
// Removes the staging folder; nothing is removed when its root was replaced.
std::expected<void, ApiError> finish_copy_stage(CopyStage stage);
// Removes a copy's staging folder when it is a plain folder directly under the
// staging root; every failure is ignored.
void remove_copy_stage_dir(const std::filesystem::path& data_dir, std::string_view copy_id);

// A relative path of plain names split at "/": no backslash, no drive, no
// "..", no leading "." and not absolute; empty and later "." components drop.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);
// The canonical path of a regular file (not a link) strictly inside `base`.
std::optional<std::filesystem::path> resolve_staged_file(const std::filesystem::path& base, std::string_view relative);
// The canonical destination of a copied part when it sits directly in the
// location folder as a regular file of the recorded size and SHA-256.
std::optional<std::filesystem::path> verify_copied_part(const std::filesystem::path& target, const ManifestPart& part);
// Whether the manifest still describes a complete copy in the location: the
// original and the summary once each, attachments directly under "附件/",
// every part verified.
bool verify_complete_copy(const std::filesystem::path& target, const Manifest& manifest);

}  // namespace qv
