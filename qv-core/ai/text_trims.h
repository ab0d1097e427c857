// Small text trims whose character sets are the system's own rules. Each
// returns a slice of its argument and never splits a character.
#pragma once

#include <string_view>

namespace qv {

// Without the trailing run of sentence punctuation (。！？；，、：.!?;,: ）)】」 and the space).
std::string_view trim_trailing_punctuation(std::string_view text);
// Without the leading run of ASCII digits, spaces, "-" and "_".
std::string_view strip_number_prefix(std::string_view text);
// Without the runs of "." and " " at both ends.
std::string_view trim_dots_and_spaces(std::string_view text);
// From the first through the last ASCII digit; empty when there is none.
std::string_view trim_to_digits(std::string_view text);

}  // namespace qv
