// Where the program keeps its data and its default copies on Linux: the data
// folder (QV_DATA_DIR, else the XDG data home) and the local collection folder
// under the user's Documents folder. Reads the environment and the file system
// only; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The folder named after the application identifier.
inline constexpr const char* kAppIdentifier = "com.quarvel.odsk";

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier,
// whatever QV_DATA_DIR says: the folder of the command-line modes.
std::filesystem::path app_data_dir();

// QV_DATA_DIR when set and not empty (taken as given); otherwise app_data_dir().
std::filesystem::path default_data_dir();

// Where the program's own folders go when the desktop names no Documents
// folder: QV_DATA_DIR when set and not empty, else $XDG_DATA_HOME (default
// ~/.local/share) joined with "Orrindesk". Not the library's data folder.
std::filesystem::path default_data_root();

// The folder copies go to by default: "览匣收藏" or "Morvanta Collection" under
// Documents (the data folder when there is none). An existing folder of either
// name is reused whatever the language; a new one is named after it.
std::filesystem::path default_collection_folder(bool prefer_english);

}  // namespace qv
