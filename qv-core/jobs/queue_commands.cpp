// The queue commands. Those writing several statements run them in one
// immediate transaction that a failure rolls back, so a task is never half
// queued; the rest run single statements under the caller's lock.
#include "qv-core/jobs/queue_commands.h"

#include <map>

#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-base/clock.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/queue.h"

namespace qv {

namespace {

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

// Runs `body` between BEGIN and COMMIT; rolls back when it fails or the commit does.
template <class T, class F>
Answer<T> in_transaction(Db& db, std::string_view begin, F&& body) {
  // A begin that fails returns at once with no rollback, since no transaction was opened. Both
  // callers of this helper pass BEGIN IMMEDIATE, which takes the write lock before the body reads
  // anything, so what the body reads cannot be changed by another connection before it writes.
  if (auto b = db_execute(db, begin); !b) return std::unexpected(db_failure(b.error()));
  Answer<T> r = body();
  // An error answer from the body is the signal to roll back; the same error then goes to the
  // caller unchanged. A body therefore reports a refusal, such as an unknown task, just as it
  // reports a failed statement.
  if (!r) {
    db_rollback_quietly(db);
    return r;
  }
  if (auto c = db_commit(db); !c) return std::unexpected(db_failure(c.error()));
  return r;
}


}  // namespace

// The setting is stored first, then the flag, then the waiting jobs are changed, all under one
// hold of the library lock. The answer counts only jobs moved between held and queued, not the
// files that enqueue_ai_work adds afterwards.
Answer<uint64_t> set_ai_enabled(CoreState& core, bool on) {
  int64_t changed = 0;
  {
    LibraryLock lk(core);
    if (auto r = setting_put_bool(lk.db(), kSettingAiOn, on); !r) return std::unexpected(db_failure(r.error()));
    core.ai_on.store(on);
    const int64_t now = job_services(core).now();
    // Switching on releases every held job of the workspace and makes it due at once; switching
    // off holds only queued OCR and embedding jobs, so scans, parses and copies go on. Running
    // jobs match neither statement and keep their status.
    auto n = db_execute(lk.db(),
                        on ? "UPDATE job SET status='queued', next_at=0, updated_at=?2 WHERE workspace_id=?1 AND "
                             "status='held'"
                           : "UPDATE job SET status='held', updated_at=?2 WHERE workspace_id=?1 AND status='queued' "
                             "AND kind IN ('ocr','embed')",
                        {kWorkspaceId, now});
    if (!n) return std::unexpected(db_failure(n.error()));
    changed = *n;
  }
  if (on) {
    // Called after the block above has released the library lock, because enqueue_ai_work takes
    // that lock itself. It also reads core.ai_on, so the flag must already be set or it would
    // return 0 and queue nothing.
    if (auto r = enqueue_ai_work(core); !r) return std::unexpected(r.error());
  }
  mark_state_changed(core);
  return static_cast<uint64_t>(changed);
}

Answer<uint64_t> enqueue_ai_work(CoreState& core) {
  const JobServices& js = job_services(core);
  if (!js.engine_installed(core) || !core.ai_on.load()) return 0;
  LibraryLock lk(core);
  auto id = [](DbRow& r) { return r.text(0); };
  // A file with a cancelled OCR job is passed over, so a cancelled task is not quietly queued
  // again by the next call; resume_task is what turns such a job back.
  auto ocr = db_query_list(lk.db(),
                           "SELECT f.id FROM file f WHERE f.workspace_id=?1 AND f.deleted_at IS NULL AND "
                           "f.state='needs_ocr'\n"
                           "AND NOT EXISTS(SELECT 1 FROM job j WHERE j.file_id=f.id AND j.kind='ocr' AND "
                           "j.status='cancelled')",
                           {kWorkspaceId}, id);
  if (!ocr) return std::unexpected(db_failure(ocr.error()));
  // Picks files with no vector of either listed model. The last condition passes over a file that
  // has no vectors at all although an embedding finished since its last indexing, which would
  // otherwise be queued again on every call. With indexed_at 1000 and a job done at 1500 the file
  // is skipped; indexed again at 2000, it is picked. A file holding only vectors of another model
  // is picked despite its finished job.
  auto embed = db_query_list(
      lk.db(),
      "SELECT f.id FROM file f WHERE f.workspace_id=?1 AND f.deleted_at IS NULL AND f.state IN ('keyword','semantic')\n"
      "AND NOT EXISTS(SELECT 1 FROM vec_chunk v WHERE v.workspace_id=f.workspace_id AND v.file_id=f.id AND "
      "v.model IN (?2,?3))\n"
      "AND NOT EXISTS(SELECT 1 FROM job j WHERE j.file_id=f.id AND j.kind='embed' AND j.status='cancelled')\n"
      "AND NOT (NOT EXISTS(SELECT 1 FROM vec_chunk w WHERE w.workspace_id=f.workspace_id AND w.file_id=f.id)\n"
      "AND EXISTS(SELECT 1 FROM job d WHERE d.file_id=f.id AND d.kind='embed' AND d.status='done'\n"
      "AND d.updated_at >= COALESCE(f.indexed_at, f.updated_at)))",
      {kWorkspaceId, kVectorRowModel, kVectorRowModelBare}, id);
  if (!embed) return std::unexpected(db_failure(embed.error()));
  const int64_t now = js.now();
  // No transaction is open around these loops, so files queued before a failure stay queued.
  // Calling again is harmless for them, since enqueue_follow_up_job skips a file that has such a
  // job queued or running.
  for (const auto& f : *ocr)
    if (auto r = enqueue_follow_up_job(lk.db(), kJobOcr, f, now); !r) return std::unexpected(db_failure(r.error()));
  for (const auto& f : *embed)
    if (auto r = enqueue_follow_up_job(lk.db(), kJobEmbed, f, now); !r)
      return std::unexpected(db_failure(r.error()));
  // Counts the files the two queries found, including those for which the follow-up call had
  // nothing to add because a job was already waiting or running.
  const uint64_t n = ocr->size() + embed->size();
  if (n > 0) mark_state_changed(core);
  return n;
}

DbResult<std::string> start_keyword_rebuild(Db& db) {
  auto running = find_active_reindex_batch(db);
  if (!running) return std::unexpected(running.error());
  // An active rebuild is shared: its task id is returned and nothing is written, so asking twice
  // yields the same task.
  if (*running) return **running;
  // This opens a transaction of its own, and BEGIN cannot be nested, so the connection must not be
  // inside one when this is called. The caller's lock keeps the check above and the inserts below
  // together.
  if (auto b = db_execute(db, "BEGIN DEFERRED"); !b) return std::unexpected(b.error());
  const int64_t now = now_ms();
  auto batch = insert_batch(db, kJobReindex, std::nullopt, new_keyed_text("msg.reindex.task", "重建关键词索引"), now);
  // A failed batch insert is carried over as the job's error, so the one check below rolls back
  // and reports either failure.
  DbResult<void> job = batch ? insert_job(db, *batch, kJobReindex, std::nullopt, std::nullopt, std::nullopt, now)
                             : DbResult<void>(std::unexpected(batch.error()));
  if (!job) {
    db_rollback_quietly(db);
    return std::unexpected(job.error());
  }
  if (auto c = db_commit(db); !c) return std::unexpected(c.error());
  return *batch;
}

Answer<TaskCancelResult> cancel_task(CoreState& core, const std::string& task_id) {
  const int64_t now = job_services(core).now();
  // Declared outside the block so that the state change is announced after the library lock has
  // been let go, and only when the transaction succeeded.
  Answer<TaskCancelResult> r;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    r = in_transaction<TaskCancelResult>(db, "BEGIN IMMEDIATE", [&]() -> Answer<TaskCancelResult> {
      auto exists = batch_exists(db, task_id);
      if (!exists) return std::unexpected(db_failure(exists.error()));
      if (!*exists) return std::unexpected(api_error("E_NOT_FOUND", "err.worker.taskNotFound", "没有找到这个任务"));
      // Only queued and held jobs are cancelled; a running one is left alone. The progress is
      // therefore read after this step and in the same transaction, so the running count describes
      // the task as the cancel left it.
      auto cancelled = cancel_batch_jobs(db, task_id, now);
      if (!cancelled) return std::unexpected(db_failure(cancelled.error()));
      auto counts = count_batch_progress(db, task_id);
      if (!counts) return std::unexpected(db_failure(counts.error()));
      TaskCancelResult out;
      out.cancelled = *cancelled;
      out.running = static_cast<uint64_t>(counts->running);
      out.kept = static_cast<uint64_t>(counts->finished);
      return out;
    });
  }
  if (r) mark_state_changed(core);
  return r;
}

