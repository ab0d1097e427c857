// Finding the documents whose names hold a list of term groups, for the
// keyword search's name pass and for keyword matching. The decision is
// match_groups_in_name on the stored normalised name; a filter of plain byte
// searches first drops every name that cannot pass it: one that lacks, for
// some group, every variant as a substring and, for an English variant, a
// word of the same normal form among the stored "name_forms". So the names of
// a library are no longer decoded and stemmed one by one under the index lock.
// Where every group has a variant of three characters or more, a trigram index
// of the names gives the rows that can pass the filter, and only those are
// read, unless they are so many that the ordered scan costs less.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/sql.h"
#include "qv-search/terms.h"

namespace qv::search {

struct NameMatch {
  std::string file_id;
  std::string name;  // as stored, not normalised
  GroupMatch match;
};

// Every name of a workspace (?1) in file id order, read from the index
// "search_docs_names" alone, so a caller that stops early stops the reading
// too. A row without forms (written by an earlier release) reads "?" for them.
inline constexpr std::string_view kNameScanSql =
    "SELECT file_id, name, name_normalized, coalesce(name_forms, '?') FROM search_docs "
    "WHERE workspace_id = ?1 ORDER BY file_id";

// Calls `on_match` for every document of the workspace (or only `file_id`)
// whose name holds every group, in file id order, until it answers false.
// `stops_after`: how many matches the caller takes at most before it answers
// false (none: it takes them all); the ordered scan, which can stop there, is
// then preferred over reading many names by id. Call with the index lock held.
SearchResult<void> for_each_name_match(sqlite3* db, std::string_view workspace_id,
                                       const std::vector<TermGroup>& groups,
                                       const std::optional<std::string>& file_id,
                                       const std::function<bool(NameMatch&&)>& on_match,
                                       std::optional<size_t> stops_after = std::nullopt);

// Gives the English forms column to an index whose names lack it (an index of
// an earlier release, or a row written by one) and fills every row without
// forms, in one transaction. Writes nothing when every row has its forms.
SearchResult<void> ensure_name_forms(sqlite3* db);

// Creates the trigram index of the stored names, with the triggers that keep
// it with every row of search_docs, and fills it, in one transaction, when the
// index has none. Writes nothing when it exists.
SearchResult<void> ensure_name_trigrams(sqlite3* db);

}  // namespace qv::search
