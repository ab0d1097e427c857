// The status broadcaster's pacing and the automatic backup's schedule.
#include "qv-core/state/broadcaster.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "qv-core/assembly/core_services.h"
#include "qv-core/core/backup_wait.h"
#include "qv-core/state/events.h"
#include "qv-core/core/log.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace {

class RealLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void rest_until_changed(StopFlag::Sleeper& sleeper, uint64_t rings,
                          std::chrono::steady_clock::time_point until) override {
    sleeper.sleep_until_rung(rings, until);
  }
  void rest_until(CoreState& core, std::chrono::steady_clock::time_point until) override {
    core.stop.sleep_until(until);
  }
};

}  // namespace

LoopClock& real_loop_clock() {
  static RealLoopClock clock;
  return clock;
}

bool same_for_page(const GuiSnapshot& last, GuiSnapshot next) {
  next.perf = last.perf;
  if (next.storages.size() == last.storages.size()) {
    for (size_t i = 0; i < next.storages.size(); ++i) {
      const std::optional<double>& was = last.storages[i].free_gb;
      std::optional<double>& now = next.storages[i].free_gb;
      if (was && now && std::abs(*now - *was) < kFreeSpaceJitterGb) now = was;
    }
  }
  return next == last;
}

std::chrono::microseconds push_interval(bool built, uint32_t file_count, std::chrono::microseconds build_time) {
  std::chrono::microseconds base = kMinPushInterval;
  if (built) base += kPushCostPerFile * static_cast<int64_t>(file_count);
  std::chrono::microseconds interval = std::max(base, build_time * kBuildTimeFactor);
  return std::clamp(interval, kMinPushInterval, kMaxPushInterval);
}

void run_status_broadcaster(CoreState& core, LoopClock& clock, const SnapshotBuilder& build,
                            const std::function<uint64_t()>& outside_answers,
                            const std::function<bool()>& outside_looking) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // A change present at start is pushed at the first tick.
  auto last_push = clock.now() - kMinPushInterval;
  microseconds interval = kMinPushInterval;
  uint64_t answers_seen = 0;
  StopFlag::Sleeper sleeper(core.stop, kWakeOnChange);
  StopFlag::Sleeper listener(core.stop, kWakeOnListener);
  // What the pages were last sent, and the listener rings then: a page that
  // came since is owed the state even when nothing in it changed.
  std::optional<GuiSnapshot> pushed;
  uint64_t pushed_listened = 0;
  while (!core.stop.load()) {
    // Noted before the looks at the sink and the flag, so a sink installed or
    // a change set after them ends the rest.
    const uint64_t listened = listener.rung();
    const uint64_t rings = sleeper.rung();
    if (!has_state_sink(core)) {
      // Nobody listens: a change is nobody's news and wakes nothing here (the
      // flag stays as it is); the sink's install is a change of its own, so
      // the page that comes gets a snapshot built then, current at once.
      clock.rest_until_changed(listener, listened, clock.now() + kBroadcastLongRest);
    } else if (!core.state_changed.load()) {
      // An answer from outside can come only while a look is under way (or,
      // without a way to know that, at any time).
      const bool awaited = outside_answers && (!outside_looking || outside_looking() ||
                                               outside_answers() != answers_seen);
      clock.rest_until_changed(
          sleeper, rings, awaited ? clock.now() + kBroadcastIdleLook : clock.now() + kBroadcastLongRest);
    }
    if (core.stop.load()) break;
    clock.sleep(kBroadcastTick);
    // Still nobody (or nobody any more): the next turn rests until one comes.
    if (!has_state_sink(core)) continue;
    if (outside_answers) {
      if (const uint64_t n = outside_answers(); n != answers_seen) {
        answers_seen = n;
        mark_state_changed(core);
      }
    }
    if (clock.now() - last_push < interval) {
      // The push is due later: asleep until then (or the stop).
      if (core.state_changed.load()) clock.rest_until(core, last_push + interval);
      continue;
    }
    if (!core.state_changed.exchange(false)) continue;
    // Without a sink the change is consumed: nobody is there to see it.
    if (!has_state_sink(core)) continue;

    // Read before the build: a page that comes during it gets the next one.
    const uint64_t listeners_now = listener.rung();
    const auto t0 = clock.now();
    auto snapshot = build(core);
    bool built = snapshot.has_value();
    uint32_t files = 0;
    if (built) {
      files = snapshot->file_summary.total;
      // A change that leaves what the page shows as it was is no news.
      const bool owed = !pushed || listeners_now != pushed_listened;
      if (owed || !same_for_page(*pushed, *snapshot)) {
        if (push_state(core, *snapshot)) {
          pushed = std::move(*snapshot);
          pushed_listened = listeners_now;
        }
      }
    } else {
      // The change has not reached the page: keep it pending so the next due
      // turn builds again rather than waiting for an unrelated change.
      core.state_changed.store(true);
    }
    const auto t1 = clock.now();
    interval = push_interval(built, files, duration_cast<microseconds>(t1 - t0));
    last_push = t1;
  }
}

void run_status_broadcaster(const std::shared_ptr<CoreState>& core) {
  const CoreServices& services = core_services(*core);
  run_status_broadcaster(*core, real_loop_clock(), [](CoreState& c) { return build_gui_snapshot_until_stop(c); },
                         services.snapshot.offline_kit_answers, services.snapshot.offline_kit_looking);
}

void run_auto_backup(CoreState& core, LoopClock& clock, const BackupFunction& backup) {
  auto next_attempt = clock.now() + kFirstBackupDelay;
  BackupQuietWait quiet;
  while (!core.stop.load()) {
    clock.rest_until(core, next_attempt);
    if (core.stop.load()) break;
    clock.sleep(kBackupTick);
    if (clock.now() < next_attempt) continue;
    // A copy holds the log from being started over: it waits for quiet work,
    // within a bound counted from when it came due, across starts.
    const bool due = backup_due(core.data_dir);
    const bool was_waiting = quiet.waiting();
    if (quiet.should_wait(clock.now(), due && library_at_work(core),
                          due ? backup_due_for(core.data_dir) : std::nullopt)) {
      if (!was_waiting)
        log_activity(core, "info", "db", std::nullopt,
                     bilingual_text("自动备份到期了：等资料库手头的工作停下来再复制（到期满两小时就不再等）",
                                    "The automatic backup is due: it waits for the library's work to pause before "
                                    "it copies (once it has been due two hours it waits no longer)"));
      next_attempt = clock.now() + kBackupWorkLook;
      continue;
    }
    next_attempt = clock.now() + kBackupEvery;
    BackupOutcome outcome = backup ? backup(core.data_dir, false) : backup_library_db(core.data_dir, false, &core.stop);
    if (auto* made = std::get_if<BackupCreated>(&outcome)) {
      const std::string path = made->path.string();
      log_activity(core, "info", "db", std::nullopt,
                   bilingual_text(fill_template("已自动备份数据库：{}", {path}),
                                  fill_template("Database backed up automatically: {}", {path})));
    } else if (auto* failed = std::get_if<BackupFailed>(&outcome)) {
      log_activity(core, "warn", "db", "E_DB_BACKUP",
                   bilingual_text(fill_template("自动备份没成功，下次再试：{}", {failed->text}),
                                  fill_template("Automatic backup failed; will retry next time: {}", {failed->text})));
    }
  }
}

void run_auto_backup(const std::shared_ptr<CoreState>& core) { run_auto_backup(*core, real_loop_clock()); }

}  // namespace qv
