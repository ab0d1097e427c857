// Storage locations opened for writing by the copy step. The verified copy
// itself (never overwriting, through a partial file renamed only once its
// SHA-256 matches) is the sources subsystem's `save_copy`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/sources/verified_copy.h"

namespace qv {

// The location's target and kind; "E_DB" for a missing row, "E_UNSUPPORTED"
// ("err.worker.cloudLater") for any kind that cannot be written.
Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id);

// What the availability test of a storage location reads from the library: its
// target and, for a removable drive, the drive identity recorded when it was added.
struct StorageLocationProbe {
  CopyTarget target;
  std::optional<std::string> identity;
};
// The probe of a location, from the library alone (the caller holds the lock).
// "E_DB" for a missing row, "E_UNSUPPORTED" for a kind that cannot be written.
Answer<StorageLocationProbe> read_storage_location_probe(Db& db, std::string_view location_id);
// Whether copies can be written to the probed location now; touches the disk,
// so it runs with no library lock held. A removable drive must be the one
// recorded when it was added.
bool storage_location_reachable(CoreState& core, const StorageLocationProbe& probe);
// The two above: the row read under the library lock (taken here), the disk
// tested after it is let go.
Answer<bool> is_storage_location_available(CoreState& core, std::string_view location_id);

}  // namespace qv
