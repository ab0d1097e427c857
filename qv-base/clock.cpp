/*
 * Turns the realtime clock into milliseconds; a failed read also gives 0.
 */
#include "qv-base/clock.h"

#include <ctime>

namespace qv {

int64_t now_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace qv
