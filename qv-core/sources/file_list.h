// The paged file list behind "files.list": one page of the library's live files,
// newest first, narrowed by source, smart folder, name and state, with what the
// page needs to draw it. Reads only, except a smart folder's last-opened time on
// the first page of a new look.
#pragma once

#include "qv-core/commands/command_services.h"

namespace qv {

// Name of the SQL function that lower-cases by the full Unicode rules. SQLite's
// own LOWER folds ASCII only and stays as it is: an index is built on it.
inline constexpr const char* kUnicodeLowerFunction = "qv_unicode_lower";

// Registers the Unicode lower function on the connection (again is harmless).
DbResult<void> register_unicode_lower(Db& db);

Answer<Json> list_files(CoreState& core, const Json& args);

}  // namespace qv
