// File-system calls here are direct: it touches only the data folder (the library's own files).
// Saved mail copies as tasks: rows, copies in progress, requests, retries,
// cancels, settling and the recovery of the core open.
#include "qv-core/mail/mail_b_copy.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_b_copy_job.h"
#include "qv-core/mail/mail_b_copy_stage.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Moves rows of mail_b_copy through their states and makes sure that one copy has at most one job
// in this process. A request claims the copy's key, writes "queued", clears old staging files
// where needed and then hands the claim to a thread that does the copying. Checks on the target
// drive run with the library lock released, so several updates repeat the expected status in their
// WHERE clause and leave a row alone if it has moved on. When a job cannot start,
// settle_unfinished_copy writes the final state, and recover_interrupted_copies fails rows that no
// job is running.
constexpr std::string_view W = kWorkspaceId;
constexpr std::string_view U = kLocalUserId;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// The process-wide set of copies in progress. Its mutex is taken after the
// library connection lock when both are held, and never held across other work.
struct ActiveCopies {
  std::mutex mu;
  std::set<std::string> keys;
};
// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
ActiveCopies& active_copies() {
  static ActiveCopies a;
  return a;
}

// The NUL bytes keep neighbouring fields apart: without them "a" + "bc" and "ab" + "c" would be
// the same key. The data folder is part of the key, so equal copy ids in two libraries do not
// block each other.
std::string key_text(const MailCopyKey& k) {
  std::string s = k.data_dir.string();
  s.push_back('\0');
  s += k.workspace_id;
  s.push_back('\0');
  s += k.copy_id;
  return s;
}

Json id_answer(std::string_view id) { return Json::object({{"id", Json(std::string(id))}}); }

// Status back to "queued" with progress 0 and no error; manifest and
// destination stay, so the job can reuse parts that still verify.
DbResult<int64_t> requeue(Db& db, std::string_view copy_id) {
  // A historical row is not matched, which shows as 0 changed rows and not as an error.
  return db_execute(db,
                    "UPDATE mail_b_copy SET status='queued',progress=0,error=NULL,updated_at=?1 WHERE "
                    "workspace_id=?2 AND id=?3 AND status<>'historical'",
                    {now_ms(), W, copy_id});
}

uint32_t verified_share(uint32_t verified, size_t parts) {
  // An empty manifest would divide by zero; with 1 in its place the share is 0.
  const size_t d = parts == 0 ? 1 : parts;
  // Whole percent, rounded down: 2 of 3 parts give 200 / 3 = 66.
  return static_cast<uint32_t>(std::min<size_t>(100, verified * 100 / d));
}

}  // namespace

// ---- copies in progress ----

MailCopyKey mail_copy_key(const fs::path& data_dir, std::string_view copy_id) {
  std::error_code ec;
  // Makes a relative data folder and its absolute form give the same key. If the path cannot be
  // resolved, the one given is used as it stands.
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec) abs = data_dir;
  return MailCopyKey{abs, std::string(W), std::string(copy_id)};
}

// The answer can be out of date as soon as the mutex is let go. Code that needs the copy for
// itself uses claim_active_copy.
bool is_copy_active(const MailCopyKey& key) {
  ActiveCopies& a = active_copies();
  std::lock_guard g(a.mu);
  return a.keys.contains(key_text(key));
}

void release_active_copy(const MailCopyKey& key) {
  ActiveCopies& a = active_copies();
  std::lock_guard g(a.mu);
  a.keys.erase(key_text(key));
}

ActiveCopyClaim::~ActiveCopyClaim() {
  // Frees the key on early returns, for example when requeue fails, so that a later request can
  // claim the copy again.
  if (held_) release_active_copy(key_);
}

std::optional<ActiveCopyClaim> claim_active_copy(const MailCopyKey& key) {
  ActiveCopies& a = active_copies();
  std::lock_guard g(a.mu);
  // Test and insert are one step under the mutex, so of two requests arriving together only one
  // gets the claim.
  if (!a.keys.insert(key_text(key)).second) return std::nullopt;
  return ActiveCopyClaim(key);
}

// ---- readers ----

Answer<CopyRow> load_copy(Db& db, std::string_view copy_id) {
  auto r = read_mail_copy(db, copy_id);
  if (!r) return std::unexpected(db_fail(r.error()));
  if (!*r)
    return std::unexpected(api_error("E_NOT_FOUND", "err.mailcopy.savedCopyTaskMissing", "找不到邮件收藏任务。"));
  return CopyRow{(*r)->source_id, (*r)->location_id, (*r)->status, (*r)->manifest};
}

