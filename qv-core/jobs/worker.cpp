// The worker loop, the choice of step by kind and the failure handling.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>
#include <optional>

#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/transaction.h"
#include "qv-core/jobs/disk_full_notice.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/jobs/failure_messages.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/core/helpers.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/state/threads.h"
#include "qv-parser/reader_process.h"
#include "qv-search/indexing.h"

namespace qv {

namespace {

Answer<void> run_by_kind(const std::shared_ptr<CoreState>& core, const ClaimedJob& job) {
  const std::string& k = job.kind;
  if (k == kJobScan) return run_scan_job(core, job);
  if (k == kJobParse) return run_parse_step(*core, job);
  if (k == kJobOcr) return run_ocr_step(*core, job);
  if (k == kJobEmbed) return run_embed_step(*core, job);
  if (k == kJobEngineInstall) return run_engine_install_step(*core, job);
  if (k == kJobReindex) return run_reindex_step(*core, job);
  if (k == kJobCopy) return run_copy_step(core, job);
  // Left "running", a job of an unknown kind would show as busy forever.
  return std::unexpected(api_error_no_key("E_INTERNAL", fill_template("未知的任务类型：{}", {k})));
}

}  // namespace

Answer<void> run_job_step(const std::shared_ptr<CoreState>& core, const ClaimedJob& job) {
  try {
    return run_by_kind(core, job);
  } catch (...) {
    return std::unexpected(api_error_no_key("E_INTERNAL", exception_text(std::current_exception())));
  }
}

ApiError step_stopped() { return program_stopping_error(); }

bool is_step_stopped(const CoreState& core, const ApiError& e) { return e.code == "E_CANCELLED" && core.stop.load(); }

void handle_step_failure(CoreState& core, const ClaimedJob& job, const ApiError& e, bool tell_disk_full) {
  const int64_t now = job_services(core).now();
  if (is_step_stopped(core, e)) {
    // Not waited for behind a long write: a job left running is queued again
    // by the next start all the same.
    (void)put_back_uncounted(core, job, std::chrono::milliseconds(0));
    log_activity(core, "info", "core", std::nullopt,
                 bilingual_text(fill_template("软件正在关闭：{}没做完，退回排队，下次启动接着做",
                                              {job_kind_label_zh(job.kind)}),
                                fill_template("Shutting down: {} not finished, queued again; it continues at the next start",
                                              {job_kind_label_en(job.kind)})));
    return;
  }
  std::string label_zh, label_en;
  if (job.file_id) {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return;
    if (auto p = read_file_path_by_id(lk.db(), *job.file_id); p && *p) {
      label_zh = **p + "：";
      label_en = **p + ": ";
    }
  }
  log_activity(core, "error", "core", e.code,
               bilingual_text(fill_template("{}{}出错：{}", {label_zh, job_kind_label_zh(job.kind), e.msg}),
                              fill_template("{}{} error: {}", {label_en, job_kind_label_en(job.kind),
                                                               api_error_text_en(e)})));
  const LocalizedText failure = job_failure_message(e);
  StoredMessage m = encode_localized(failure);
  // The job and its file are settled together: a failed job beside a file
  // still waiting for it would leave the file waiting for good.
  Answer<void> written = [&]() -> Answer<void> {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    Db& db = lk.db();
    // The first statement writes, so the transaction holds the write lock from it on.
    auto r = db_in_transaction(db, [&]() -> DbResult<void> {
      auto job_row = db_execute(db,
                                "UPDATE job SET status='failed', error=?2, error_key=?4, error_args=?5, updated_at=?3 "
                                "WHERE id=?1",
                                {job.id, m.text, now, m.key, m.args});
      if (!job_row) return std::unexpected(job_row.error());
      if (job.file_id && (job.kind == kJobOcr || job.kind == kJobParse)) {
        // A parse job's file may still be "queued" when its claim's own write
        // did not land; it waits on this job all the same.
        auto file_row = db_execute(db,
                                   "UPDATE file SET state='failed', err_code=?2, error=?3, error_key=?5, error_args=?6 "
                                   "WHERE id=?1 AND (state=?4 OR (?4='parsing' AND state='queued'))",
                                   {*job.file_id, e.code, m.text, job.kind == kJobOcr ? "needs_ocr" : "parsing", m.key,
                                    m.args});
        if (!file_row) return std::unexpected(file_row.error());
      }
      return {};
    });
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
    return {};
  }();
  if (!written && !is_step_stopped(core, written.error())) {
    // Left "running", the job and its file are put back in the queue by the
    // next start's repair.
    log_activity(core, "error", "core", written.error().code,
                 bilingual_text(fill_template("{}{}的失败没能记下：{}", {label_zh, job_kind_label_zh(job.kind),
                                                                       written.error().msg}),
                                fill_template("{}{} failure could not be recorded: {}",
                                              {label_en, job_kind_label_en(job.kind), written.error().msg})));
  }
  // A full disk fails every step alike: said once a fill as such, not once a file.
  if (failure.key == "msg.fail.space" && tell_disk_full) note_disk_full(core, failure);
}

namespace {

std::unique_lock<std::mutex> lock_index_between_writes(CoreState& core) {
  if (!core.keyword_index) return {};
  KeywordWriter::GapWait waiting(core.jobs.get().keyword_writer);
  return std::unique_lock<std::mutex>(core.keyword_index->lock());
}

}  // namespace

QueueWriteLock::QueueWriteLock(CoreState& core) : index_(lock_index_between_writes(core)), library_(core) {}
QueueWriteLock::QueueWriteLock(CoreState& core, GiveUpAtStop)
    : index_(lock_index_between_writes(core)), library_(core, give_up_at_stop) {}

namespace {

void note_busy_library(CoreState& core);

// What a job past the busy bound fails with when the library was still held
// at its last put-back: SQLite's own words, as a step meeting it reports them.
ApiError busy_library_error() { return api_error_no_key("E_DB", sqlite3_errstr(SQLITE_BUSY)); }

// A worker claims one job at a time, just before it runs it: a job claimed
// and left waiting behind a slow file would show as being read, be out of
// every other worker's reach and out of reach of a cancel, for as long as
// that file takes.

// A claimed job and whether its parse start was done at the claim.
struct Claim {
  ClaimedJob job;
  std::optional<ParseStart> start;
};

// The next job claimed, with its parse start when it is a parse; none while
// paused (tested under the lock, so a pause arriving after the loop's own test
// still keeps this worker from claiming) or when the claim fails.
std::optional<Claim> claim_job(CoreState& core) {
  const JobServices& js = job_services(core);
  bool busy = false;
  std::optional<Claim> c = [&]() -> std::optional<Claim> {
    // A worker waiting here while a long write holds the library ends at the
    // stop rather than after that write.
    QueueWriteLock lk(core, give_up_at_stop);
    if (!lk.owns() || core.paused.load()) return std::nullopt;
    auto claimed = claim_next_job(lk.db(), js.now());
    if (!claimed) busy = is_busy_library(db_error_to_api_error(claimed.error()));
    if (!claimed || !*claimed) return std::nullopt;
    Claim taken{std::move(**claimed), std::nullopt};
    // A failed start is left to the step, which tries again and reports it.
    if (taken.job.kind == kJobParse) {
      if (auto begun = begin_parse(lk.db(), taken.job, js.now())) taken.start = std::move(*begun);
    }
    return taken;
  }();
  // Told with the library let go: the notice and the log take locks of their own.
  if (busy) note_busy_library(core);
  return c;
}

// Free bytes on the data folder's own disk; 0 when it cannot be told.
uint64_t data_disk_room(const CoreState& core) { return job_services(core).data_room(core); }

// Whether the job is still marked running: its failure, just handled, was not
// written. Not asked past the stop behind a long write (false then): the job
// is left as the library has it, for the next start.
bool failure_left_unwritten(CoreState& core, const std::string& job_id) {
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return false;
  auto r = db_query_row(lk.db(), "SELECT status='running' FROM job WHERE id=?1", {job_id},
                        [](DbRow& row) { return row.flag(0); });
  return r && *r && **r;
}

void handle_failure_quietly(CoreState& core, const ClaimedJob& job, const ApiError& e, bool tell_disk_full = true) {
  try {
    handle_step_failure(core, job, e, tell_disk_full);
  } catch (...) {
    // The record of a failure must not end the worker either.
  }
}

bool put_back_quietly(CoreState& core, const ClaimedJob& job) {
  try {
    return put_back_for_busy_library(core, job).has_value();
  } catch (...) {
    return false;
  }
}

// Notes that the library was met busy. Said once, in the log and on the
// page, once the library is met busy several times in a row: the program's
// own writes let it go within seconds, so such a run means another program
// holds it, and the work stands still until it lets go.
void note_busy_library(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  {
    std::lock_guard lk(jobs.unrecorded_mu);
    if (++jobs.busy_in_a_row < kBusyLibraryTellAfter || jobs.held_told) return;
    jobs.held_told = true;
  }
  const LocalizedText held = new_keyed_text(
      "msg.index.libraryHeld",
      "资料库正被另一个程序占着（比如一个开着未保存修改的数据库工具），后台处理先等着；关掉那个程序就会接着做");
  log_activity(core, "warn", "core", "E_DB_BUSY",
               bilingual_text(held.text,
                              "The library is held by another program (a database tool with an unsaved edit, say); "
                              "background work waits until that program lets it go"));
  push_notice(core, "warn", held);
}

// Counts a busy put-back of the job (its step met the library busy, or its
// put-back did again); whether it is still within the bound.
bool count_busy_put_back(CoreState& core, const ClaimedJob& job) {
  note_busy_library(core);
  JobsState& jobs = core.jobs.get();
  std::lock_guard lk(jobs.unrecorded_mu);
  const int n = ++jobs.busy_counts[job.id];
  if (n <= job_services(core).busy_library_put_backs) return true;
  jobs.busy_counts.erase(job.id);
  return false;
}

// A step got through (or failed for a cause of its own): the library answers
// again, and the job's busy count is done with.
void note_step_through(CoreState& core, const ClaimedJob& job) {
  JobsState& jobs = core.jobs.get();
  std::lock_guard lk(jobs.unrecorded_mu);
  jobs.busy_counts.erase(job.id);
  jobs.busy_in_a_row = 0;
  jobs.held_told = false;
}

}  // namespace

void settle_step_failure(CoreState& core, const ClaimedJob& job, const ApiError& e) {
  // A busy library is no fault of the file: the job is read again later, and
  // its file never shows as failed for it. Should the put-back itself still
  // find the library busy, the worker's next turn tries it again. Past the
  // bound the busy library is recorded as the job's failure, as any other.
  const bool busy = is_busy_library(e) && (job.file_id || job.kind == kJobScan);
  if (busy && count_busy_put_back(core, job)) {
    if (put_back_quietly(core, job)) return;
    JobsState& jobs = core.jobs.get();
    std::lock_guard lk(jobs.unrecorded_mu);
    jobs.busy_put_backs.push_back(job);
    return;
  }
  if (!busy && !is_step_stopped(core, e)) note_step_through(core, job);
  handle_failure_quietly(core, job, e);
  // A failure met at the stop is no failure: the job stays as it is, for the
  // next start, and nothing is kept to write it later.
  if (core.stop.load() || !failure_left_unwritten(core, job.id)) return;
  if (busy) {
    // Its record met the library still held: written at a later turn, not
    // once the disk has more room.
    JobsState& jobs = core.jobs.get();
    std::lock_guard lk(jobs.unrecorded_mu);
    jobs.busy_failures.emplace_back(job, e);
    return;
  }
  const uint64_t room = data_disk_room(core);
  JobsState& jobs = core.jobs.get();
  std::lock_guard lk(jobs.unrecorded_mu);
  jobs.unrecorded.push_back({job, e, room});
}

namespace {

// Writes the failures a full disk kept out, once the disk has more room than
// at their last try; still unwritten, they wait for more room again. Without
// this a file would wait, and its task show as running, until the next start.
void write_unrecorded_failures(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  std::vector<JobsState::UnrecordedFailure> due;
  uint64_t room = 0;
  {
    std::lock_guard lk(jobs.unrecorded_mu);
    if (jobs.unrecorded.empty()) return;
    room = data_disk_room(core);
    for (auto it = jobs.unrecorded.begin(); it != jobs.unrecorded.end();) {
      if (room <= it->room) {
        ++it;
        continue;
      }
      due.push_back(std::move(*it));
      it = jobs.unrecorded.erase(it);
    }
  }
  if (due.empty()) return;
  for (auto& u : due) {
    // Its full disk was told (or held) when it failed; told again now, with
    // room come back, it would say the disk is full when it no longer is.
    handle_failure_quietly(core, u.job, u.error, false);
    if (!failure_left_unwritten(core, u.job.id)) continue;
    u.room = room;
    std::lock_guard lk(jobs.unrecorded_mu);
    jobs.unrecorded.push_back(std::move(u));
  }
  mark_state_changed(core);
}

// Puts back the jobs whose put-back met the library still busy; those that
// meet it busy again wait for the next turn.
// The failures past the busy bound whose record met the library busy are
// written the same way, those still unwritten kept for the next turn.
void put_back_waiting_jobs(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  std::vector<ClaimedJob> put_backs;
  std::vector<std::pair<ClaimedJob, ApiError>> failures;
  {
    std::lock_guard lk(jobs.unrecorded_mu);
    if (jobs.busy_put_backs.empty() && jobs.busy_failures.empty()) return;
    put_backs.swap(jobs.busy_put_backs);
    failures.swap(jobs.busy_failures);
  }
  for (auto& job : put_backs) {
    if (put_back_quietly(core, job)) continue;
    // Still held: one more busy put-back of the job; past the bound its
    // failure is recorded instead, once the library lets a write through.
    const bool within = count_busy_put_back(core, job);
    std::lock_guard lk(jobs.unrecorded_mu);
    if (within) jobs.busy_put_backs.push_back(std::move(job));
    else jobs.busy_failures.emplace_back(std::move(job), busy_library_error());
  }
  for (auto& [job, e] : failures) {
    handle_failure_quietly(core, job, e, false);
    if (core.stop.load() || !failure_left_unwritten(core, job.id)) continue;
    std::lock_guard lk(jobs.unrecorded_mu);
    jobs.busy_failures.emplace_back(std::move(job), std::move(e));
  }
}

void run_claimed(const std::shared_ptr<CoreState>& core, Claim claim) {
  const JobServices& js = job_services(*core);
  if (claim.start) hand_over_parse_start(claim.job.id, std::move(*claim.start));
  Answer<void> r = [&]() -> Answer<void> {
    try {
      return js.run_step(core, claim.job);
    } catch (...) {
      return std::unexpected(api_error_no_key("E_INTERNAL", exception_text(std::current_exception())));
    }
  }();
  if (!r) settle_step_failure(*core, claim.job, r.error());
  else note_step_through(*core, claim.job);
  look_at_room_after_disk_full(*core);
  mark_state_changed(*core);
}

}  // namespace

bool run_one_job(const std::shared_ptr<CoreState>& core) {
  put_back_waiting_jobs(*core);
  std::optional<Claim> claim = claim_job(*core);
  if (!claim) return false;
  run_claimed(core, std::move(*claim));
  return true;
}

namespace {

// With the job bell silent since a worker's last pass over unfinished mail
// vectors, its next pass waits this long: what a pass could find new mostly
// comes with a write to the mail targets or the job queue (mail read, held
// work let go as the AI is switched on), which rings the bell and brings the
// pass within kMailVectorInterval; this slow turn retries what failed and
// finds what came without such a write (the engine installed).
constexpr std::chrono::seconds kQuietMailVectorInterval{120};

using WorkerClock = std::chrono::steady_clock;

// When the earliest queued job that waits for a later time comes due: a job
// put back (a failed try's wait, a drive that did not answer, a busy library)
// rings nothing when its time comes, so an idle worker wakes for it. A job put
// back in memory because the library was too busy to take it back is tried
// again after the busy library's wait.
std::optional<WorkerClock::time_point> next_due(CoreState& core, const JobServices& js) {
  {
    JobsState& jobs = core.jobs.get();
    std::lock_guard lk(jobs.unrecorded_mu);
    if (!jobs.busy_put_backs.empty() || !jobs.busy_failures.empty())
      return WorkerClock::now() + js.busy_library_delay;
  }
  const int64_t now = js.now();
  std::optional<int64_t> at;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::nullopt;
    auto r = db_query_row(lk.db(), "SELECT MIN(next_at) FROM job WHERE workspace_id=?1 AND status='queued' AND next_at>?2",
                          {kWorkspaceId, now}, [](DbRow& row) { return row.opt_i64(0); });
    if (!r || !*r || !**r) return std::nullopt;
    at = ***r;
  }
  return WorkerClock::now() + std::chrono::milliseconds(std::max<int64_t>(*at - now, 0));
}

// While the data disk is full, or a failure it kept out is still unwritten,
// an idle worker looks at the disk's room this often: nothing rings when room
// comes back, and the held notice of a new fill is told once its gap is up.
constexpr std::chrono::seconds kFullDiskLookInterval{5};

bool full_disk_pending(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  if (jobs.disk_full_open.load()) return true;
  std::lock_guard lk(jobs.unrecorded_mu);
  return !jobs.unrecorded.empty();
}

}  // namespace

