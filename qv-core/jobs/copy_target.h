// Storage locations opened for writing by the copy step. The verified copy
// itself (never overwriting, through a partial file renamed only once its
// SHA-256 matches) is the sources subsystem's `save_copy`.
#pragma once

#include <string_view>

#include "qv-core/commands/command_services.h"
#include "qv-core/db/db.h"
#include "qv-core/sources/verified_copy.h"

namespace qv {

// The location's target and kind; "E_DB" for a missing row, "E_UNSUPPORTED"
// ("err.worker.cloudLater") for any kind that cannot be written.
Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id);

}  // namespace qv