Answer<CopyWithLocation> load_copy_with_location(CoreState& core, std::string_view copy_id) {
  DbResult<std::optional<MailCopyWithLocation>> r = std::nullopt;
  {
    LibraryLock lk(core);
    // The lock covers the read alone; errors are turned into answers after it is released.
    r = read_mail_copy_with_location(lk.db(), copy_id);
  }
  if (!r) return std::unexpected(db_fail(r.error()));
  if (!*r)
    return std::unexpected(api_error("E_NOT_FOUND", "err.mailcopy.saveCopyTaskOrLocationMissing",
                                     "找不到邮件收藏任务或收藏位置。"));
  MailCopyWithLocation& row = **r;
  // An unreadable manifest becomes an empty one, so no part counts as verified.
  return CopyWithLocation{row.status, parse_copy_manifest(row.manifest).value_or(Manifest{}), row.location_kind,
                          row.location_target, row.location_status};
}

std::optional<Manifest> parse_copy_manifest(std::string_view text) {
  auto m = manifest_from_json(text);
  // Any version but 1 is handled like unreadable text. Callers then go on with an empty manifest
  // or, for a complete copy in start_saved_copy, make the copy again.
  if (!m || m->version != 1) return std::nullopt;
  return std::move(*m);
}

// ---- row operations ----

Answer<bool> read_copy_cancelled(CoreState& core, std::string_view copy_id) {
  LibraryLock lk(core);
  auto s = read_mail_copy_status(lk.db(), copy_id);
  if (!s) return std::unexpected(db_fail(s.error()));
  // A missing row reads as not cancelled; only a failed query is an error.
  return *s && **s == "cancelled";
}

Answer<std::optional<CopyJobOutcome>> check_copy_interrupt(CoreState& core, std::string_view copy_id) {
  // The stop flag is tested before the database is touched, so a stop wins over a cancel that is
  // pending at the same time.
  if (core.stop.load()) return CopyJobOutcome::Interrupted;
  auto c = read_copy_cancelled(core, copy_id);
  if (!c) return std::unexpected(c.error());
  if (*c) return CopyJobOutcome::Cancelled;
  return std::nullopt;
}

Answer<int64_t> write_copy_row(CoreState& core, std::string_view sql, std::initializer_list<DbValue> params) {
  DbResult<int64_t> u = 0;
  {
    LibraryLock lk(core);
    u = db_execute(lk.db(), sql, params);
  }
  if (!u) return std::unexpected(db_fail(u.error()));
  // Watchers are told only when a row really changed. The count goes back to the caller, for whom
  // 0 means that the WHERE clause no longer matched.
  if (*u > 0) mark_state_changed(core);
  return *u;
}

Answer<bool> write_copy_checkpoint(CoreState& core, std::string_view copy_id, uint32_t progress,
                                   const Manifest& manifest) {
  // The stored row takes the manifest and progress together, and only while it is still running.
  // False tells the caller that it has left that state, for instance through cancel_saved_copy.
  // Progress is capped at 99, so a running copy does not show 100.
  const std::string text = manifest_stored_text(manifest);
  auto u = write_copy_row(core,
                          "UPDATE mail_b_copy SET progress=?1,manifest=?2,error=NULL,updated_at=?3 WHERE "
                          "workspace_id=?4 AND id=?5 AND status='running'",
                          {int64_t{std::min<uint32_t>(progress, 99)}, text, now_ms(), W, copy_id});
  if (!u) return std::unexpected(u.error());
  return *u > 0;
}

// Writes the figure alone, leaving manifest and error as they are, and drops the result: a lost
// update costs only a stale percentage. The status condition keeps a late call from touching a
// cancelled row.
void write_copy_progress(CoreState& core, std::string_view copy_id, uint32_t figure) {
  (void)write_copy_row(core,
                       "UPDATE mail_b_copy SET progress=?1,updated_at=?2 WHERE workspace_id=?3 AND id=?4 AND "
                       "status='running'",
                       {int64_t{std::min<uint32_t>(figure, 99)}, now_ms(), W, copy_id});
}

// Matches by id without a status condition, because cancel_saved_copy has normally set "cancelled"
// before it calls this; a filter on "running" would then find nothing. The destination path is
// cleared as well.
Answer<void> write_copy_cancelled(CoreState& core, std::string_view copy_id, uint32_t progress,
                                  const Manifest& manifest) {
  const std::string text = manifest_stored_text(manifest);
  auto u = write_copy_row(core,
                          "UPDATE mail_b_copy SET status=?1,progress=?2,manifest=?3,error=?4,dest_path=?5,"
                          "updated_at=?6 WHERE workspace_id=?7 AND id=?8",
                          {"cancelled", int64_t{std::min<uint32_t>(progress, 100)}, text, kCopyCancelledText,
                           nullptr, now_ms(), W, copy_id});
  if (!u) return std::unexpected(u.error());
  return {};
}

