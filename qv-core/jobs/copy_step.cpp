// The copy step: one verified copy of a library file into a storage location,
// its progress on the copy row, and the wait for a removable drive that went away.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/copy_target.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/failure_messages.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_run_beside.h"
#include "qv-core/state/snapshot.h"

namespace qv {

namespace {

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

// A failed step before the copy leaves the row "failed" with the reason, not
// "uploading" until the next start.
// A step ended by the program's stop records nothing: the row is left for the
// next start's repair.
void fail_copy_row(CoreState& core, const std::string& file_id, const std::string& location_id, const ApiError& e) {
  if (is_step_stopped(core, e)) return;
  StoredMessage m = encode_localized(job_failure_message(e));
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return;
  (void)db_execute(lk.db(),
                   "UPDATE file_copy SET status='failed', error=?3, error_key=?4, error_args=?5 WHERE file_id=?1 AND "
                   "location_id=?2",
                   {file_id, location_id, m.text, m.key, m.args});
}

// Thread name of a copy run beside its worker (the kernel keeps 15 bytes).
constexpr const char* kCopyThread = "qv-copy";

// The verified copy of `path` into `target` with its progress on the row,
// written at the first report of 10 % or more, then every 10 points, and
// always at 100 %; none when the original's or the location's drive stopped
// answering meanwhile. The copy runs beside the worker, so a drive that stops
// answering holds the copy's thread, never the worker; a copy given up that
// way (or by the program's stop) writes nothing more, to the row or to the
// location. A copy left at a drive that answers again leaves its partial file
// to the clean-up of partial files; the job's next turn copies afresh.
std::optional<std::expected<std::string, std::string>> copy_beside(const std::shared_ptr<CoreState>& core_ptr,
                                                                   const CopyTarget& target, const std::string& path,
                                                                   const std::string& file_id,
                                                                   const std::string& location_id) {
  auto run = std::make_shared<BesideRun>();
  auto last_written = std::make_shared<uint32_t>(0);  // the copy's thread only
  CopyProgress progress = [run = run.get(), core_ptr, file_id, location_id, last_written](uint32_t p) {
    if (p != 100 && p < *last_written + 10) return;
    *last_written = p;
    const bool written = run->unless_given_up([&] {
      LibraryLock lk(*core_ptr);
      (void)db_execute(lk.db(), "UPDATE file_copy SET progress=?3 WHERE file_id=?1 AND location_id=?2",
                       {file_id, location_id, static_cast<int64_t>(p)});
    });
    if (written) mark_state_changed(*core_ptr);
  };
  const auto save = job_services(*core_ptr).save_copy;
  auto original_hangs = give_up_when_drive_hangs(true);
  auto location_hangs = give_up_when_drive_hangs(true);
  BesideResult<std::expected<std::string, std::string>> r = run_beside<std::expected<std::string, std::string>>(
      kCopyThread, run,
      [core_ptr, save, target, path, progress](BesideRun& self) {
        return save(target, path, progress, CopyOptions{.stop = &core_ptr->stop, .given_up = &self.given_up_flag()});
      },
      [original_hangs, location_hangs, path, folder = target.folder]() mutable {
        return original_hangs(path) || location_hangs(folder);
      },
      BesideStops{&core_ptr->stop, nullptr});
  switch (r.end) {
    case BesideEnd::Done:
      if (r.value) return std::move(*r.value);
      return std::unexpected(std::string("E_IO:复制时程序出错"));
    case BesideEnd::Stopped:
      // The program's close: the row waits again for the next start.
      return std::unexpected(std::string("E_CANCELLED:软件正在关闭"));
    case BesideEnd::DriveHangs:
      return std::nullopt;
    case BesideEnd::NoThread:
      break;
  }
  // No thread to be had: the copy runs here, as it always could.
  return save(target, path, progress, CopyOptions{.stop = &core_ptr->stop});
}

}  // namespace

Answer<StorageLocationProbe> read_storage_location_probe(Db& db, std::string_view location_id) {
  auto row = read_location_kind_target(db, location_id);
  if (!row) return std::unexpected(db_failure(row.error()));
  if (!*row) return std::unexpected(db_failure(db_no_row_error()));
  const auto& [kind, target] = **row;
  if (kind == "removable") {
    return StorageLocationProbe{
        CopyTarget{target, kind},
        setting_get_string(db, std::string(kSettingRemovableIdentityPrefix) + std::string(location_id))};
  }
  auto t = open_copy_target(db, location_id);
  if (!t) return std::unexpected(t.error());
  return StorageLocationProbe{std::move(*t), std::nullopt};
}

bool storage_location_reachable(CoreState& core, const StorageLocationProbe& probe) {
  if (probe.target.kind == "removable")
    return storage_target_ok(probe.target.folder, probe.identity, core_services(core).command.device_identity);
  return copy_target_available(probe.target);
}

Answer<bool> is_storage_location_available(CoreState& core, std::string_view location_id) {
  Answer<StorageLocationProbe> probe = [&]() -> Answer<StorageLocationProbe> {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    return read_storage_location_probe(lk.db(), location_id);
  }();
  if (!probe) return std::unexpected(probe.error());
  return storage_location_reachable(core, *probe);
}

Answer<bool> is_storage_location_available(CoreState& core, Db& db, std::string_view location_id) {
  auto probe = read_storage_location_probe(db, location_id);
  if (!probe) return std::unexpected(probe.error());
  return storage_location_reachable(core, *probe);
}

Answer<void> wait_for_copy_device(CoreState& core, const std::string& job_id, const std::string& file_id,
                                  const std::string& location_id) {
  StoredMessage m = encode_localized(device_gone_message());
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    auto u = db_execute(lk.db(),
                        "UPDATE file_copy SET status='waiting_device', error=?3, error_key=?4, error_args=?5 WHERE "
                        "file_id=?1 AND location_id=?2",
                        {file_id, location_id, m.text, m.key, m.args});
    if (!u) return std::unexpected(db_failure(u.error()));
    if (auto d = mark_job_done(lk.db(), job_id, job_services(core).now()); !d)
      return std::unexpected(db_failure(d.error()));
  }
  mark_state_changed(core);
  return {};
}

