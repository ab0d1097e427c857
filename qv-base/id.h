// Row ids: version-7 UUIDs in canonical lower-case text. Ids made by one process
// sort in the order they were made, across all threads (one shared, locked
// ordering context).
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// A new version-7 UUID, e.g. "01938f5e-7c2a-7b3d-9f00-1a2b3c4d5e6f".
std::string new_id();

// The same from a given millisecond clock reading; exposed so the ordering can be
// tested with a clock that stands still or steps back.
std::string new_id_at(int64_t unix_ms);

}  // namespace qv
