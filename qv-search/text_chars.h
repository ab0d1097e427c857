// Small helpers for working on the characters (Unicode scalar values) of UTF-8
// text inside the keyword index. Ill-formed UTF-8 never stops the index: each
// ill-formed sequence reads as U+FFFD. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::search {

// The characters of a UTF-8 text; ill-formed sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);
// Appends one character as UTF-8 (a surrogate or out-of-range value as U+FFFD).
void append_utf8(std::string& out, char32_t c);
// The UTF-8 text of a run of characters.
std::string encode_utf8(std::u32string_view chars);
// Unicode White_Space.
bool is_white_space(char32_t c);
// Unicode Alphabetic or numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);
// ASCII letter, ASCII digit or "_".
inline bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A non-empty text made only of ASCII letters.
bool is_english_word(std::string_view text);
// The text with Unicode White_Space removed from both ends.
std::string_view trim_white_space(std::string_view text);
// A signed 32-bit decimal: an optional "+" or "-", then one or more ASCII digits
// and nothing else; nothing when the text is anything else or out of range.
std::optional<int32_t> parse_decimal_i32(std::string_view text);
// Number of characters of a UTF-8 text.
size_t char_count(std::string_view text);

}  // namespace qv::search
