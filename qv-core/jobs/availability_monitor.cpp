// The availability monitor: every 5 s it notices source folders that went
// away or came back and copies whose removable drive returned. It alone moves
// a source from offline back to ok, with the notice and the rescan of a
// returned drive. Folders and drives are tested with no library lock held, so
// a slow or hung mount never stalls the commands and workers waiting for the
// library; the writes then take the lock and change only rows still as read.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "qv-core/core/log.h"
#include "qv-parser/reader_process.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/copy_target.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/jobs/scan_root.h"
#include "qv-core/core/drive_answers.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/state/threads.h"

namespace qv {

namespace {

// A pass every this many stop-flag turns (250 ms each): about every 5 s.
constexpr uint32_t kTicksPerPass = 20;

struct WatchedSource {
  std::string id, label, path, status;
  std::optional<SourceDrive> drive;  // as its last scan found it
};

// Whether each source's folder is there, the folders on one drive looked at
// in one hand-off to its look thread. A folder on a drive that does not answer
// within the look's deadline is as absent as one whose drive was pulled, and
// so is the bare folder a drive was mounted on (scan_root.h): its source
// shows offline, its rows stay.
// `run` runs the looks, by drive: each drive's in one hand-off.
std::vector<bool> folders_present(const std::vector<WatchedSource>& sources,
                                  const std::function<void(DriveAnswers::LooksByDrive)>& run) {
  std::map<std::string, std::vector<size_t>> by_drive;
  for (size_t i = 0; i < sources.size(); ++i) by_drive[mount_point_of(sources[i].path)].push_back(i);
  struct Seen {
    std::mutex mu;
    std::vector<bool> present;
    bool closed = false;  // the caller went on: a late look writes nothing
  };
  auto seen = std::make_shared<Seen>();
  seen->present.assign(sources.size(), false);
  DriveAnswers::LooksByDrive looks;
  for (const auto& [drive, indexes] : by_drive)
    for (size_t i : indexes)
      looks[drive].push_back([seen, i, path = sources[i].path, last = sources[i].drive] {
        const bool there = source_folder_there(last, folder_now(path));
        std::lock_guard lk(seen->mu);
        if (!seen->closed) seen->present[i] = there;
      });
  run(std::move(looks));
  std::lock_guard lk(seen->mu);
  seen->closed = true;
  return seen->present;
}

// Copies the last start left queued without a job of their own (the start-up
// repair puts "uploading" rows back to "queued") are given one, after the
// partial files a crash left in the locations are removed.
void requeue_orphan_copies(CoreState& core) {
  (void)remove_crash_left_partials(core);
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    // Like every wait of this monitor: given up at the stop, as the holder
    // may be a long write (a scan's comparison) that rolls back only then.
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return;
    auto rows = db_query_list(lk.db(),
                              "SELECT c.file_id, c.location_id FROM file_copy c WHERE c.workspace_id=?1 AND "
                              "c.status='queued' AND NOT EXISTS(SELECT 1 FROM job j WHERE j.kind='copy' AND "
                              "j.file_id=c.file_id AND j.location_id=c.location_id AND j.status IN ('queued','running'))",
                              {kWorkspaceId}, [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
    if (!rows) return;
    pairs = std::move(*rows);
  }
  if (!pairs.empty()) (void)requeue_copies(core, pairs);
}

// What the availability test of a waiting copy's location needs, read under
// the library lock so that the test itself can run without it.
struct LocationProbe {
  bool removable = false;
  std::string target;
  std::optional<std::string> identity;  // recorded when a removable location was added
  std::optional<CopyTarget> copy_target;
  std::function<std::optional<std::string>(const std::string&)> device_identity;
};

// Nothing when the location cannot be read or opened for copies.
std::optional<LocationProbe> read_location_probe(CoreState& core, Db& db, const std::string& location_id) {
  auto row = db_query_row(db, "SELECT kind, target FROM storage_location WHERE id=?1", {location_id},
                          [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
  if (!row || !*row) return std::nullopt;
  LocationProbe p;
  p.removable = (*row)->first == "removable";
  p.target = (*row)->second;
  if (p.removable) {
    p.identity = setting_get_string(db, std::string(kSettingRemovableIdentityPrefix) + location_id);
    p.device_identity = core_services(core).command.device_identity;
    return p;
  }
  auto t = open_copy_target(db, location_id);
  if (!t) return std::nullopt;
  p.copy_target = std::move(*t);
  return p;
}

// The same verdict as the copy step's test of the location, from the probe alone.
bool location_available(const LocationProbe& p) {
  if (p.removable) return storage_target_ok(p.target, p.identity, p.device_identity);
  if (!p.copy_target) return false;
  return copy_target_available(*p.copy_target);
}

}  // namespace

void run_availability_pass(CoreState& core, bool answer_questions) {
  // Readers let go while their drive held them end once it answers or goes;
  // reaped here, an idle library does not keep them until its next read.
  if (parser::DocumentReaders* readers = parser::process_document_readers()) (void)readers->reap_let_go();
  std::vector<WatchedSource> sources;
  std::vector<std::pair<std::string, std::string>> waiting;
  std::map<std::string, std::optional<LocationProbe>> probes;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return;
    auto rows = db_query_list(lk.db(), "SELECT id,label,path,status FROM source WHERE workspace_id=?1 AND deleted_at IS NULL",
                              {kWorkspaceId},
                              [](DbRow& r) { return WatchedSource{r.text(0), r.text(1), r.text(2), r.text(3)}; });
    if (rows) sources = std::move(*rows);
    for (WatchedSource& s : sources) s.drive = read_source_drive(lk.db(), s.id);
    auto w = db_query_list(lk.db(),
                           "SELECT file_id, location_id FROM file_copy WHERE workspace_id=?1 AND "
                           "status='waiting_device'",
                           {kWorkspaceId}, [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
    if (w) waiting = std::move(*w);
    for (const auto& [file, loc] : waiting)
      if (!probes.contains(loc)) probes.emplace(loc, read_location_probe(core, lk.db(), loc));
  }

  // The disk checks, with no lock held: a hung drive stalls only this thread.
  std::vector<std::pair<const WatchedSource*, bool>> tested;
  {
    const std::vector<bool> present =
        folders_present(sources, [&](DriveAnswers::LooksByDrive looks) {
          if (answer_questions) {
            answer_drive_questions(core, std::move(looks));
            return;
          }
          for (auto& [drive, at_drive] : looks)
            (void)run_drive_looks(drive, std::move(at_drive), drive_own_deadline(drive), &core.stop);
        });
    for (size_t i = 0; i < sources.size(); ++i) tested.emplace_back(&sources[i], present[i]);
  }
  std::map<std::string, bool> available;
  for (const auto& [loc, probe] : probes) available[loc] = probe && location_available(*probe);
  std::vector<std::pair<std::string, std::string>> ready;
  for (auto& [file, loc] : waiting)
    if (available[loc]) ready.emplace_back(std::move(file), std::move(loc));

  // The writes, each only when the row is still in the state the pass read.
  bool changed = false;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return;
    for (const auto& [s, present] : tested) {
      const Json label_arg = Json::object({{"label", Json(s->label)}});
      if (s->status == "offline" && present) {
        auto n = db_execute(lk.db(), "UPDATE source SET status='ok' WHERE id=?1 AND status='offline' AND deleted_at IS NULL",
                            {s->id});
        if (n && *n == 0) continue;  // changed since it was read; a failed write still tells
        (void)enqueue_scan(lk.db(), s->id,
                           new_keyed_text("msg.batch.replugged", "「" + s->label + "」插回来了，重新扫描", label_arg));
        push_notice(core, "info",
                    new_keyed_text("msg.source.connected", "「" + s->label + "」已连接，正在检查有没有新文件", label_arg));
        changed = true;
      } else if (s->status != "offline" && !present) {
        auto n = db_execute(lk.db(),
                            "UPDATE source SET status='offline' WHERE id=?1 AND status<>'offline' AND deleted_at IS NULL",
                            {s->id});
        if (n && *n == 0) continue;  // changed since it was read; a failed write still tells
        push_notice(core, "warn",
                    new_keyed_text("msg.source.disconnected",
                                   "「" + s->label + "」连不上了：里面的文件暂时打不开，索引还在，插回来会自动更新",
                                   label_arg));
        changed = true;
      }
    }
  }
  if (!ready.empty()) {
    (void)requeue_copies(core, ready);
    const std::string n = std::to_string(ready.size());
    push_notice(core, "info",
                new_keyed_text("msg.storage.resume", "U 盘插回来了，接着保存剩下的 " + n + " 个文件",
                               Json::object({{"count", Json(n)}})));
    log_activity(core, "info", "storage", std::nullopt,
                 bilingual_text("存储位置恢复，自动续存 " + n + " 个副本",
                                "Storage location is back; continuing to save " +
                                    count_phrase(static_cast<uint64_t>(ready.size()), "copy", "copies") +
                                    " automatically"));
    mark_state_changed(core);
  } else if (changed) {
    mark_state_changed(core);
  }
}

void answer_drive_questions(CoreState& core, DriveAnswers::LooksByDrive along) {
  // A removed source's or location's questions go first: its drive is looked
  // at no more. Without the library's list (a failed read) nothing is forgotten.
  std::optional<std::set<std::string>> subjects;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return;
    auto paths = db_query_list(lk.db(), "SELECT path FROM source WHERE workspace_id=?1 AND deleted_at IS NULL",
                               {kWorkspaceId}, [](DbRow& r) { return r.text(0); });
    auto targets = list_storage_targets(lk.db());
    if (paths && targets) {
      subjects.emplace(paths->begin(), paths->end());
      subjects->insert(targets->begin(), targets->end());
    }
  }
  if (subjects) core.drive_answers.forget_all_but(*subjects);
  if (core.drive_answers.refresh(std::move(along), &core.stop)) mark_state_changed(core);
}

namespace {

// Finds the default folders under Documents until it answers; where it did
// not is told once.
struct DefaultFolders {
  bool settled = false, told = false;
  void settle(CoreState& core) {
    if (settled) return;
    auto where = settle_default_folders(core);
    settled = !where;
    if (where && !told) {
      told = true;
      tell_default_folders_not_found(core, *where);
    }
  }
};

}  // namespace

void monitor_source_availability(std::shared_ptr<CoreState> core) {
  requeue_orphan_copies(*core);
  answer_drive_questions(*core);
  DefaultFolders defaults;
  defaults.settle(*core);
  // A pass 20 turns of 250 ms after the start and after each pass, slept
  // through on the stop flag, which a stop ends at once; a snapshot's new
  // question about a drive rings it awake to answer in between.
  constexpr auto kPassEvery = kStopPollInterval * kTicksPerPass;
  auto next_pass = std::chrono::steady_clock::now() + kPassEvery;
  StopFlag::Sleeper sleeper(core->stop, kWakeOnDriveQuestion);
  for (;;) {
    const uint64_t rings = sleeper.rung();
    if (core->drive_answers.wanted()) answer_drive_questions(*core);
    if (sleeper.sleep_until_rung(rings, next_pass)) break;
    if (std::chrono::steady_clock::now() < next_pass) continue;
    try {
      defaults.settle(*core);
      // The snapshot's questions about drives are answered in the pass's own
      // hand-offs to the drives' look threads: one a drive a pass.
      run_availability_pass(*core, true);
      // Partial copies left on a drive that did not answer go once it does.
      (void)remove_owed_partials(*core);
    } catch (...) {
      // A pass that fails is tried afresh 5 s later; the thread stays.
    }
    next_pass = std::chrono::steady_clock::now() + kPassEvery;
  }
}

}  // namespace qv
