// The user's Desktop, Documents and Downloads folders as the desktop session
// names them (XDG user directories). Reads the environment and one small file;
// safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qv {

enum class KnownFolderId { Desktop, Documents, Downloads };

// The folder from $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR,
// XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR), else the usual default under $HOME
// (Desktop, Documents, Downloads). None when HOME is unknown or the entry names
// the home folder itself (the session's way of switching the folder off). The
// folder need not exist.
std::optional<std::filesystem::path> known_folder_path(KnownFolderId id);

}  // namespace qv
