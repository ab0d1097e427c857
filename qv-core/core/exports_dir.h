// The data folder's "exports" folder, where log exports and report exports are
// written under names the system chooses. It must be a real folder: a link
// (even one to a folder) or a file in its place is refused, so an export can
// never be steered outside the data folder. Any thread.
#pragma once

#include <expected>
#include <filesystem>

#include "qv-core/core/api_error.h"

namespace qv {

// The folder, made (one level) when missing; an E_LOG_EXPORT error when it
// cannot be checked or made, is a link, or is not a folder.
std::expected<std::filesystem::path, ApiError> prepare_exports_dir(const std::filesystem::path& data_dir);

}  // namespace qv
