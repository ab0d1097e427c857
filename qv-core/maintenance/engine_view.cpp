#include "qv-core/maintenance/engine_view.h"

namespace qv {

std::optional<std::filesystem::path> installed_engine_package(const std::filesystem::path&) { return std::nullopt; }

uint32_t engine_download_mb(const std::filesystem::path&) { return 0; }

uint32_t engine_pid(const CoreState&) { return 0; }

bool engine_busy(const CoreState&) { return false; }

}  // namespace qv