void run_next_job(std::shared_ptr<CoreState> core) {
  const JobServices& js = job_services(*core);
  // A document being read when the program closes is ended, not waited for.
  const parser::ReadsStopWith reads_stop(core->stop);
  using Clock = std::chrono::steady_clock;
  // A queued job rings the job bell; a lifted pause rings its own.
  StopFlag::Sleeper sleeper(core->stop, kWorkerWakes);
  auto last_mail_pass = Clock::now() - kQuietMailVectorInterval;
  uint64_t rings_at_mail_pass = sleeper.rung();
  auto next_mail_pass = [&](uint64_t rings) {
    return last_mail_pass + (rings != rings_at_mail_pass ? std::chrono::duration_cast<Clock::duration>(kMailVectorInterval)
                                                         : std::chrono::duration_cast<Clock::duration>(kQuietMailVectorInterval));
  };
  // While this worker runs jobs, the keyword writer expects more documents from it.
  KeywordWriter::AtWork at_work(core->jobs.get().keyword_writer);
  while (!core->stop.load()) {
    // Noted before the looks below, so a job queued after them still wakes
    // the sleep that follows.
    const uint64_t rings = sleeper.rung();
    if (core->paused.load()) {
      at_work.set(false);
      sleeper.sleep_until_rung(rings, Clock::now() + kPausedWait);
      continue;
    }
    at_work.set(true);
    if (Clock::now() >= next_mail_pass(rings)) {
      Answer<void> m = [&]() -> Answer<void> {
        try {
          return js.embed_pending_mail_targets(*core);
        } catch (...) {
          return std::unexpected(api_error_no_key("E_INTERNAL", exception_text(std::current_exception())));
        }
      }();
      if (!m)
        log_activity(*core, "warn", "core", m.error().code,
                     bilingual_text("邮件本地向量暂未完成；可以稍后重试",
                                    "Local vectors for emails are not finished yet; you can retry later"));
      last_mail_pass = Clock::now();
      rings_at_mail_pass = rings;
    }
    write_unrecorded_failures(*core);
    put_back_waiting_jobs(*core);
    look_at_room_after_disk_full(*core);
    // A slice of the keyword sweep between two jobs; with more left, the
    // next turn comes at once.
    finish_owed_source_removals(core);
    const bool more_to_sweep = sweep_keyword_slice(*core) | continue_owed_queueing(*core);
    std::optional<Claim> claim = claim_job(*core);
    if (!claim) {
      if (more_to_sweep) continue;
      auto until = next_mail_pass(rings);
      if (auto due = next_due(*core, js)) until = std::min(until, *due);
      if (full_disk_pending(*core)) until = std::min(until, Clock::now() + kFullDiskLookInterval);
      at_work.set(false);
      sleeper.sleep_until_rung(rings, until);
      continue;
    }
    run_claimed(core, std::move(*claim));
  }
}

