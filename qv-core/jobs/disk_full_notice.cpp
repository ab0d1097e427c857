// The once-a-fill notice of a full data disk (see disk_full_notice.h).
#include "qv-core/jobs/disk_full_notice.h"

#include <algorithm>
#include <optional>

#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"

namespace qv {

namespace {

// Whether a notice told at `told_at` was less than the gap ago. A clock set
// back since then does not hold the next notice for as long as it moved.
bool told_lately(const std::optional<int64_t>& told_at, int64_t now) {
  return told_at && now >= *told_at && now - *told_at < kDiskFullNoticeGapMs;
}

}  // namespace

void note_disk_full(CoreState& core, const LocalizedText& failure) {
  const JobServices& js = job_services(core);
  // Measured outside the lock: the data folder's own disk answers at once.
  const uint64_t room = js.data_room(core);
  const int64_t now = js.now();
  JobsState& jobs = core.jobs.get();
  bool tell = false;
  {
    std::lock_guard lk(jobs.disk_full_mu);
    JobsState::DiskFull& d = jobs.disk_full;
    if (d.filling) {
      // The same fill, met by another step: only its lowest room is kept.
      d.least_room = std::min(d.least_room, room);
      return;
    }
    d.filling = true;
    d.least_room = room;
    jobs.disk_full_open.store(true);
    if (told_lately(d.told_at, now)) {
      d.held = failure;
    } else {
      d.told_at = now;
      tell = true;
    }
  }
  if (tell) push_notice(core, "warn", failure);
}

void look_at_room_after_disk_full(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  if (!jobs.disk_full_open.load()) return;
  const JobServices& js = job_services(core);
  const uint64_t room = js.data_room(core);
  const int64_t now = js.now();
  std::optional<LocalizedText> tell;
  {
    std::lock_guard lk(jobs.disk_full_mu);
    JobsState::DiskFull& d = jobs.disk_full;
    if (d.filling) {
      if (room > d.least_room && room - d.least_room >= kRoomCameBackMargin) {
        // Room came back: the next fill is a new one, told again.
        d.filling = false;
      } else {
        d.least_room = std::min(d.least_room, room);
      }
    }
    // A held notice tells of a fill that failed a step, even when room came
    // back since (the library's own log file cut after the failure gives
    // back much): it is told once its minute is up.
    if (d.held && !told_lately(d.told_at, now)) {
      tell = std::move(d.held);
      d.held.reset();
      d.told_at = now;
    }
    jobs.disk_full_open.store(d.filling || d.held.has_value());
  }
  if (tell) push_notice(core, "warn", std::move(*tell));
}

}  // namespace qv
