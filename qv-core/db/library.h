// The fixed identity of the single-user library and the change log of
// user-visible changes. Every row carries the one workspace and, where it names
// a user, the one local user; statements bind these values, never paste them.
// Functions here run on the caller's connection under the core's connection mutex.
#pragma once

#include <string_view>

#include "qv-core/db/db.h"

namespace qv {

// The only workspace and the only user of a library.
inline constexpr std::string_view kWorkspaceId = "ws_personal";
inline constexpr std::string_view kLocalUserId = "local_user";

// Appends one change_log row (workspace, user and time filled in; detail always
// text, possibly empty). Never fails its caller: a failed insert is dropped, so
// recording a change can never undo the change itself.
void record_change(Db& db, std::string_view entity, std::string_view entity_id, std::string_view action,
                   std::string_view detail);

}  // namespace qv
