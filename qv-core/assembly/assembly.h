// The one place where the core is put together: the defaults, then each
// subsystem's install function in turn, each filling its own members of the
// services record. The shells, the qv-call tool and the tests all open the
// core through here, so a subsystem plugs in by adding its install function
// and one line to `assemble_core_services`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "qv-core/core/api_error.h"
#include "qv-core/assembly/core_services.h"

namespace qv {

// A fresh services record with every subsystem installed.
std::shared_ptr<CoreServices> assemble_core_services();

// Opens the core on the data folder with freshly assembled services.
std::expected<std::shared_ptr<CoreState>, ApiError> open_assembled_core(const std::filesystem::path& data_dir);

}  // namespace qv
