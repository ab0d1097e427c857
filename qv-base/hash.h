// Small hashes shared by the libraries. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// FNV-1a, 64 bits, over the bytes of the text.
uint64_t fnv1a64(std::string_view bytes);

// FNV-1a 64 of the UTF-8 text as exactly 16 lower-case hex digits; guards stored
// message keys against a text that was changed after the key was stored.
std::string text_hash(std::string_view text);

}  // namespace qv
