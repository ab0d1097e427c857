// The smart-folder commands: editing (create, update, delete, reorder), the
// contents of one folder with its pins and exclusions, the preview of a rule
// being edited, the folder list of the UI snapshot, the preset folder, and the
// one entry every "smart." command comes through.
//
// Handlers run on command threads and take the core's locks themselves, each
// only around its own statements; member updates go through smart_members.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/records/smart_rules.h"

namespace qv {

struct CoreState;

// How many live smart folders a library may hold: the page's folder list and
// the snapshot stay short.
inline constexpr int64_t kMaxSmartFolders = 50;
// Longest folder name, in Unicode scalar values.
inline constexpr size_t kMaxSmartFolderName = 30;
inline constexpr std::string_view kDefaultSmartColor = "blue";

// The trimmed name, or why it cannot be used; `own_id` is the folder being
// renamed, which may keep its current name.
std::expected<std::string, ApiError> validate_smart_folder_name(CoreState& core, std::string_view name,
                                                                std::optional<std::string_view> own_id);
// Inserts a folder, fills its first members and marks them seen; the new id.
std::expected<std::string, ApiError> create_smart_folder(CoreState& core, std::string_view name,
                                                         std::string_view color, const Rule& rule);

// The snapshot's folder list (connection held by the caller): from the kept
// member counts the open made, counted over the members where they are not
// there.
DbResult<std::vector<Json>> list_smart_folders(Db& db);
// Creates the preset folder once per library.
std::expected<void, ApiError> seed_preset_smart_folders(CoreState& core);

// Every "smart." command; unknown names answer "E_UNKNOWN_CMD".
std::expected<Json, ApiError> handle_smart_command(CoreState& core, const std::string& name, const Json& args);

// The handlers, each given the shared `id` and `fileId` texts.
std::expected<Json, ApiError> smart_create(CoreState& core, const Json& args);
std::expected<Json, ApiError> smart_update(CoreState& core, const Json& args, const std::string& id);
std::expected<Json, ApiError> smart_delete(CoreState& core, const std::string& id);
std::expected<Json, ApiError> smart_reorder(CoreState& core, const Json& args);
std::expected<Json, ApiError> smart_files(CoreState& core, const Json& args, const std::string& id);
// `action` is "pin", "unpin", "exclude" or "unexclude".
std::expected<Json, ApiError> smart_pin_family(CoreState& core, std::string_view action, const std::string& id,
                                               const std::string& file_id);
std::expected<Json, ApiError> smart_preview(CoreState& core, const Json& args);

// A paging argument: an integer within signed 64 bits, else nothing (so a
// fraction, an exponent form or a string takes the default).
std::optional<int64_t> paging_arg(const Json& args, std::string_view name);
// The display name: `name` without a trailing "." + ext (ASCII case ignored),
// unless that would leave nothing.
std::string display_name(std::string_view name, std::string_view ext);

}  // namespace qv
