// HTML bodies become plain text for summaries and the index: tags go, the
// contents of head, style, script and template go, <br> and </p> break lines,
// character references are decoded and source white space collapses.
#include <cstdint>
#include <string>
#include <string_view>

#include "qv-mail/parse.h"
#include "qv-mail/text.h"

namespace qv::mail {

namespace {

struct NamedRef {
  std::string_view name;
  char32_t c;
};

// The references mail bodies use in practice; others stay as written.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},       {"trade", 0x2122},  {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},   {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bull", 0x2022},   {"middot", 0xB7},    {"yen", 0xA5},      {"euro", 0x20AC},
    {"pound", 0xA3},    {"cent", 0xA2},     {"times", 0xD7},     {"divide", 0xF7},   {"laquo", 0xAB},
    {"raquo", 0xBB},    {"deg", 0xB0},      {"plusmn", 0xB1},    {"sect", 0xA7},     {"para", 0xB6},
    {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009},  {"zwnj", 0x200C},   {"zwj", 0x200D},
    {"iexcl", 0xA1},    {"iquest", 0xBF},   {"shy", 0xAD},       {"rarr", 0x2192},   {"larr", 0x2190},
};

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Elements whose whole content is dropped.
bool is_dropped_element(std::string_view name) {
  return name == "head" || name == "style" || name == "script" || name == "template";
}

// Decodes the reference starting at `i` (at '&'); appends it and advances, or
// returns false when it is not a reference.
bool decode_reference(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::uint32_t v = 0;
    const std::size_t start = j;
    while (j < s.size() && j - start < 8) {
      const char c = s[j];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++j;
    }
    if (j == start) return false;
    if (j < s.size() && s[j] == ';') ++j;
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    append_char(out, static_cast<char32_t>(v));
    i = j;
    return true;
  }
  std::size_t k = j;
  while (k < s.size() && k - j < 10 && is_ascii_letter(static_cast<unsigned char>(s[k]))) ++k;
  const std::string_view name = s.substr(j, k - j);
  for (const NamedRef& r : kNamedRefs) {
    if (r.name == name) {
      append_char(out, r.c);
      i = (k < s.size() && s[k] == ';') ? k + 1 : k;
      return true;
    }
  }
  return false;
}

// Case-blind search for the ASCII `needle` (lower case) from `from`: the
// position of its first byte, or npos. Each byte of `s` starts at most one
// comparison of at most needle.size() bytes, so the search is linear; `steps`
// counts the bytes compared.
std::size_t find_ascii_nocase(std::string_view s, std::size_t from, std::string_view needle, std::uint64_t& steps) {
  if (needle.empty() || s.size() < needle.size()) return std::string_view::npos;
  for (std::size_t at = from; at + needle.size() <= s.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size()) {
      ++steps;
      char c = s[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return at;
  }
  return std::string_view::npos;
}

}  // namespace

HtmlText html_to_text_bounded(std::string_view s, std::size_t max_out_bytes) {
  HtmlText r;
  std::string& out = r.text;
  bool pending_space = false;
  auto put_text = [&](std::string_view piece) {
    for (char c : piece) {
      if (is_html_space(c)) {
        pending_space = true;
        continue;
      }
      if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
      pending_space = false;
      out.push_back(c);
    }
  };
  auto line_break = [&] {
    pending_space = false;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back('\n');
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (out.size() >= max_out_bytes) {
      r.cut_short = true;
      break;
    }
    ++r.steps;
    const char c = s[i];
    if (c == '<') {
      if (s.substr(i, 4) == "<!--") {
        const std::size_t end = s.find("-->", i + 4);
        const std::size_t next = end == std::string_view::npos ? s.size() : end + 3;
        r.steps += next - i;
        i = next;
        continue;
      }
      std::size_t j = i + 1;
      const bool closing = j < s.size() && s[j] == '/';
      if (closing) ++j;
      std::size_t k = j;
      while (k < s.size() && (is_ascii_letter(static_cast<unsigned char>(s[k])) || is_ascii_digit(static_cast<unsigned char>(s[k])))) ++k;
      if (k == j && !(j < s.size() && (s[j] == '!' || s[j] == '?'))) {
        put_text("<");  // a lone "<" is text
        ++i;
        continue;
      }
      const std::string name = ascii_lower(s.substr(j, k - j));
      // Skip to the end of the tag, honouring quoted attribute values.
      char quote = 0;
      std::size_t e = k;
      for (; e < s.size(); ++e) {
        if (quote) {
          if (s[e] == quote) quote = 0;
        } else if (s[e] == '"' || s[e] == '\'') {
          quote = s[e];
        } else if (s[e] == '>') {
          break;
        }
      }
      r.steps += e - i;
      i = e < s.size() ? e + 1 : s.size();
      if (!closing && is_dropped_element(name)) {
        // The search goes forward from here only and the text it passes is
        // never looked at again, so many such elements cost one pass in all.
        const std::string close = "</" + name;
        const std::size_t at = find_ascii_nocase(s, i, close, r.steps);
        if (at == std::string_view::npos) {
          i = s.size();
        } else {
          const std::size_t gt = s.find('>', at);
          const std::size_t next = gt == std::string_view::npos ? s.size() : gt + 1;
          r.steps += next - at;
          i = next;
        }
        continue;
      }
      if ((name == "br" && !closing) || (name == "p" && closing)) line_break();
      continue;
    }
    if (c == '&') {
      std::string ref;
      const std::size_t before = i;
      if (decode_reference(s, i, ref)) {
        r.steps += i - before;
        put_text(ref);
        continue;
      }
    }
    put_text(s.substr(i, 1));
    ++i;
  }
  if (r.cut_short) {
    // Never end inside a character.
    std::size_t cut = out.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0 && static_cast<unsigned char>(out[cut - 1]) >= 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(out[cut - 1]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (out.size() - (cut - 1) < len) out.resize(cut - 1);
    }
  }
  return r;
}

std::string html_to_text(std::string_view s) { return html_to_text_bounded(s, SIZE_MAX).text; }

}  // namespace qv::mail
