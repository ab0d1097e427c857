// The vocabulary of the keyword index: the body text stored for a chunk or a
// name, query term groups with stop words and synonyms, the full-text match
// expression built from them, and the in-memory tests that confirm a group list
// against a text. Index side and query side meet only through pairs of adjacent
// characters and "qveng" English normal forms; every user term reaches the
// match expression quoted, so a query can never change the expression's shape.
// Pure functions, safe on any thread; the two that read synonyms use the
// caller's connection under the caller's index lock.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/sql.h"

namespace qv::search {

// The token every body of the current format carries.
inline constexpr std::string_view kFormatMarker = "qvenglishformat4";
// Prefix of an English normal form in a body or expression.
inline constexpr std::string_view kEnglishPrefix = "qveng";
// The token every chunk body carries that also lists its single characters
// (build_body_text); a row without it was written before bodies did.
inline constexpr std::string_view kCharacterMarker = "qvsinglecharacters";
// Prefix of a single character in a chunk body or expression.
inline constexpr std::string_view kCharacterPrefix = "qvc";

// One query term and its alternatives: the term first, then its synonyms.
struct TermGroup {
  std::string text;
  std::vector<std::string> variants;
  bool has_synonyms() const { return variants.size() >= 2; }
  friend bool operator==(const TermGroup&, const TermGroup&) = default;
};

// The result of confirming a group list against one text.
struct GroupMatch {
  bool via_variant = false;        // some group was found only through a synonym
  std::vector<std::string> forms;  // the form found for each group, in group order
};

// The full-text body of a raw page text or name: the format marker, the
// search-mode words, the English normal forms and every pair of adjacent
// characters (pairs of two white-space characters left out), space-joined.
std::string build_index_text(std::string_view text);
// The full-text body of a chunk: build_index_text, then the character marker
// and "qvc" followed by each alphanumeric character of the normalised text,
// each once. So a term with no pair of adjacent alphanumeric characters (a
// single Chinese character) still narrows the chunks to read: NFKC may turn
// other characters into the one searched for, so only the normalised text can
// say which chunks hold it.
std::string build_body_text(std::string_view text);

// Every other word of every synonym group of the workspace holding `word`,
// byte-ascending, each once.
SearchResult<std::vector<std::string>> synonyms_of_word(sqlite3* db, std::string_view workspace_id,
                                                        std::string_view word);

// The term groups of a normalised query (normalize_query), in query order.
SearchResult<std::vector<TermGroup>> build_term_groups(sqlite3* db, std::string_view workspace_id,
                                                       std::string_view normalized_query, bool use_synonyms);

// Appends a group unless one with the same text exists.
void add_term_group(std::vector<TermGroup>& groups, std::string text, std::vector<std::string> synonyms);
// Each group reduced to its own text.
std::vector<TermGroup> own_text_groups(const std::vector<TermGroup>& groups);
// The MATCH text for the groups; nothing when no group yields a clause.
std::optional<std::string> build_match_expression(const std::vector<TermGroup>& groups);
// As build_match_expression, except that a variant without a pair gives the
// "qvc" tokens of its alphanumeric characters, so it yields a clause unless it
// has none. Only rows carrying kCharacterMarker can be selected through it.
std::optional<std::string> build_match_expression_with_characters(const std::vector<TermGroup>& groups);
// Some variant of some group is an English word.
bool contains_english_variant(const std::vector<TermGroup>& groups);

// The form in which `term` occurs in `text` (both normalised): an English term
// as a whole word or a word of the same normal form, any other as a substring.
std::optional<std::string> find_term_form(std::string_view text, std::string_view term);
// The English normal forms of the letter runs of a normalised name, each
// followed by a space after one leading space (" report run "), so a form
// is found in it as " form ". A name with no letter run gives " ".
std::string name_english_forms(std::string_view normalized_name);

// Every group found in the text, by its own text first, then by its synonyms.
std::optional<GroupMatch> match_groups_in_content(std::string_view text, const std::vector<TermGroup>& groups);
// As match_groups_in_content, but every term is first tried as a plain
// substring, so English words also match inside longer words of a name.
std::optional<GroupMatch> match_groups_in_name(std::string_view text, const std::vector<TermGroup>& groups);

}  // namespace qv::search