// Asks verify_copied_part about each listed part, so the figure does not depend on the stored
// progress.
uint32_t count_verified_parts(const fs::path& target, const Manifest& manifest) {
  uint32_t n = 0;
  for (const ManifestPart& p : manifest.parts)
    if (verify_copied_part(target, p)) ++n;
  return n;
}

// ---- tasks ----

void start_copy_thread(const std::shared_ptr<CoreState>& core, const std::string& copy_id, ActiveCopyClaim claim) {
  // The claim is handed over before it is known whether the thread started. On failure the key is
  // therefore released by hand; if it stayed in the set, later requests would answer as though a
  // job were running. The row is then settled so that it does not remain queued.
  if (start_mail_copy_thread(core, copy_id, claim.hand_over())) return;
  release_active_copy(claim.key());
  settle_unfinished_copy(
      *core, copy_id,
      api_error("E_THREAD", "err.mailcopy.savedCopyTaskStartFailed", "无法启动邮件收藏任务。"));
}

Answer<Json> start_saved_copy(const std::shared_ptr<CoreState>& core_ptr, std::string_view source_id,
                              std::string_view location_id) {
  CoreState& core = *core_ptr;
  std::string copy_id, status, target;
  std::optional<Manifest> complete;
  bool stale_stage = false;
  // Declared outside the lock blocks, so the claim lives on until it is passed to the thread.
  std::optional<ActiveCopyClaim> claim;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto src = user_mail_source_exists(db, source_id);
    if (!src) return std::unexpected(db_fail(src.error()));
    if (!*src) return std::unexpected(api_error("E_NOT_FOUND", "err.mailcopy.emailSourceMissing", "找不到这个邮件来源。"));
    auto loc = read_new_copy_location(db, location_id);
    if (!loc) return std::unexpected(db_fail(loc.error()));
    if (!*loc)
      return std::unexpected(
          api_error("E_NOT_FOUND", "err.mailcopy.savedCopyLocationMissing", "找不到这个收藏存储位置。"));
    const int64_t now = now_ms();
    // A row that conflicts with an existing one is ignored, so the new id may not have been
    // stored. That is why the row is read back by source and location, and its own id and status
    // are used from there on.
    auto ins = db_execute(db,
                          "INSERT OR IGNORE INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,"
                          "progress,manifest,dest_path,error,created_at,updated_at) "
                          "VALUES(?1,?2,?3,?4,?5,'queued',0,?6,NULL,NULL,?7,?7)",
                          {new_id(), W, U, source_id, location_id, manifest_stored_text(Manifest{}), now});
    if (!ins) return std::unexpected(db_fail(ins.error()));
    auto row = find_mail_copy_for_location(db, source_id, location_id);
    if (!row) return std::unexpected(db_fail(row.error()));
    if (!*row) return std::unexpected(api_error_no_key("E_DB", "邮件收藏任务没有写入"));
    copy_id = (*row)->id;
    status = (*row)->status;
    // A historical row is answered as it is: it is neither checked nor queued.
    if (status == "historical") return id_answer(copy_id);
    if (status == "complete") {
      // If the manifest cannot be read, this stays empty, the drive check is skipped and the copy
      // is made again.
      complete = parse_copy_manifest((*row)->manifest);
      target = (*loc)->target;
    }
  }
  // A complete copy is checked on its drive with the library let go, and for
  // no longer than the drive answers: one that cannot be checked is made again.
  if (complete && verify_complete_copy_within(core, target, *complete).value_or(false))
    return id_answer(copy_id);
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    const MailCopyKey key = mail_copy_key(core.data_dir, copy_id);
    // A row marked running without an active key belongs to a job that ended without writing its
    // state, so its staging folder may still be there.
    if (status == "running" && !is_copy_active(key)) stale_stage = true;
    // The key is taken before "queued" is written and handed to the thread,
    // so no row can be left queued with nobody to run it.
    claim = claim_active_copy(key);
    // Someone else is already working on this copy; the request joins it by answering with the
    // same id.
    if (!claim) return id_answer(copy_id);
    auto u = requeue(db, copy_id);
    if (!u) return std::unexpected(db_fail(u.error()));
  }
  // Done after the lock is released but while the claim is held, so no other job can be using the
  // folder.
  if (stale_stage) remove_copy_stage_dir(core.data_dir, copy_id);
  start_copy_thread(core_ptr, copy_id, std::move(*claim));
  return id_answer(copy_id);
}

