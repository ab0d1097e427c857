// File-system calls here are direct: it reads only the system's own files (user-dirs.dirs in the desktop's
// settings folder).
#include "qv-core/platform/platform_known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace qv {
namespace fs = std::filesystem;
namespace {

const char* var_name(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::Desktop: return "XDG_DESKTOP_DIR";
    case KnownFolderId::Documents: return "XDG_DOCUMENTS_DIR";
    case KnownFolderId::Downloads: return "XDG_DOWNLOAD_DIR";
  }
  return "";
}

const char* default_name(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::Desktop: return "Desktop";
    case KnownFolderId::Documents: return "Documents";
    case KnownFolderId::Downloads: return "Downloads";
  }
  return "";
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes,
// with backslash escapes.
std::optional<fs::path> parse_value(std::string_view v, const fs::path& home) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  size_t end = v.rfind('"');
  if (end == 0) return std::nullopt;
  std::string raw;
  for (size_t i = 1; i < end; ++i) {
    if (v[i] == '\\' && i + 1 < end) ++i;
    raw += v[i];
  }
  if (raw.rfind("$HOME", 0) == 0) {
    std::string rest = raw.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    return rest.empty() ? home : home / rest;
  }
  if (!raw.empty() && raw.front() == '/') return fs::path(raw);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> known_folder_path(KnownFolderId id) {
  const char* home_env = std::getenv("HOME");
  if (!home_env || home_env[0] != '/') return std::nullopt;
  fs::path home = fs::path(home_env).lexically_normal();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::string prefix = std::string(var_name(id)) + "=";
  std::optional<fs::path> found;
  while (in && std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    if (line.compare(b, prefix.size(), prefix) != 0) continue;
    found = parse_value(std::string_view(line).substr(b + prefix.size()), home);
  }
  fs::path p = found ? *found : home / default_name(id);
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string h = home.string();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (s == h) return std::nullopt;
  return fs::path(s);
}

}  // namespace qv
