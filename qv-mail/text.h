// Unicode text helpers of the mail library: decoding UTF-8 into characters,
// Unicode trimming and lower-casing (ICU), and the small ASCII helpers the mail
// rules are written with. Mail rules count Unicode scalar values, never bytes.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::mail {

// Decodes UTF-8 into scalar values; each invalid sequence becomes U+FFFD.
std::u32string to_chars(std::string_view utf8);
// Decodes the scalar value at byte `i` as to_chars would and moves `i` past it.
char32_t next_char(std::string_view utf8, std::size_t& i);
// Encodes scalar values as UTF-8.
std::string from_chars(std::u32string_view chars);
// Appends one scalar value as UTF-8.
void append_char(std::string& out, char32_t c);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_space(char32_t c);
// The simple (one character) lower case of a character.
char32_t lower_char(char32_t c);
// Unicode alphabetic or numeric character (Chinese characters count).
bool is_alnum(char32_t c);
// True when the text is empty or only Unicode white space; allocates nothing.
bool is_blank(std::string_view s);
// The text without Unicode white space at both ends.
std::string trim(std::string_view s);
std::string trim_end(std::string_view s);
std::u32string trim(std::u32string_view s);
// Full Unicode lower case (language independent).
std::string lower(std::string_view s);
std::u32string lower(std::u32string_view s);
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Number of scalar values in the UTF-8 text.
std::size_t char_count(std::string_view utf8);
// The first `n` scalar values of the UTF-8 text.
std::string take_chars(std::string_view utf8, std::size_t n);

bool starts_with(std::u32string_view s, std::u32string_view prefix);
bool ends_with(std::u32string_view s, std::u32string_view suffix);
bool contains(std::u32string_view s, std::u32string_view part);
// Joins the parts with the separator.
template <typename Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace qv::mail