void run_keyword_writer(std::shared_ptr<CoreState> core) {
  if (!core->keyword_index) {
    while (!core->stop.sleep_for(kIdleTurn)) {
    }
    return;
  }
  KeywordWriter& writer = core->jobs.get().keyword_writer;
  {
    // A stop while a long write holds the library at the start ends this
    // wait too; the writer then only writes what was handed over.
    LibraryLock lk(*core, give_up_at_stop);
    if (lk.owns()) writer.take_checkpoints_of(lk.db().handle());
  }
  writer.run(*core->keyword_index, core->stop);
  // The connection's own checkpoints again, for what runs after the writer;
  // not waited for past the stop behind a long write (the close checkpoints).
  LibraryLock lk(*core, give_up_at_stop);
  if (lk.owns()) sqlite3_wal_autocheckpoint(lk.db().handle(), kCheckpointPages);
}

bool keep_document_if_live(CoreState& core, std::string_view file_id) {
  bool live = true;
  {
    // Past the stop behind a long write it is not asked: the document is
    // kept, as for a failed read.
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return true;
    auto r = db_query_row(lk.db(), "SELECT deleted_at IS NULL FROM file WHERE id=?1", {file_id},
                          [](DbRow& row) { return row.flag(0); });
    // A failed read keeps the document: only a file known to be gone loses it.
    live = !r || (*r && **r);
    if (!live) job_services(core).delete_file_vectors(lk.db(), core, std::string(file_id));
  }
  if (!live && core.keyword_index)
    (void)search::remove_document(*core.keyword_index, kWorkspaceId, file_id);
  return live;
}

Answer<bool> write_keyword_document(CoreState& core, const ClaimedJob& job, const search::DocumentInput& doc,
                                    const FileStamp& stamp) {
  const JobServices& js = job_services(core);
  bool written = true;
  if (core.keyword_index) {
    // Prepared on this worker's thread, unless the program stops meanwhile; only the write is shared.
    const std::optional<search::PreparedDocument> prepared =
        search::prepare_document_unless(doc, [&core] { return core.stop.load(); });
    if (!prepared) return std::unexpected(step_stopped());
    auto r = core.jobs.get().keyword_writer.write(*core.keyword_index, *prepared, stamp);
    if (!r) return std::unexpected(search_error_to_api_error(r.error()));
    written = *r;
  }
  if (written) js.match_file_to_smart_folders(core, doc.file_id);
  if (keep_document_if_live(core, doc.file_id) && written) return true;
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return std::unexpected(step_stopped());
  if (auto d = mark_job_done(lk.db(), job.id, js.now()); !d) return std::unexpected(db_error_to_api_error(d.error()));
  return false;
}

}  // namespace qv
