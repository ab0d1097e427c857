// The synonym groups shipped with the program for everyday Chinese documents,
// and their installation into a workspace. The groups are one embedded JSON
// text; its version and each group's "since" decide what an install adds, so
// that groups the user deleted stay deleted across upgrades. Installation runs
// on a connection its caller has locked, inside the caller's transaction if any.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-search/sql.h"

namespace qv::search {

struct BuiltinSynGroup {
  std::string id;
  std::string scene;
  std::vector<std::string> words;
  int32_t since = 1;  // the file version that introduced the group
};

struct BuiltinSynonymsFile {
  int32_t version = 0;
  std::vector<BuiltinSynGroup> groups;
};

// Prefix of the search_meta key holding a workspace's installed version.
inline constexpr std::string_view kBuiltinVersionKeyPrefix = "builtin_synonyms_version:";

// Reads a built-in synonym file; Internal with the reader's message when it
// cannot be read.
SearchResult<BuiltinSynonymsFile> read_builtin_synonyms(std::string_view json_text);

// Installs the embedded groups into a workspace. With `force` the stored
// version counts as 0. Internal when the file cannot be read, Db otherwise.
SearchResult<void> install_builtin_synonyms(sqlite3* db, std::string_view workspace_id, bool force);
// The same with a given file text (the embedded one in the program).
SearchResult<void> install_builtin_synonyms_from(sqlite3* db, std::string_view json_text,
                                                 std::string_view workspace_id, bool force);

}  // namespace qv::search