Answer<uint64_t> resume_task(CoreState& core, const std::string& task_id) {
  const int64_t now = job_services(core).now();
  const bool ai_on = core.ai_on.load();
  Answer<uint64_t> r;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    // The task's existence is not checked here: an unknown id, or a task with nothing cancelled,
    // matches no rows and answers 0.
    r = in_transaction<uint64_t>(db, "BEGIN IMMEDIATE", [&]() -> Answer<uint64_t> {
      struct Row {
        std::string id, kind;
        std::optional<std::string> file, location;
      };
      auto rows = db_query_list(db,
                                "SELECT id, kind, file_id, location_id FROM job WHERE workspace_id=?1 AND batch=?2 AND "
                                "status='cancelled'",
                                {kWorkspaceId, task_id},
                                [](DbRow& x) { return Row{x.text(0), x.text(1), x.opt_text(2), x.opt_text(3)}; });
      if (!rows) return std::unexpected(db_failure(rows.error()));
      for (const auto& j : *rows) {
        // With AI off, a resumed OCR or embedding job goes back to held rather than queued, and
        // set_ai_enabled releases it when AI is switched on. Other kinds are queued either way.
        const bool hold = !ai_on && (j.kind == kJobOcr || j.kind == kJobEmbed);
        // Clearing attempts gives the job its full run of retries again, and next_at 0 makes it
        // due without waiting out an earlier delay.
        auto u = db_execute(db,
                            "UPDATE job SET status=?3, next_at=0, attempts=0, error=NULL, updated_at=?2 WHERE id=?1",
                            {j.id, now, hold ? "held" : "queued"});
        if (!u) return std::unexpected(db_failure(u.error()));
        if (j.kind == kJobCopy && j.file && j.location) {
          // The job's copy row has to follow it back to queued. The status condition leaves alone
          // a row that is no longer cancelled, for example one that enqueue_copies has queued
          // again meanwhile; the file update below is guarded in the same way.
          auto c = db_execute(db,
                              "UPDATE file_copy SET status='queued', progress=0, error=NULL WHERE workspace_id=?1 AND "
                              "file_id=?2 AND location_id=?3 AND status='cancelled'",
                              {kWorkspaceId, *j.file, *j.location});
          if (!c) return std::unexpected(db_failure(c.error()));
        } else if (j.kind == kJobParse && j.file) {
          auto f = db_execute(db, "UPDATE file SET state='queued', updated_at=?2 WHERE id=?1 AND state='cancelled'",
                              {*j.file, now});
          if (!f) return std::unexpected(db_failure(f.error()));
        }
      }
      return static_cast<uint64_t>(rows->size());
    });
  }
  if (r) mark_state_changed(core);
  return r;
}

