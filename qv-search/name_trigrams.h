// Full-text indexes of names by their three-character pieces (trigrams), used
// to narrow a substring search of names to the rows that can hold the text.
// An index of this kind answers with a superset: every row whose name holds a
// sought text holds all of its trigrams, so a caller still tests each row it
// gets back exactly as it would test every row of a full scan, and the answer
// is the same with or without the index. A text of fewer than three
// characters has no trigram and narrows nothing. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::search {

// The shortest text a trigram index can look up.
inline constexpr size_t kTrigramChars = 3;

// The FTS5 expression that selects the rows holding every trigram of every
// needle (distinct trigrams, each quoted); nothing when no needle has three
// characters, which means the index cannot narrow the search.
std::optional<std::string> all_trigrams_expression(const std::vector<std::u32string>& needles);

// The expression selecting the rows that hold, for every group, all trigrams
// of at least one of its alternatives. A group with an alternative too short
// to look up can match any row and adds no condition; nothing when no group
// adds one.
std::optional<std::string> any_of_groups_expression(const std::vector<std::vector<std::u32string>>& groups);

}  // namespace qv::search
