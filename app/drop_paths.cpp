/*
 * Turns the text/uri-list of a drop into local paths, and packs paths into the JSON text of the
 * shell event. The list is cut into trimmed lines; each one has its scheme and host checked and
 * its query removed before its escapes are decoded, so an escaped character never acts as a
 * separator. A line that fails any step is left out and the others still count. No state is kept
 * between calls.
 */
#include "app/drop_paths.h"

#include <optional>

#include "qv-base/json.h"

namespace qv::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape cut short by the end of the text fails here as a bad digit does: "%4" has no
    // second digit. "%20" gives 2 * 16 + 0 = 32, a space.
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;  // a path cannot hold NUL
    out += c;
    i += 2;
  }
  return out;
}

// Only s is lower-cased, so the prefix must be passed in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> local_path(std::string_view uri) {
  if (!starts_with_ci(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The length is compared as well, since the prefix test alone would accept a longer host that
    // merely begins with "localhost".
    std::string_view host = rest.substr(0, slash);
    // Only this machine's files: no host, or "localhost".
    if (!host.empty() && !(host.size() == 9 && starts_with_ci(host, "localhost"))) return std::nullopt;
    // The slash itself stays, as the first character of the path. "file:/p" skips this block and
    // arrives with its slash in place.
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  // A query or fragment is not part of a file path.
  size_t cut = rest.find_first_of("?#");
  // Done before decoding, so "/a%23b?x" becomes "/a%23b" and then "/a#b", keeping the escaped "#".
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return percent_decode(rest);
}

}  // namespace

std::vector<std::string> decode_uri_list(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With pos equal to the size, after a final line feed or for an empty list, the last line is
  // empty, adds nothing and ends the loop.
  while (pos <= list.size()) {
    size_t nl = list.find('\n', pos);
    std::string_view line = list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Tested after trimming, so an indented "#" line is a comment too.
    if (!line.empty() && line.front() != '#') {
      if (auto p = local_path(line)) out.push_back(std::move(*p));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string drop_event_payload(std::string_view type, const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push(Json(p));
  return json_write(Json::object({{"type", Json(type)}, {"paths", std::move(list)}}));
}

}  // namespace qv::app
