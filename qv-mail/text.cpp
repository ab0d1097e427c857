// Unicode helpers of the mail library, on ICU character properties and case
// mapping so that trimming and lower-casing agree with the Unicode rules the
// stored message keys and summaries were defined with.
#include "qv-mail/text.h"

#include "qv-base/utf8.h"

#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace qv::mail {

namespace {

// Decodes one scalar at `i`; advances `i`. Invalid input yields U+FFFD and
// consumes the longest invalid prefix (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; c = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; c = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; c = b0 & 0x07; min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      i = j;
      return 0xFFFD;
    }
    c = (c << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    i = j;
    return 0xFFFD;
  }
  i = j;
  return c;
}

}  // namespace

char32_t next_char(std::string_view utf8, std::size_t& i) { return decode_one(utf8, i); }

std::u32string to_chars(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(decode_one(utf8, i));
    }
  }
  return out;
}

void append_char(std::string& out, char32_t c) { utf8_append(out, c); }

std::string from_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_char(out, c);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_one(bytes, i);
    if (c == 0xFFFD) {
      // A genuine U+FFFD is three bytes EF BF BD.
      if (!(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return from_chars(to_chars(bytes));
}

namespace {

// The common Chinese characters (CJK Unified Ideographs and Extension A, with
// the hexagram block between them): no case, no white space.
bool is_plain_ideograph(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

}  // namespace

bool is_space(char32_t c) {
  // The ASCII White_Space characters are tab to carriage return and the blank.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (is_plain_ideograph(c)) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

char32_t lower_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  if (is_plain_ideograph(c)) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(uc);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_space(decode_one(s, i))) return false;
  }
  return true;
}

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

namespace {

// Start of the scalar value that ends at byte `end` of well-formed UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

// Byte bounds of `s` (well-formed UTF-8) without white space at the start
// and, when `front` is false, only at the end.
std::pair<std::size_t, std::size_t> trimmed_bounds(std::string_view s, bool front) {
  std::size_t b = 0;
  if (front) {
    while (b < s.size()) {
      std::size_t next = b;
      if (!is_space(decode_one(s, next))) break;
      b = next;
    }
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t start = previous_start(s, e);
    std::size_t at = start;
    if (!is_space(decode_one(s, at))) break;
    e = start;
  }
  return {b, e};
}

}  // namespace

std::string trim(std::string_view s) {
  if (!is_valid_utf8(s)) return trim(lossy_utf8(s));
  const auto [b, e] = trimmed_bounds(s, true);
  return std::string(s.substr(b, e - b));
}

std::string trim_end(std::string_view s) {
  if (!is_valid_utf8(s)) return trim_end(lossy_utf8(s));
  return std::string(s.substr(0, trimmed_bounds(s, false).second));
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  // Most non-ASCII text (Chinese above all) has no character that lower-casing
  // changes; then only its ASCII letters change. Final sigma, the one rule that
  // looks at neighbours, only concerns a letter that changes by itself, and
  // every letter but one lower-cases to one character.
  if (is_valid_utf8(s)) {
    bool changes = false;
    std::size_t i = 0;
    while (i < s.size() && !changes) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      // Only the dotted capital I lower-cases to more than one character.
      const char32_t c = decode_one(s, i);
      changes = c == 0x130 || lower_char(c) != c;
    }
    if (!changes) return ascii_lower(s);
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::u32string lower(std::u32string_view s) { return to_chars(lower(from_chars(s))); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    decode_one(utf8, i);
    ++n;
  }
  return n;
}

std::string take_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < utf8.size() && k < n) {
    decode_one(utf8, i);
    ++k;
  }
  return lossy_utf8(utf8.substr(0, i));
}

bool starts_with(std::u32string_view s, std::u32string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::u32string_view s, std::u32string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::u32string_view s, std::u32string_view part) { return s.find(part) != std::u32string_view::npos; }

}  // namespace qv::mail
