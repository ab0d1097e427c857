// Small text trims whose character sets are the system's own rules. Each
// returns a slice of its argument and never splits a character.
#pragma once

#include <string_view>

namespace qv {

// Without the leading run of ASCII digits, spaces, "-" and "_".
std::string_view strip_number_prefix(std::string_view text);
// From the first through the last ASCII digit; empty when there is none.
std::string_view trim_to_digits(std::string_view text);

}  // namespace qv