Answer<uint64_t> enqueue_copies(CoreState& core, const std::vector<std::string>& file_ids,
                                const std::vector<std::string>& location_ids) {
  const int64_t now = job_services(core).now();
  const std::string f = std::to_string(file_ids.size()), l = std::to_string(location_ids.size());
  // The title counts files and locations, while the answer counts pairs: 3 files to 2 locations
  // are titled with 3 and 2 but give 6 jobs. Exactly one location takes the shorter text, whose
  // arguments carry only the file count.
  const LocalizedText title =
      location_ids.size() == 1
          ? new_keyed_text("msg.batch.copyOne", fill_template("保存 {} 个文件到 1 个位置", {f}),
                           Json::object({{"count", Json(f)}}))
          : new_keyed_text("msg.batch.copyMany", fill_template("保存 {} 个文件到 {} 个位置", {f, l}),
                           Json::object({{"count", Json(f)}, {"locs", Json(l)}}));
  LibraryLock lk(core);
  Db& db = lk.db();
  return in_transaction<uint64_t>(db, "BEGIN IMMEDIATE", [&]() -> Answer<uint64_t> {
    auto b = insert_batch(db, kJobCopy, std::nullopt, title, now);
    if (!b) return std::unexpected(db_failure(b.error()));
    uint64_t n = 0;
    for (const auto& file : file_ids)
      for (const auto& loc : location_ids) {
        // There is one row per workspace, file and location. A pair that already has one keeps its
        // id, and the new id is discarded; whatever its status was, it starts again as queued with
        // no progress and no error.
        auto u = db_execute(db,
                            "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status,progress) "
                            "VALUES(?1,?2,?3,?4,'queued',0)\n"
                            "ON CONFLICT(workspace_id,file_id,location_id) DO UPDATE SET status='queued', progress=0, "
                            "error=NULL",
                            {new_id(), kWorkspaceId, file, loc});
        if (!u) return std::unexpected(db_failure(u.error()));
        if (auto j = insert_job(db, *b, kJobCopy, file, std::nullopt, loc, now); !j)
          return std::unexpected(db_failure(j.error()));
        ++n;
      }
    return n;
  });
}

