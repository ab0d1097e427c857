// The index details of one library file: its recorded SHA-256, how many
// keyword chunks and vector chunks the indexes hold for it, and the vector
// widths among them. Read only; the caller holds the library connection, so the
// four readings come from one state of the library.
#pragma once

#include <expected>
#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/records/status_records.h"

namespace qv {

// Ids are 1 to 128 bytes, like every file id the page handles.
inline constexpr size_t kFileIdMaxBytes = 128;

std::expected<IndexInfo, ApiError> get_file_index_info(Db& db, std::string_view file_id);

}  // namespace qv
