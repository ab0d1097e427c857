// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// Path keys resolve with realpath(3): the same answer the kernel gives for the
// folder a path names, whichever links or "." and ".." it goes through.
#include "qv-core/sources/path_keys.h"

#include <cstdlib>
#include <vector>
#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "qv-base/utf8.h"

namespace qv {
namespace {

std::optional<std::string> resolve(std::string_view path) {
  // realpath takes a C string, so a path with a NUL inside would be cut there and could resolve to
  // another file; it counts as unresolved instead.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(path);
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool is_blank(char32_t c) { return is_unicode_white_space(c); }

}  // namespace

std::string lower_unicode_text(std::string_view text) {
  const std::string clean = utf8_sanitize(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string path_key_as_given(std::string_view path) {
  // The root folder "/" loses its only character below and gets the key "", which
  // is_strictly_inside has to handle.
  std::string key = utf8_sanitize(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::string canonical_path_key(std::string_view path) {
  if (auto resolved = resolve(path)) return path_key_as_given(*resolved);
  return path_key_as_given(path);
}

bool is_strictly_inside(std::string_view path, std::string_view folder) {
  const std::string a = canonical_path_key(path);
  const std::string b = canonical_path_key(folder);
  if (a == b) return false;
  if (b.empty()) return !a.empty() && a.front() == '/';
  // The size test comes first so that a[b.size()] exists; the slash there puts the end of the
  // match at a component border.
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

bool is_inside_root(std::string_view path, const std::optional<std::string>& root) {
  if (!root) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat st;
  // lstat sees the last component itself, whereas realpath would hide that it is a link. Links in
  // the folders above are followed and judged by where they lead.
  if (::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  auto p = resolve(path);
  auto r = resolve(*root);
  if (!p || !r) return true;
  // Unlike a key, the resolved root keeps its slash, so the border test below would read index 1:
  // "e" in "/etc", and the path would be refused.
  if (*r == "/") return true;
  return *p == *r || (p->size() > r->size() && p->starts_with(*r) && (*p)[r->size()] == '/');
}

std::string expand_env_refs(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('%', start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Names sit at odd indexes: "a%HOME%b" gives a, HOME, b. Fewer than three pieces means there is
  // no pair of signs.
  if (pieces.size() < 3) return std::string(text);
  std::string out(pieces[0]);
  size_t i = 1;
  // A closing sign is not reused as an opening one: with NOPE unset, "%NOPE%HOME%" stays whole and
  // HOME is not looked up.
  for (; i + 1 < pieces.size(); i += 2) {
    const std::string name(pieces[i]);
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v && utf8_valid(v)) {
      out += v;
    } else {
      out += '%';
      out += name;
      out += '%';
    }
    out += pieces[i + 1];
  }
  // An odd number of signs leaves a last piece unpaired: in "%A%x%y" that is "y", and its sign is
  // put back.
  if (i < pieces.size()) {
    out += '%';
    out += pieces[i];
  }
  return out;
}

std::string normalize_mount_point(std::string_view text) {
  // Trim white space, then the quotes at both ends.
  std::string t = utf8_sanitize(text);
  size_t b = 0, e = t.size();
  {
    size_t pos = 0;
    while (pos < t.size()) {
      size_t at = pos;
      char32_t c = utf8_next(t, pos);
      if (!is_blank(c)) {
        b = at;
        break;
      }
      // For text that is all blanks b reaches the end, so the slice is empty.
      b = pos;
    }
    e = b;
    pos = b;
    while (pos < t.size()) {
      char32_t c = utf8_next(t, pos);
      if (!is_blank(c)) e = pos;
    }
  }
  std::string s = t.substr(b, e - b);
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  for (char& c : s)
    if (c == '/') c = '\\';
  // Lower-casing comes before the letter test, which accepts only a to z: "G" becomes "g:\" and
  // "G:/Data" becomes "g:\data\".
  s = lower_unicode_text(s);
  if (s.empty()) return "\\";
  if (s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z'))) return s + ":\\";
  if (s.back() != '\\') s += '\\';
  return s;
}

}  // namespace qv