Answer<void> run_copy_step(const std::shared_ptr<CoreState>& core_ptr, const ClaimedJob& job) {
  CoreState& core = *core_ptr;
  const JobServices& js = job_services(core);
  const std::string file_id = job.file_id.value_or(""), location_id = job.location_id.value_or("");
  FileAndSourcePath file;
  bool location_gone = false;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    auto removed = is_location_deleted(lk.db(), location_id);
    if (!removed) return std::unexpected(db_failure(removed.error()));
    location_gone = !*removed || **removed;
    if (location_gone) {
      if (auto r = db_execute(lk.db(), "UPDATE job SET status='cancelled', updated_at=?2 WHERE id=?1",
                              {job.id, js.now()});
          !r)
        return std::unexpected(db_failure(r.error()));
      if (auto r = db_execute(lk.db(), "DELETE FROM file_copy WHERE file_id=?1 AND location_id=?2 AND status<>'saved'",
                              {file_id, location_id});
          !r)
        return std::unexpected(db_failure(r.error()));
    } else {
      auto f = read_file_and_source_path(lk.db(), file_id);
      if (!f) return std::unexpected(db_failure(f.error()));
      if (!*f) return std::unexpected(db_failure(db_no_row_error()));
      file = std::move(**f);
      if (auto r = db_execute(lk.db(),
                              "UPDATE file_copy SET status='uploading', progress=0, error=NULL WHERE file_id=?1 AND "
                              "location_id=?2",
                              {file_id, location_id});
          !r)
        return std::unexpected(db_failure(r.error()));
    }
  }
  if (location_gone) {
    log_activity(core, "info", "storage", std::nullopt,
                 bilingual_text("存储位置已移除，这个保存任务已取消", "Storage location removed; this save task was cancelled"));
    mark_state_changed(core);
    return {};
  }

  // The location's row is read under the lock; its drive is tested after the
  // lock is let go, so a slow or hung drive holds up this copy only.
  Answer<CopyTarget> target = [&]() -> Answer<CopyTarget> {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    return open_copy_target(lk.db(), location_id);
  }();
  Answer<bool> available = target ? is_storage_location_available(core, location_id) : Answer<bool>(false);
  if (!available || !target) {
    const ApiError e = !target ? target.error() : available.error();
    fail_copy_row(core, file_id, location_id, e);
    return std::unexpected(e);
  }
  mark_state_changed(core);
  if (!*available) return wait_for_copy_device(core, job.id, file_id, location_id);

  // The original and the location's folder are each looked at within the
  // look's deadline first: a drive that does not answer leaves the copy
  // waiting in the queue instead of holding this worker while it hangs.
  const std::optional<bool> inside =
      look_at_drive<bool>(file.path, [path = file.path, root = file.source_path] { return is_inside_root(path, root); });
  const bool target_answers = look_at_drive<bool>(target->folder, [folder = target->folder] {
                                struct stat st;
                                (void)::stat(folder.c_str(), &st);
                                return true;
                              }).has_value();
  if (!inside || !target_answers) return put_back_for_drive(core, job, file.path, std::nullopt);
  std::optional<std::expected<std::string, std::string>> copied =
      *inside ? copy_beside(core_ptr, *target, file.path, file_id, location_id)
              : std::unexpected(std::string("E_LINK:原文件变成了指向来源文件夹外面的快捷连接，为安全起见不复制"));
  // A drive stopped answering during the copy: it waits in the queue again.
  if (!copied) return put_back_for_drive(core, job, file.path, std::nullopt);
  const std::expected<std::string, std::string>& saved = *copied;

  if (saved) {
    {
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return std::unexpected(step_stopped());
      const int64_t now = js.now();
      if (auto r = db_execute(lk.db(),
                              "UPDATE file_copy SET status='saved', progress=100, dest_path=?3, saved_at=?4 WHERE "
                              "file_id=?1 AND location_id=?2",
                              {file_id, location_id, *saved, now});
          !r)
        return std::unexpected(db_failure(r.error()));
      if (auto d = mark_job_done(lk.db(), job.id, now); !d) return std::unexpected(db_failure(d.error()));
    }
    log_activity(core, "info", "storage", std::nullopt,
                 bilingual_text(fill_template("已保存副本：{}", {*saved}), fill_template("Copy saved: {}", {*saved})));
    return {};
  }

  const std::string& failure = saved.error();
  if (failure.starts_with("E_CANCELLED:") && core.stop.load()) {
    // Stopped between blocks by the program's close, its partial file removed:
    // the row waits again, and the failure handling puts the job back in the
    // queue, so the next start copies the file from its beginning.
    {
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return std::unexpected(step_stopped());
      if (auto r = db_execute(lk.db(),
                              "UPDATE file_copy SET status='queued', progress=0, error=NULL, error_key=NULL, "
                              "error_args=NULL WHERE file_id=?1 AND location_id=?2",
                              {file_id, location_id});
          !r)
        return std::unexpected(db_failure(r.error()));
    }
    return std::unexpected(program_stopping_error());
  }
  Answer<bool> still = is_storage_location_available(core, location_id);
  if (!still) {
    fail_copy_row(core, file_id, location_id, still.error());
    return std::unexpected(still.error());
  }
  if (!*still) return wait_for_copy_device(core, job.id, file_id, location_id);
  const size_t colon = failure.find(':');
  const std::string code = colon == std::string::npos ? "E_IO" : failure.substr(0, colon);
  const std::string message = colon == std::string::npos ? failure : failure.substr(colon + 1);
  const LocalizedText msg = copy_failure_message(message);
  const StoredMessage m = encode_localized(msg);
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    const int64_t now = js.now();
    if (auto r = db_execute(lk.db(),
                            "UPDATE file_copy SET status='failed', error=?3, error_key=?4, error_args=?5 WHERE "
                            "file_id=?1 AND location_id=?2",
                            {file_id, location_id, m.text, m.key, m.args});
        !r)
      return std::unexpected(db_failure(r.error()));
    if (auto r = db_execute(lk.db(),
                            "UPDATE job SET status='failed', error=?2, error_key=?4, error_args=?5, updated_at=?3 "
                            "WHERE id=?1",
                            {job.id, m.text, now, m.key, m.args});
        !r)
      return std::unexpected(db_failure(r.error()));
  }
  log_activity(core, "error", "storage", code,
               bilingual_text(fill_template("保存失败：{}：{}", {file.path, message}),
                              fill_template("Save failed: {}: {}", {file.path, localized_text_en(msg)})));
  return {};
}

}  // namespace qv
