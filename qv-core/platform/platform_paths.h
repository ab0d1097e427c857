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

// Where the default folders under Documents go when the desktop names no
// Documents folder: the collection under the data folder, the notes under
// default_data_root().
std::filesystem::path collection_base_folder();
std::filesystem::path notes_base_folder();

// The folder copies go to by default: "览匣收藏" or "Morvanta Collection" under
// collection_base_folder(). An existing folder of either name is reused
// whatever the language once a look found it (look_for_default_subfolder); a
// new one is named after it. Looks at nothing: the start calls it on its main
// thread, and Documents may lie on a drive that does not answer.
std::filesystem::path default_collection_folder(bool prefer_english);

}  // namespace qv
