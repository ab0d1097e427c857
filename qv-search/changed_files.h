// Which files' keyword-index entries changed since a given moment: the names
// and page texts a keyword match reads. Triggers on the index's document rows
// keep one row per file with the change count (`read_index_changes`) of its
// latest change, in the transaction of the change itself; a change to the
// synonym groups or their switch, which can change the match of any file, is
// kept as a row with an empty file id. A caller that remembers the change
// count it last read can then re-match only the files changed since.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/search_index.h"

namespace qv::search {

// Creates the table and its triggers where missing; runs at every open.
SearchResult<void> ensure_changed_files_log(sqlite3* db);

struct ChangedFiles {
  bool every_file = false;  // synonyms changed: every file may match otherwise now
  bool too_many = false;    // more than the `most` asked for; `file_ids` is cut short
  std::vector<std::string> file_ids;
};

// The files of `workspace_id` changed at or after change count `since` (a
// value `read_index_changes` answered), at most `most` of them. A file changed
// just before `since` may be among them; none changed after it is missing.
// Takes the lock.
SearchResult<ChangedFiles> read_changed_files(SearchIndex& index, std::string_view workspace_id, int64_t since,
                                              size_t most);

// Forgets the rows of changes made before change count `before`, which no
// caller will ask about again. Takes the lock.
SearchResult<void> forget_changed_files(SearchIndex& index, int64_t before);

}  // namespace qv::search
