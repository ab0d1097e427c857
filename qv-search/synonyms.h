// Synonym groups of a workspace and its synonym switch: the store behind the
// synonym commands, the snapshot's synonym list and the search's switch. A group
// is the set of search_synonyms rows sharing one id; built-in groups come from
// the embedded file, user groups get "user_" and a random UUID. Every operation
// takes the index lock for its whole run; writes spanning several statements
// run in one BEGIN IMMEDIATE transaction and leave nothing behind on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/search_index.h"

namespace qv::search {

struct SynonymGroup {
  std::string id;
  std::string scene;
  std::vector<std::string> words;  // ascending byte order
  bool builtin = false;
  friend bool operator==(const SynonymGroup&, const SynonymGroup&) = default;
};

// The scene the synonym command gives the groups a user adds.
inline constexpr std::string_view kUserScene = "我加的";

// The workspace's groups ordered by id (byte order).
SearchResult<std::vector<SynonymGroup>> list_synonym_groups(SearchIndex& index, std::string_view workspace_id);
// The workspace's synonym switch: on when it holds 1, and also when there is
// no row or it cannot be read. Never fails.
bool synonyms_enabled(SearchIndex& index, std::string_view workspace_id);
// The same two reads on another connection to the library file, one its
// caller has to itself: no index lock is taken, so a long keyword-index write
// on the index connection does not hold them up (they see what it last committed).
SearchResult<std::vector<SynonymGroup>> list_synonym_groups(sqlite3* db, std::string_view workspace_id);
bool synonyms_enabled(sqlite3* db, std::string_view workspace_id);

// The switch and the groups together, as one reader keeps them.
struct SynonymListing {
  bool on = true;
  std::vector<SynonymGroup> groups;
};
// The two reads above on `read_db`, kept on `index` and read again only once a
// synonym write through `index` has committed since: the groups change only
// through this file's writes, and a reader asking many times a second (the
// snapshot) need not read them each time. One workspace per index.
// `writes_before_view` is `index.synonym_writes()` read before `read_db`'s
// view of the file was taken (before its read transaction began, or now when
// it has none): a write committed after the view began is not in what is
// read, so what is read is kept only as of that earlier count.
SearchResult<std::shared_ptr<const SynonymListing>> kept_synonym_listing(SearchIndex& index, sqlite3* read_db,
                                                                         std::string_view workspace_id,
                                                                         uint64_t writes_before_view);
// Adds a user group of the distinct normalised words (blank ones dropped);
// BadQuery when fewer than two remain. Creates the workspace's configuration
// (and built-in groups) on first use.
SearchResult<SynonymGroup> add_synonym_group(SearchIndex& index, std::string_view workspace_id, std::string_view scene,
                                             const std::vector<std::string>& words);
// Deletes a group, built-in or not; an unknown id is no error.
SearchResult<void> delete_synonym_group(SearchIndex& index, std::string_view workspace_id, std::string_view group_id);
// Sets the switch, creating the configuration row without built-in groups.
SearchResult<void> set_synonyms_enabled(SearchIndex& index, std::string_view workspace_id, bool on);
// Replaces all built-in groups with the embedded file's, user groups untouched.
SearchResult<void> reset_builtin_synonyms(SearchIndex& index, std::string_view workspace_id);
// Creates the configuration row with the switch on and installs the built-in
// groups when the workspace has none; on a locked connection, inside the
// caller's transaction.
SearchResult<void> ensure_workspace_config(sqlite3* db, std::string_view workspace_id);

}  // namespace qv::search
