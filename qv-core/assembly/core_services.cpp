/*
 * Supplies the services record a core runs with, from the defaults up to the open. Opening takes
 * the hooks out of the record and passes the record along with them; later lookups read it from
 * the core state.
 */
#include "qv-core/assembly/core_services.h"

namespace qv {

CoreServices default_core_services() {
  return CoreServices{
      .hooks = default_core_hooks(),
      .command = default_command_services(),
      .snapshot = default_snapshot_services(),
      .background = default_background_bodies(),
      .on_demand = default_on_demand_services(),
      .jobs = default_job_services(),
  };
}

const CoreServices& core_services(const CoreState& core) {
  if (core.services) return *core.services;
  // Built once, on the first call that needs it, even if several threads arrive together; every
  // core without a record then shares it.
  static const CoreServices defaults = default_core_services();
  return defaults;
}

std::expected<std::shared_ptr<CoreState>, ApiError> open_core(const std::filesystem::path& data_dir,
                                                              std::shared_ptr<const CoreServices> services) {
  if (!services) return open_core(data_dir, default_core_hooks(), nullptr);
  // Moving the pointer below hands over ownership but leaves the record where it is, so this
  // reference still points at it.
  const CoreHooks& hooks = services->hooks;
  return open_core(data_dir, hooks, std::move(services));
}

}  // namespace qv
