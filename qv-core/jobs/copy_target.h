// Storage locations opened for writing, and the verified copy of one file into
// one: never overwriting, through a partial ".qvpart" file that gets its final
// name only once its SHA-256 matches the source's, never into a folder that
// became a link. Error texts have the form code, colon, message.
//
// Safe from several threads at once: one process-wide lock serialises only the
// choice of names and the final rename.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/commands/command_services.h"
#include "qv-core/db/db.h"

namespace qv {

// A storage location of kind "local" or "removable", opened for writing.
struct CopyTarget {
  std::string folder;
  std::string kind;
};

// The location's target and kind; "E_DB" for a missing row, "E_UNSUPPORTED"
// ("err.worker.cloudLater") for any kind that cannot be written.
Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id);

// True for "local" without touching the disk; else the target's parent exists as a folder.
bool copy_target_available(const CopyTarget& target);

using CopyProgress = std::function<void(uint32_t percent)>;
// The final path of the verified copy, or "CODE:message".
std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress);

}  // namespace qv