Answer<Json> retry_saved_copy(const std::shared_ptr<CoreState>& core_ptr, std::string_view copy_id) {
  CoreState& core = *core_ptr;
  CopyRow row;
  {
    LibraryLock lk(core);
    auto r = load_copy(lk.db(), copy_id);
    if (!r) return std::unexpected(r.error());
    row = std::move(*r);
  }
  if (row.status == "historical")
    return std::unexpected(
        api_error("E_HISTORICAL", "err.mailcopy.oldCopyCannotRetry", "历史邮件副本没有可靠收藏来源，不能重试。"));
  // A complete copy is checked on its drive first. If it verifies there is nothing to do; if it
  // does not, or the check gives no answer, it is queued again.
  if (row.status == "complete") {
    auto job = load_mail_copy_job(core, copy_id);
    if (!job) return std::unexpected(job.error());
    if (verify_complete_copy_within(core, job->location_target, job->manifest).value_or(false))
      return id_answer(copy_id);
  }
  auto claim = claim_active_copy(mail_copy_key(core.data_dir, copy_id));
  if (!claim) return id_answer(copy_id);
  {
    LibraryLock lk(core);
    auto u = requeue(lk.db(), copy_id);
    if (!u) return std::unexpected(db_fail(u.error()));
  }
  // Unlike start_saved_copy, a retry clears the staging folder whatever the earlier status was.
  // The claim must come first, as it shows that no job is writing there.
  remove_copy_stage_dir(core.data_dir, copy_id);
  start_copy_thread(core_ptr, std::string(copy_id), std::move(*claim));
  return id_answer(copy_id);
}

Answer<Json> cancel_saved_copy(CoreState& core, std::string_view copy_id) {
  CopyRow row;
  {
    LibraryLock lk(core);
    auto r = load_copy(lk.db(), copy_id);
    if (!r) return std::unexpected(r.error());
    row = std::move(*r);
  }
  // Nothing is left to stop in these states, so the cancel succeeds without a change. A row
  // already cancelled goes on: the update below skips it, but the staging cleanup is repeated.
  if (row.status == "historical" || row.status == "complete") return Json(nullptr);
  const Manifest manifest = parse_copy_manifest(row.manifest).value_or(Manifest{});
  {
    LibraryLock lk(core);
    auto u = db_execute(lk.db(),
                        "UPDATE mail_b_copy SET status='cancelled',error=?1,updated_at=?2 WHERE workspace_id=?3 AND "
                        "id=?4 AND status IN ('queued','running','partial_failed','failed')",
                        {kCopyCancelledText, now_ms(), W, copy_id});
    if (!u) return std::unexpected(db_fail(u.error()));
  }
  // A running job sees the change at its next check and writes its own final state.
  if (!is_copy_active(mail_copy_key(core.data_dir, copy_id))) {
    // With no job to write the final state, it is written here. Parts that verify set the
    // progress, so 3 of 4 give 75, and a drive that does not answer gives 0. If the location
    // cannot be loaded, the status set above stands and only the staging folder is removed.
    if (auto loc = load_copy_with_location(core, copy_id)) {
      const uint32_t verified = count_verified_parts_within(core, loc->location_target, manifest).value_or(0);
      (void)write_copy_cancelled(core, copy_id, verified_share(verified, manifest.parts.size()), manifest);
    }
    remove_copy_stage_dir(core.data_dir, copy_id);
  }
  mark_state_changed(core);
  return Json(nullptr);
}

