/*
 * Assembles the default services record from each subsystem's own defaults, and gives a core
 * either the record it carries or one shared default.
 */
#include "qv-core/core/services.h"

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
  // Built on the first call that needs it, then shared by cores without a record.
  static const CoreServices defaults = default_core_services();
  return defaults;
}

}  // namespace qv
