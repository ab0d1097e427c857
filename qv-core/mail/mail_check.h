// The check pass: reads the inbox of every live mail account (or of one), one
// account after the other, and records what happened: the mailbox cursor, a
// `mail_check` row, the account's status, two clean-ups, a log line per account,
// the mail state pushed at start and end, and a notice at the end.
//
// Only one pass runs at a time (the check lock of the mail state). The
// scheduler thread `qv-mail` starts automatic passes; commands and the first
// check of a new account start manual ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/records/mail_records.h"

namespace qv {

// Stored messages older than this before a recorded check are dropped.
inline constexpr int64_t kMailKeepMs = 5'184'000'000;
// Check records kept per workspace.
inline constexpr int64_t kMailChecksKept = 200;

// The checks made, in account order; empty when nothing was checked (paused,
// another pass running without `wait`, no matching live account). An error only
// when the starting reads fail.
Answer<std::vector<MailCheckView>> run_mail_check(CoreState& core, bool manual, std::optional<std::string> account,
                                                  std::optional<uint32_t> days, bool wait);

// The end-of-pass notice: counts the new messages of the checks made and the
// checks whose account is now failing; an automatic pass with nothing to say is
// quiet.
void notify_mail_check_done(CoreState& core, bool manual, const std::vector<MailCheckView>& checks);

// The scheduler's view of time: a monotonic clock and a rest until a moment,
// the stop, or (given the ring count noted before a look) the end of a pause. Tests hand in a clock whose rest only moves its own time
// forward.
struct SchedulerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point until, std::optional<uint64_t> rings)> rest_until;
  // The count of rings that end a rest given one (the resume), noted before a look.
  std::function<uint64_t()> rung;
};
// Rests on the stop flag: the scheduler sleeps until its next due time.
SchedulerClock real_scheduler_clock(StopFlag& stop);

// First look 60 s after the start; then a pass every `interval` minutes while
// there are accounts; a look every 30 s otherwise. While processing is paused,
// a due pass waits for the resume (a look at most every 5 s). Returns on the
// stop flag.
void run_mail_scheduler(const std::shared_ptr<CoreState>& core, const SchedulerClock& clock);

}  // namespace qv
