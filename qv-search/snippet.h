// Snippets: the window of a stored text shown under a hit, with every
// occurrence of the matched words between 【 and 】 and … where the window cuts
// the text. Words are found in a folded image of the text (each character
// brought to NFKC and lower case on its own) and mapped back, so the snippet
// always shows the stored characters. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qv::search {

// Width of the snippet of a content hit, in characters.
inline constexpr size_t kSnippetWidth = 80;
// Width of the context of a content hit, in characters.
inline constexpr size_t kContextWidth = 300;
// No width limit: the whole text, marked (document names).
inline constexpr size_t kNoWidthLimit = std::numeric_limits<size_t>::max();

// The marked window of `text` around the first match of `words` (already in
// normal form); marks and ellipses are not counted in `width`. Never fails.
std::string make_snippet(std::string_view text, const std::vector<std::string>& words, size_t width);

}  // namespace qv::search
