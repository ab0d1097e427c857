// Data and default folders on Linux.
#include "qv-core/platform/platform_paths.h"

#include "qv-core/platform/platform_default_folders.h"
#include "qv-core/platform/platform_known_folders.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so callers fall through to their next choice instead of
// building a path from nothing.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

}  // namespace

fs::path default_data_dir() {
  if (auto dir = env_path("QV_DATA_DIR")) return *dir;
  return app_data_dir();
}

fs::path app_data_dir() {
  // With no XDG_DATA_HOME and HOME=/home/u the result is /home/u/.local/share/com.quarvel.odsk;
  // without HOME too, it lies in the temporary folder.
  if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / kAppIdentifier;
  if (auto home = env_path("HOME")) return *home / ".local" / "share" / kAppIdentifier;
  return fs::temp_directory_path() / kAppIdentifier;
}

fs::path default_data_root() {
  // Returned as given, with no folder name appended, unlike the branches below.
  if (auto dir = env_path("QV_DATA_DIR")) return *dir;
  if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / "Orrindesk";
  if (auto home = env_path("HOME")) return *home / ".local" / "share" / "Orrindesk";
  return fs::temp_directory_path() / "Orrindesk";
}

// value_or takes a finished value, so the fallback is worked out even when Documents is known.
fs::path collection_base_folder() { return known_folder_path(KnownFolderId::Documents).value_or(default_data_dir()); }

fs::path notes_base_folder() { return known_folder_path(KnownFolderId::Documents).value_or(default_data_root()); }

fs::path default_collection_folder(bool prefer_english) {
  return default_subfolder_without_looking(collection_base_folder(), DefaultFolderKind::Collection, prefer_english);
}

}  // namespace qv
