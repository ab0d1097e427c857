// Full-text indexes of names by their three-character pieces (trigrams), used
// to narrow a substring search of names to the rows that can hold the text.
// An index of this kind answers with a superset: every row whose name holds a
// sought text holds all of its trigrams, so a caller still tests each row it
// gets back exactly as it would test every row of a full scan, and the answer
// is the same with or without the index.
//
// A text of one or two characters is no trigram, but the indexed texts end
// with two characters of their own (U+0001 twice), so every place such a
// text occurs begins a trigram: the rows holding it are those holding one of
// the index's terms that begin with it, which the index's vocabulary lists.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/sql.h"

namespace qv::search {

// The shortest text a trigram index can look up by itself.
inline constexpr size_t kTrigramChars = 3;

// The index terms that begin with a needle too short to be a trigram. A needle
// missing from the map narrows nothing; one mapped to no terms is in no row.
using ShortNeedleTerms = std::map<std::u32string, std::vector<std::u32string>>;

// The terms beginning with each distinct needle of one or two characters (one
// character only outside ASCII: a single Latin letter or digit is in most
// names and would only cost time), read with `vocabulary_sql`, which selects
// the column term of a vocabulary of the index (fts5vocab, type row) with
// ?1 <= term < ?2, and its column doc. A needle is left out when it begins
// more than a bounded number of terms, or terms whose rows add up to more
// than `max_rows`: the rows it would give are too many to read one by one.
SearchResult<ShortNeedleTerms> short_needle_terms(sqlite3* db, std::string_view vocabulary_sql,
                                                  const std::vector<std::u32string>& needles, int64_t max_rows);

// The FTS5 expression that selects the rows holding every needle (the
// distinct trigrams of a long one, and for a short one in `shorts` any of its
// terms); nothing when no needle narrows the rows.
std::optional<std::string> all_trigrams_expression(const std::vector<std::u32string>& needles,
                                                   const ShortNeedleTerms& shorts = {});

// The expression selecting the rows that hold, for every group, at least one
// of its alternatives. A group with an alternative that narrows nothing can
// match any row and adds no condition; nothing when no group adds one.
std::optional<std::string> any_of_groups_expression(const std::vector<std::vector<std::u32string>>& groups,
                                                    const ShortNeedleTerms& shorts = {});

}  // namespace qv::search
