/*
 * Maps a changed path to the id of one watched source, or to none. The file name is tested first
 * on the raw path; the path then becomes a compare key, which is checked against the exclusions
 * and each watched folder. Folder keys must come from path_compare_key too, since matching is
 * plain text.
 */
#include "qv-core/sources/attribution.h"

#include "qv-base/utf8.h"
#include "qv-core/sources/path_keys.h"

namespace qv {

std::string path_compare_key(std::string_view path) {
  // The root "/" becomes an empty key, which key_contains still finds above every key starting
  // with "/".
  std::string key = utf8_sanitize(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_ignored_file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in "/" has no last name here, so "/d/x.tmp/" is not ignored.
  if (last.empty() || last == "..") return false;
  const std::string name = lower_unicode_text(last);
  const std::string_view n = name;
  if (n.starts_with("~$") || n.starts_with(".~lock")) return true;
  for (std::string_view suffix : {".part", ".crdownload", ".tmp", ".swp"})
    if (n.ends_with(suffix)) return true;
  return false;
}

bool key_contains(std::string_view folder, std::string_view key) {
  // The "/" test keeps "/d/ab" out of "/d/a".
  return key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

bool has_hidden_component(std::string_view key, std::string_view source_key) {
  // Dots in the source's own path don't count: source "/u/.n" with key "/u/.n/a" leaves "/a",
  // which is not hidden.
  std::string_view rest = key.substr(std::min(source_key.size(), key.size()));
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(pos, end - pos);
    if (piece.starts_with(".") || (piece.size() >= 2 && piece.starts_with("~$"))) return true;
    pos = end + 1;
  }
  return false;
}

std::optional<std::string> source_for_changed_path(std::string_view path, const WatchedList& watched,
                                                   const std::vector<std::string>& exclusion_keys) {
  if (is_ignored_file_name(path)) return std::nullopt;
  const std::string key = path_compare_key(path);
  // An exclusion wins even over a source nested inside it.
  for (const auto& x : exclusion_keys)
    if (key_contains(x, key)) return std::nullopt;
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& w : watched) {
    if (!key_contains(w.second, key) || has_hidden_component(key, w.second)) continue;
    // All candidates are ancestors of one key, so the longest is the innermost; on equal keys the
    // later entry wins.
    if (!best || w.second.size() >= best->second.size()) best = &w;
  }
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace qv
