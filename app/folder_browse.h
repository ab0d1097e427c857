// The web shell's folder chooser, program side: the folders directly inside one
// folder, so the page can let a person browse to a folder without a window of
// the program's own. Only folder names are read, never a file or its contents.
// No state; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"

namespace qv::app {

// Folders listed at most per folder; a folder holding more says it was cut.
inline constexpr size_t kFolderListLimit = 5000;

struct FolderEntry {
  std::string name;
  std::string path;
  // A link whose target's drive did not answer: shown, marked, so the rest
  // of the folder can still be browsed.
  bool unreachable = false;
};

struct FolderListing {
  std::string path;                  // absolute, no "." or "..", no trailing "/" (except "/")
  std::string parent;                // "" for "/"
  std::vector<FolderEntry> folders;  // visible names, sorted ignoring ASCII case
  bool truncated = false;            // more than kFolderListLimit folders
};

// $HOME, else the account's home folder, else "/".
std::string home_folder();

// The absolute folder a typed path names: "" is the home folder, "~" and "~/…"
// lie under it, and so does a relative path; "." and ".." are taken away by the
// text alone, with no link resolved (a folder reached through a link keeps its
// linked name, as a desktop folder dialog shows it).
std::string resolve_typed_folder(std::string_view typed, const std::string& home);

// The folders directly inside the typed folder, links to folders included and
// names beginning with "." left out, within a drive look's deadline. Errors
// name the folder: E_NOT_FOUND (missing), E_BAD_REQUEST (not a folder), E_IO
// (no permission, unreadable, or a drive that does not answer: the page can go
// on browsing elsewhere). A link inside it is looked at apart, on
// its target's own drive: one whose drive does not answer is listed marked
// unreachable, and the rest is listed as ever.
std::expected<FolderListing, ApiError> list_subfolders_bounded(std::string_view typed, const std::string& home);

// The error of a folder that cannot be opened or read, by errno.
ApiError folder_open_error(const std::string& path, int err);

// {"path", "parent", "folders": [{"name", "path"} and "unreachable": true on a
// marked one], "truncated"}
Json folder_listing_json(const FolderListing& listing);

}  // namespace qv::app