void settle_unfinished_copy(CoreState& core, std::string_view copy_id, const ApiError& error) {
  // There is no caller to return an error to, so a failed state write is only logged.
  auto fail_state = [&] {
    log_activity(core, "warn", "mail_b_copy", "E_COPY_STATE",
                 bilingual_text("邮件收藏任务状态未能写入", "Could not write the state of the mail saving task"));
  };
  auto loaded = load_copy_with_location(core, copy_id);
  if (!loaded) return fail_state();
  // A row that is already cancelled or finished keeps its state; only the activity entry at the
  // end is added.
  if (loaded->status == "queued" || loaded->status == "running") {
    // At a stop the row stays running, for the next start's recovery to fail
    // as interrupted; a location that no longer answers counts no part.
    const auto counted = count_verified_parts_within(core, loaded->location_target, loaded->manifest);
    if (!counted && core.stop.load()) return;
    const uint32_t verified = counted.value_or(0);
    // One verified part is enough for "partial_failed": 1 of 3 gives progress 33. With none the
    // row becomes "failed" with progress 0.
    const bool some = verified > 0;
    const uint32_t progress = some ? verified_share(verified, loaded->manifest.parts.size()) : 0;
    DbResult<int64_t> u = 0;
    {
      LibraryLock lk(core);
      // The status is tested again because the lock was released during the drive check, and a
      // cancel may have been written in the meantime.
      u = db_execute(lk.db(),
                     "UPDATE mail_b_copy SET status=?1,progress=?2,manifest=?3,error=?4,dest_path=NULL,updated_at=?5 "
                     "WHERE workspace_id=?6 AND id=?7 AND status IN ('queued','running')",
                     {some ? "partial_failed" : "failed", int64_t{progress}, manifest_stored_text(loaded->manifest),
                      error.msg, now_ms(), W, copy_id});
    }
    if (!u) return fail_state();
    mark_state_changed(core);
  }
  log_activity(core, "warn", "mail_b_copy", error.code,
               bilingual_text("邮件收藏未完成", "Saving emails is not finished"));
}

std::expected<int64_t, ApiError> fail_orphaned_copies(CoreState& core, bool include_queued) {
  std::vector<InterruptedCopy> rows;
  {
    LibraryLock lk(core);
    // The rows are a snapshot, so each one is tested again in its own update, and no lock is held
    // while staging folders are removed.
    auto r = read_interrupted_mail_copy(lk.db(), include_queued);
    if (!r) return std::unexpected(db_fail(r.error()));
    rows = std::move(*r);
  }
  int64_t failed = 0;
  for (const InterruptedCopy& c : rows) {
    // A key in the set means a job is running this copy now, so it is not orphaned.
    if (is_copy_active(mail_copy_key(core.data_dir, c.id))) continue;
    DbResult<int64_t> u = 0;
    {
      LibraryLock lk(core);
      // Queued rows are matched only when include_queued is bound as true; otherwise the clause
      // covers running rows alone.
      u = db_execute(lk.db(),
                     "UPDATE mail_b_copy SET status='failed',error=?1,updated_at=?2 WHERE workspace_id=?3 "
                     "AND id=?4 AND (status='running' OR (?5 AND status='queued'))",
                     {kCopyInterruptedText, now_ms(), W, c.id, include_queued});
    }
    if (!u) {
      // Rows failed before the error are already stored, so they are announced before returning.
      if (failed > 0) mark_state_changed(core);
      return std::unexpected(db_fail(u.error()));
    }
    // The staging folder is removed only if the row was really changed here; one that moved on in
    // the meantime keeps its files.
    if (*u > 0) {
      remove_copy_stage_dir(core.data_dir, c.id);
      ++failed;
    }
  }
  if (failed > 0) mark_state_changed(core);
  return failed;
}

std::expected<int64_t, ApiError> recover_interrupted_copies(CoreState& core) {
  // Leftover staging folders of known copies; anything else under the root
  // (other names, links, files) is left alone.
  std::error_code ec;
  const fs::path data_abs = fs::absolute(core.data_dir, ec);
  const fs::path root = core.data_dir / kCopyStageDirName;
  // Cleanup goes ahead only if both paths resolve and the root lies directly in the data folder.
  // Otherwise it is skipped, and the rows are still failed below.
  if (!ec && fs::absolute(root, ec) == data_abs / kCopyStageDirName && !ec) {
    // Names are collected before anything is removed, because deleting entries during a directory
    // iteration leaves it unspecified what the iterator still visits. A missing root sets the
    // error code and gives an empty list.
    std::vector<std::string> names;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    for (const std::string& name : names) {
      // Only names in the form of a copy id go on to the lookup, and only those with a row in the
      // library can be removed.
      if (!is_stage_safe_copy_id(name)) continue;
      bool known = false;
      {
        LibraryLock lk(core);
        auto row = read_mail_copy_source_location(lk.db(), name);
        if (!row) return std::unexpected(db_fail(row.error()));
        known = row->has_value();
      }
      if (known && !is_copy_active(mail_copy_key(core.data_dir, name))) remove_copy_stage_dir(core.data_dir, name);
    }
  }
  // Queued rows are included: a thread from an earlier process no longer exists to run them, and
  // any copy claimed in this process is passed over.
  return fail_orphaned_copies(core, true);
}

}  // namespace qv
