#include "qv-core/maintenance/engine_view.h"

#include "qv-core/core/core.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/manifest.h"

namespace qv {
namespace {

// The engine's state; the slot makes it on first use, which changes nothing
// a reader could see, so reading through a const core is sound.
EngineState& engine_state_of(const CoreState& core) { return const_cast<CoreState&>(core).engine.get(); }

}  // namespace

std::optional<std::filesystem::path> installed_engine_package(const std::filesystem::path& data_dir) {
  EnginePaths paths = engine_paths(data_dir);
  if (!engine_files_present(paths)) return std::nullopt;
  return paths.package_root;
}

uint32_t engine_download_mb(const std::filesystem::path& data_dir) {
  return engine_download_size_mb(engine_paths(data_dir));
}

uint32_t engine_pid(const CoreState& core) { return engine_state_of(core).engine_pid.load(); }

bool engine_busy(const CoreState& core) {
  const EngineState& e = engine_state_of(core);
  return e.in_flight.load() > 0 || e.ocr_active.load() > 0;
}

}  // namespace qv
