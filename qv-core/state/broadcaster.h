// Two background loops: the status broadcaster, which keeps the page's picture
// of the whole UI state fresh, and the automatic backup of the library.
//
// Nobody sends the broadcaster updates: whatever changes something the page
// shows sets the core's changed flag, and the broadcaster, 100 ms after a
// change (so a burst goes in one), builds a snapshot and hands it to the
// state sink once the push interval has passed, sleeping until then. A
// snapshot the page would show as it shows the last one pushed is not pushed
// (`same_for_page`), unless a page came since (the listener's ring: a sink
// installed, a stream opened), which is owed the state as it is. With no
// change pending it sleeps until the flag is set (setting it rings the
// broadcaster's sleeper), the stop, or, while a look outside the library is
// under way, its next look at that look's answers: at rest it never wakes.
// While no sink is installed (no page listens) it builds nothing and sleeps
// until one is: a change then wakes it not at all, and the install, a change
// of its own, brings the new page a snapshot built as it comes. The interval
// grows with the library and with the last build's cost, so building never
// takes more than about a ninth of its time.
// The backup copies the library 120 s after start and tries again every hour
// (the copy itself is skipped while the newest backup is under a day old).
//
// Each loop runs on its own thread, looks at the stop flag at the top of every
// turn, and sleeps through a `LoopClock` so tests can drive it with a fake one;
// the backup sleeps until its next attempt, which the stop cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "qv-core/core/backup.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// Monotonic time and sleeping for the background loops.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The rests between a loop's turns while it has nothing to do: until the
  // core's changed flag rings after `rings` (or the stop, or `until`), and
  // until `until` (or the stop). The process's clock sleeps on the stop flag
  // there; a clock whose time moves only as it is slept (a test's) passes
  // them by, and its loop goes on in the turns of its `sleep`.
  virtual void rest_until_changed(StopFlag::Sleeper&, uint64_t, std::chrono::steady_clock::time_point) {}
  virtual void rest_until(CoreState&, std::chrono::steady_clock::time_point) {}
};
// The process's steady clock with real sleeps.
LoopClock& real_loop_clock();

using namespace std::chrono_literals;

// How often the broadcaster looks at the changed flag while a change is pending.
inline constexpr std::chrono::milliseconds kBroadcastTick = 100ms;
// With nothing pending and a look outside the library under way, the longest it
// sleeps before it looks again: such answers arrive without setting the
// changed flag.
inline constexpr std::chrono::milliseconds kBroadcastIdleLook = 1s;
// Otherwise its rest has only this bound (a change or the stop ends it first).
inline constexpr std::chrono::hours kBroadcastLongRest{24};
// The push interval never goes below this (the page need not redraw faster)...
inline constexpr std::chrono::microseconds kMinPushInterval = 250ms;
// ...nor above this, so a large library never looks frozen.
inline constexpr std::chrono::microseconds kMaxPushInterval = 2s;
// Each library file adds this much to the interval: large snapshots are heavy for the page too.
inline constexpr std::chrono::microseconds kPushCostPerFile = 100us;
// The interval is at least this many times the last build, bounding the share spent building.
inline constexpr int kBuildTimeFactor = 8;

// Free space that moved less than this since the last push does not make a
// push by itself: a disk in use moves by a tenth of a GB all the time, and the
// page shows the figure only in passing.
inline constexpr double kFreeSpaceJitterGb = 1.0;

// Whether the page shows `next` as it shows `last`: equal but for the
// performance figures (the page polls its own) and free space within the
// jitter above.
bool same_for_page(const GuiSnapshot& last, GuiSnapshot next);

// The pause after a push: the larger of the base (250 ms plus 100 µs per file
// after a successful build, 250 ms after a failed one) and eight times the
// build time, kept within 250 ms .. 2 s.
std::chrono::microseconds push_interval(bool built, uint32_t file_count, std::chrono::microseconds build_time);

using SnapshotBuilder = std::function<Answer<GuiSnapshot>(CoreState&)>;

// The broadcaster with the real clock and the installed snapshot services;
// returns when it sees the stop flag.
void run_status_broadcaster(const std::shared_ptr<CoreState>& core);
// The loop itself. A failed build pushes nothing and leaves the state marked
// changed, so a later turn tries again once the interval has passed.
// `outside_answers`, when given, counts the answers that arrived from looks
// outside the library (the offline kit's drive search); a move of the count
// is a change like any other, so an answer that comes in the background is
// pushed once, without a snapshot asking again for every turn until it comes.
// `outside_looking` says whether such a look is under way; without it, the
// count is looked at every kBroadcastIdleLook.
void run_status_broadcaster(CoreState& core, LoopClock& clock, const SnapshotBuilder& build,
                            const std::function<uint64_t()>& outside_answers = {},
                            const std::function<bool()>& outside_looking = {});

// The first automatic backup waits until the start's own work has settled.
inline constexpr std::chrono::seconds kFirstBackupDelay = 120s;
inline constexpr std::chrono::seconds kBackupEvery = 3600s;
inline constexpr std::chrono::milliseconds kBackupTick = 250ms;

using BackupFunction = std::function<BackupOutcome(const std::filesystem::path& data_dir, bool force)>;

// The automatic backup with the real clock and `backup_library_db`; returns when it sees the stop flag.
void run_auto_backup(const std::shared_ptr<CoreState>& core);
// The loop itself: an attempt at start + 120 s, then an hour after the start of
// each attempt, whatever its outcome; a due copy first waits for the library's
// work to go quiet (see backup_wait.h); a new copy and a failure are logged, a
// copy ended by the stop is not (the next start's attempt is due as ever).
// Without `backup`, `backup_library_db` ended by the core's stop flag.
void run_auto_backup(CoreState& core, LoopClock& clock, const BackupFunction& backup = {});

}  // namespace qv