Answer<uint64_t> requeue_copies(CoreState& core, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Grouping is needed because enqueue_copies queues every file to every location it is given.
  // Passing the pairs (A, X) and (B, Y) in one call would also copy A to Y and B to X.
  std::map<std::string, std::vector<std::string>> by_location;
  for (const auto& [file, loc] : pairs) by_location[loc].push_back(file);
  uint64_t total = 0;
  for (const auto& [loc, files] : by_location) {
    // Each call takes the library lock and commits its own batch, so a failure at one location
    // ends the loop but leaves the batches of earlier locations queued.
    auto n = enqueue_copies(core, files, {loc});
    if (!n) return n;
    total += *n;
  }
  return total;
}

Answer<uint64_t> retry_failed_copies(CoreState& core) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    // The lock covers only the reading of the pairs. It must be released before requeue_copies,
    // which takes it again for each location.
    LibraryLock lk(core);
    auto rows = db_query_list(lk.db(),
                              "SELECT file_id, location_id FROM file_copy WHERE workspace_id=?1 AND status IN "
                              "('failed','waiting_device')",
                              {kWorkspaceId}, [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
    if (!rows) return std::unexpected(db_failure(rows.error()));
    pairs = std::move(*rows);
  }
  if (auto r = requeue_copies(core, pairs); !r) return r;
  return static_cast<uint64_t>(pairs.size());
}

DbResult<bool> enqueue_engine_install(Db& db) {
  // The check and the inserts belong together only because the caller holds the connection lock
  // throughout. No transaction is opened here, so a caller that needs the batch and its job
  // written as one must open it.
  auto n = count_active_engine_installs(db);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return false;
  const int64_t now = now_ms();
  auto b = insert_batch(db, kJobEngineInstall, std::nullopt, batch_title_for_kind(kJobEngineInstall), now);
  if (!b) return std::unexpected(b.error());
  if (auto j = insert_job(db, *b, kJobEngineInstall, std::nullopt, std::nullopt, std::nullopt, now); !j)
    return std::unexpected(j.error());
  return true;
}

DbResult<void> enqueue_scan(Db& db, std::string_view source_id, const LocalizedText& title) {
  auto n = count_active_scans_of_source(db, source_id);
  if (!n) return std::unexpected(n.error());
  // An active scan of the source counts as success: nothing is inserted, the given title goes
  // unused, and the caller is not told which case occurred.
  if (*n > 0) return {};
  const int64_t now = now_ms();
  auto b = insert_batch(db, kJobScan, source_id, title, now);
  if (!b) return std::unexpected(b.error());
  return insert_job(db, *b, kJobScan, std::nullopt, source_id, std::nullopt, now);
}

// Only raises the stop flag registered for the source and returns without waiting for the walk to
// end; a source with no entry is ignored. The map is guarded by scans_mu, and the library lock is
// not taken here.
void stop_running_scan(CoreState& core, std::string_view source_id) {
  JobsState& jobs = core.jobs.get();
  std::lock_guard lk(jobs.scans_mu);
  if (auto it = jobs.scan_stops.find(std::string(source_id)); it != jobs.scan_stops.end()) it->second->store(true);
}

}  // namespace qv
