// What the core itself knows of the services it runs with: the hooks the open
// calls into the subsystems that sit above the core store, and the name of the
// whole services record, which the core keeps without looking inside (the
// record and its assembly live in qv-core/assembly/).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"

namespace qv {

struct CoreState;
struct CoreServices;

// Why all sources are rescanned.
enum class RescanReason : uint8_t { Startup = 0, Manual = 1, WatchOn = 2 };

// What the open asks of subsystems that sit above the core store. Each member
// has a default (`default_core_hooks`) with the least behaviour the open needs,
// so a core opened without the subsystems still starts; each subsystem's
// install function puts in its own.
struct CoreHooks {
  // Re-masks stored LLM key hints; the number of rows changed.
  std::function<DbResult<int64_t>(Db&)> retighten_key_hints;
  // The id of the live source whose path is the notes folder.
  std::function<DbResult<std::optional<std::string>>(Db&)> notes_source_id;
  // Settles saved mail copies left unfinished by an unclean exit.
  std::function<std::expected<void, ApiError>(CoreState&)> recover_interrupted_copies;
  // Deletes smart-folder member and pin rows of deleted files (connection held).
  std::function<DbResult<void>(Db&)> purge_deleted_smart_rows;
  // Creates the preset smart folder once per library.
  std::function<std::expected<void, ApiError>(CoreState&)> seed_preset_smart_folders;
  // Queues one scan batch for every live source.
  std::function<std::expected<void, ApiError>(CoreState&, RescanReason)> rescan_all_sources;
};

CoreHooks default_core_hooks();

}  // namespace qv
