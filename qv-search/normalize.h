// The one normal form of the keyword index (Unicode NFKC, then full lower case)
// and the English normal form of a word (irregular forms, spelling unification,
// Snowball English stem). Names, page texts, synonym words and queries all pass
// through normalize_search_text. Safe on any thread: the stemmer is one object
// per thread, because a Snowball stemmer is not safe to share.
#pragma once

#include <string>
#include <string_view>

namespace qv::search {

// NFKC, then full Unicode lower-casing (a capital sigma ending a word becomes
// the final sigma). Ill-formed UTF-8 reads as U+FFFD. Never fails.
std::string normalize_search_text(std::string_view text);

// The normalised query: normalize_search_text, split at white space, empty
// pieces dropped, pieces joined with one space. Empty when nothing is left.
std::string normalize_query(std::string_view query);

// The English normal form of one lower-case English word: an irregular form
// replaced by its base, British spellings unified, then stemmed.
std::string english_normal_form(std::string_view word);

}  // namespace qv::search
