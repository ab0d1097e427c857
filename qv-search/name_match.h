// Finding the documents whose names hold a list of term groups, for the
// keyword search's name pass and for keyword matching. The decision is
// match_groups_in_name on the stored normalised name; SQLite first drops every
// name that cannot pass it, so the search reads only names that hold, for each
// group, some variant as a substring (or, for an English variant, a word of the
// same normal form, through the stored "name_forms"), instead of decoding and
// stemming every name of the library under the index lock.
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

// Calls `on_match` for every document of the workspace (or only `file_id`)
// whose name holds every group, in file id order, until it answers false.
// Call with the index lock held.
SearchResult<void> for_each_name_match(sqlite3* db, std::string_view workspace_id,
                                       const std::vector<TermGroup>& groups,
                                       const std::optional<std::string>& file_id,
                                       const std::function<bool(NameMatch&&)>& on_match);

// Gives the English forms column to an index whose names lack it (an index of
// an earlier release, or a row written by one) and fills every row without
// forms, in one transaction. Writes nothing when every row has its forms.
SearchResult<void> ensure_name_forms(sqlite3* db);

}  // namespace qv::search
