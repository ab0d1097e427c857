// UTF-8 helpers shared by every library: validation, code-point iteration,
// appending code points, trimming Unicode White_Space and folding ASCII case.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Length of the well-formed UTF-8 sequence at the start of s (1..4), or 0 when
// it is malformed (overlong, surrogate, above U+10FFFF, truncated) or s is empty.
size_t utf8_sequence_length(std::string_view s);

// True when the whole text is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// Decodes the code point at byte offset pos and advances pos past it. A
// malformed byte decodes as U+FFFD and advances by one byte.
char32_t utf8_next(std::string_view s, size_t& pos);

// Appends the UTF-8 form of a code point (U+FFFD for values that are not one).
void utf8_append(std::string& out, char32_t cp);

// Replaces each malformed sequence with U+FFFD.
std::string utf8_sanitize(std::string_view s);

// Number of code points (malformed bytes count one each).
size_t utf8_length(std::string_view s);

// The first `max_chars` scalar values of s (all of s when it is shorter).
std::string_view utf8_prefix(std::string_view s, size_t max_chars);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// The text with the ASCII letters A-Z in lower case and every other byte as it
// is: the case folding of protocol names such as header fields and codings.
std::string ascii_lower(std::string_view s);

}  // namespace qv
