// Small UTF-8 and Unicode helpers the readers share: strict validation with
// positions for messages, the White_Space property, trimming and counting.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::parser {

// Where UTF-8 validation stopped: `valid_up_to` bytes are valid. When the input
// is not all valid, `error_len` is the length of the invalid sequence (1 to 3),
// or none when the input merely ends inside a character.
struct Utf8Check {
  bool ok = true;
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};

Utf8Check check_utf8(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_message(const Utf8Check& check);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the character at `pos` of valid UTF-8 and moves `pos` past it.
char32_t next_char(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Trims Unicode white space at both ends / at the start / at the end.
std::string_view trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);
std::string_view trim_white_end(std::string_view text);

// True when the text is empty once white space is removed.
inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }

// Number of characters (scalar values) of valid UTF-8.
size_t char_count(std::string_view text);

// True for a scalar value: not a surrogate, not above U+10FFFF.
inline bool is_scalar_value(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace qv::parser
