// Wall-clock time as the library stores it. Safe from any thread.
#pragma once

#include <cstdint>

namespace qv {

// Unix time in milliseconds (seconds * 1000 + nanoseconds / 1,000,000, truncated);
// 0 when the system clock reads before 1970.
int64_t now_ms();

}  // namespace qv
