// The services one core runs with: what the open asks of the subsystems
// (`CoreHooks`), what the command handlers, the snapshot, the background
// threads and the on-demand threads ask of them.
//
// The assembly (`assemble_core_services`) makes one record per core, each
// subsystem filling its own members, and the open hands it to the core state,
// which keeps it. After the open it is only read, from any thread. Two cores in
// one process never share a record unless their maker hands them the same one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/state/on_demand.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/state/threads.h"

namespace qv {

struct CoreServices {
  CoreHooks hooks;
  CommandServices command;
  SnapshotServices snapshot;
  BackgroundBodies background;
  OnDemandServices on_demand;
  JobServices jobs;
};

// Every member with its least behaviour.
CoreServices default_core_services();

// The core's services; the defaults for a core opened or built without a
// record (tests that build a state by hand or open the core bare).
const CoreServices& core_services(const CoreState& core);

// Opens the core on the data folder with this services record: the open runs
// its hooks and the core keeps it. The state, or the error that stopped it.
std::expected<std::shared_ptr<CoreState>, ApiError> open_core(const std::filesystem::path& data_dir,
                                                              std::shared_ptr<const CoreServices> services);

}  // namespace qv
