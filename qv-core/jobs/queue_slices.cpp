// A rebuild and a retry of failed files queue a read of many files, and a
// scan's comparison leaves the reads of the files it found new or changed: all
// are written in slices (queue_slices.h). A rebuild or a retry answers once its
// batch and mark are committed; its slices go on beside, on a thread of their
// own that ends at the stop. A scan writes its slices on its own worker after
// its comparison's commit. A file's second queued read is dropped by the
// library itself (`job_one_queued_read`), so a rebuild asked twice, or over a
// queue still full, reads each file once more, not twice.
#include "qv-core/jobs/queue_slices.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/stop_flag.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/state/threads.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// A slice's time under the library lock.
constexpr std::chrono::milliseconds kSliceTime{100};
// Files read per statement of a slice.
constexpr int64_t kFilesAtOnce = 256;
// The thread a rebuild's or a retry's slices run on after the command answered.
constexpr std::string_view kQueueingThread = "qv-queueing";

// Marks: key "queueing.pending.<id>", value the fields of what is owed, one a
// line: "rebuild", the parse batch, the cursor (the last file id queued);
// "retry", the source, the parse batch and the OCR batch (each empty for
// none); or "scan", the source, the parse batch, the cursor (the last file
// row looked at).
constexpr std::string_view kMarkPrefix = "queueing.pending.";

ApiError db_failure(DbError e) { return db_error_to_api_error(std::move(e)); }

struct Owed {
  std::string key;
  std::string what;  // "rebuild", "retry" or "scan"
  std::string parse_batch;
  std::string cursor;                 // rebuild, scan
  std::optional<std::string> source;  // retry, scan
  std::optional<std::string> ocr_batch;
};

std::string mark_value(const Owed& o) {
  if (o.what == "rebuild") return o.what + "\n" + o.parse_batch + "\n" + o.cursor;
  if (o.what == "scan") return o.what + "\n" + o.source.value_or("") + "\n" + o.parse_batch + "\n" + o.cursor;
  return o.what + "\n" + o.source.value_or("") + "\n" + o.parse_batch + "\n" + o.ocr_batch.value_or("");
}

std::optional<Owed> parse_mark(std::string key, std::string_view value) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t nl = value.find('\n', at);
    f.emplace_back(value.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  Owed o;
  o.key = std::move(key);
  o.what = f[0];
  if (o.what == "rebuild" && f.size() == 3) {
    o.parse_batch = f[1];
    o.cursor = f[2];
    return o;
  }
  if (o.what == "retry" && f.size() == 4) {
    if (!f[1].empty()) o.source = f[1];
    o.parse_batch = f[2];
    if (!f[3].empty()) o.ocr_batch = f[3];
    return o;
  }
  if (o.what == "scan" && f.size() == 4 && !f[1].empty() && !f[2].empty() && !f[3].empty() &&
      f[3].find_first_not_of("0123456789") == std::string::npos) {
    o.source = f[1];
    o.parse_batch = f[2];
    o.cursor = f[3];
    return o;
  }
  return std::nullopt;
}

DbResult<void> write_mark(Db& db, const Owed& o) {
  auto r = db_execute(db,
                      "INSERT INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)"
                      " ON CONFLICT(workspace_id,key) DO UPDATE SET value=excluded.value",
                      {kWorkspaceId, o.key, mark_value(o)});
  if (!r) return std::unexpected(r.error());
  return {};
}

// One statement's worth of a rebuild: its files queued; how many were
// looked at (fewer than kFilesAtOnce at the end).
DbResult<int64_t> rebuild_some(Db& db, Owed& o, int64_t now, uint64_t& queued) {
  auto rows = db_query_list(db,
                            "SELECT id, source_id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND "
                            "needs_ocr=0 AND id>?2 ORDER BY id LIMIT ?3",
                            {kWorkspaceId, o.cursor, kFilesAtOnce},
                            [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [file, source] : *rows) {
    if (auto u = db_execute(db, "UPDATE file SET state='queued' WHERE id=?1", {file}); !u)
      return std::unexpected(u.error());
    if (auto j = insert_job(db, o.parse_batch, kJobParse, file, source, std::nullopt, now); !j)
      return std::unexpected(j.error());
    ++queued;
    o.cursor = file;
  }
  return static_cast<int64_t>(rows->size());
}

// The same for a retry: its failed files taken out of "failed" (so the next
// statement finds the next ones) and queued.
DbResult<int64_t> retry_some(Db& db, Owed& o, int64_t now, uint64_t& queued) {
  struct Failed {
    std::string id, source;
    bool ocr = false;
  };
  auto rows = db_query_list(db,
                            "SELECT id, source_id, COALESCE(needs_ocr,0) FROM file WHERE workspace_id=?1 AND "
                            "state='failed' AND deleted_at IS NULL AND (?2 IS NULL OR source_id=?2) AND "
                            "(?4 OR COALESCE(needs_ocr,0)=1) LIMIT ?3",
                            {kWorkspaceId, o.source, kFilesAtOnce, !o.parse_batch.empty()},
                            [](DbRow& r) { return Failed{r.text(0), r.text(1), r.flag(2)}; });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& f : *rows) {
    if (f.ocr) {
      auto u = db_execute(db,
                          "UPDATE file SET state='needs_ocr', err_code=NULL, error=NULL, error_key=NULL, "
                          "error_args=NULL, retries=retries+1 WHERE id=?1",
                          {f.id});
      if (!u) return std::unexpected(u.error());
      if (o.ocr_batch)
        if (auto j = insert_job(db, *o.ocr_batch, kJobOcr, f.id, f.source, std::nullopt, now); !j)
          return std::unexpected(j.error());
    } else {
      auto u = db_execute(db, "UPDATE file SET state='queued', err_code=NULL, error=NULL, retries=0 WHERE id=?1",
                          {f.id});
      if (!u) return std::unexpected(u.error());
      if (auto j = insert_job(db, o.parse_batch, kJobParse, f.id, f.source, std::nullopt, now); !j)
        return std::unexpected(j.error());
    }
    ++queued;
  }
  return static_cast<int64_t>(rows->size());
}

// The same for a scan: the source's files its comparison set waiting, in
// row order. A scan leaves a file waiting with no retries counted; one that
// has a queued read already (an earlier scan's, a rebuild's: a rescan during
// a first indexing finds most files so) keeps that one and is passed over.
DbResult<int64_t> scan_some(Db& db, Owed& o, int64_t now, uint64_t& queued) {
  auto rows = db_query_list(db,
                            "SELECT rowid, id FROM file WHERE workspace_id=?1 AND source_id=?2 AND state='queued' AND "
                            "retries=0 AND deleted_at IS NULL AND rowid>?3 AND NOT EXISTS(SELECT 1 FROM job k WHERE "
                            "k.file_id=file.id AND k.kind='parse' AND k.status='queued') ORDER BY rowid LIMIT ?4",
                            {kWorkspaceId, o.source, std::stoll(o.cursor), kFilesAtOnce},
                            [](DbRow& r) { return std::pair(r.i64(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [rowid, file] : *rows) {
    auto j = db_execute(db,
                        "INSERT INTO job(id,workspace_id,batch,kind,file_id,source_id,location_id,status,created_at,"
                        "updated_at) VALUES(?1,?2,?3,?4,?5,?6,NULL,'queued',?7,?7)",
                        {new_id(), kWorkspaceId, o.parse_batch, kJobParse, file, o.source, now});
    if (!j) return std::unexpected(j.error());
    queued += static_cast<uint64_t>(*j);
    o.cursor = std::to_string(rowid);
  }
  return static_cast<int64_t>(rows->size());
}

DbResult<int64_t> write_some(Db& db, Owed& o, int64_t now, uint64_t& queued) {
  if (o.what == "rebuild") return rebuild_some(db, o, now, queued);
  if (o.what == "scan") return scan_some(db, o, now, queued);
  return retry_some(db, o, now, queued);
}

// Whether the task of the mark's reads was cancelled meanwhile.
DbResult<bool> batch_cancelled(Db& db, const Owed& o) {
  if (o.parse_batch.empty()) return false;
  auto r = db_query_row(db, "SELECT EXISTS(SELECT 1 FROM job WHERE batch=?1 AND status='cancelled')",
                        {o.parse_batch}, [](DbRow& row) { return row.flag(0); });
  if (!r) return std::unexpected(r.error());
  return r->value_or(false);
}

// One slice: its rows and the moved mark in one transaction, or the mark
// dropped with the last rows. True once nothing is owed any more. A rebuild
// or a retry whose task was cancelled queues no more; a scan's files are
// queued and cancelled with the rest of their task, as the person can resume
// it and a file is never left waiting with no read.
Answer<bool> write_slice(CoreState& core, Owed& o, uint64_t& queued) {
  LibraryLock lk(core, give_up_at_stop);
  if (!lk.owns()) return std::unexpected(step_stopped());
  Db& db = lk.db();
  const int64_t now = job_services(core).now();
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_failure(b.error()));
  Owed moved = o;
  uint64_t n = 0;
  bool done = false;
  DbResult<void> r = [&]() -> DbResult<void> {
    auto cancelled = batch_cancelled(db, moved);
    if (!cancelled) return std::unexpected(cancelled.error());
    done = *cancelled && moved.what != "scan";
    const auto until = Clock::now() + kSliceTime;
    // The stop ends the slice after its statement: the rest is owed.
    while (!done && Clock::now() < until && !core.stop.load()) {
      auto some = write_some(db, moved, now, n);
      if (!some) return std::unexpected(some.error());
      done = *some < kFilesAtOnce;
    }
    if (*cancelled && moved.what == "scan")
      if (auto c = cancel_batch_jobs(db, moved.parse_batch, now); !c) return std::unexpected(c.error());
    if (done) {
      auto d = db_execute(db, "DELETE FROM setting WHERE workspace_id=?1 AND key=?2", {kWorkspaceId, moved.key});
      if (!d) return std::unexpected(d.error());
      return {};
    }
    return write_mark(db, moved);
  }();
  if (!r) {
    db_rollback_quietly(db);
    return std::unexpected(db_failure(r.error()));
  }
  if (auto c = db_commit(db); !c) return std::unexpected(db_failure(c.error()));
  o = std::move(moved);
  queued += n;
  return done;
}

// Marks being written by a thread: a worker takes up only one that no one
// writes.
std::mutex in_hand_mu;
std::set<std::string> in_hand;

class InHand {
 public:
  explicit InHand(std::string key) : key_(std::move(key)) {
    std::lock_guard lk(in_hand_mu);
    taken_ = in_hand.insert(key_).second;
  }
  ~InHand() {
    if (!taken_) return;
    std::lock_guard lk(in_hand_mu);
    in_hand.erase(key_);
  }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
  bool taken() const { return taken_; }

 private:
  std::string key_;
  bool taken_ = false;
};

// The library lock keeps no queue: a slice that takes it again the moment it
// let it go can keep a page's command waiting through slice after slice (a
// rebuild asked while a large scan queued its reads waited 7 s). Between
// slices the thread that was woken by the let-go is given a moment to take
// it; the pause ends as soon as another holds it, or at the stop.
constexpr auto kWaiterTurn = std::chrono::milliseconds(10);
constexpr auto kWaiterLook = std::chrono::milliseconds(1);

void let_a_waiter_in(CoreState& core) {
  const auto until = Clock::now() + kWaiterTurn;
  while (Clock::now() < until) {
    const std::thread::id holder = core.library_holder();
    if (holder != std::thread::id{} && holder != std::this_thread::get_id()) return;
    if (core.stop.sleep_for(kWaiterLook)) return;
  }
}

// Writes slices until nothing is owed or the program stops: the files queued.
Answer<uint64_t> write_owed(CoreState& core, Owed& o) {
  const JobServices& js = job_services(core);
  uint64_t queued = 0;
  for (bool first = true;; first = false) {
    if (core.stop.load()) return queued;
    if (!first) let_a_waiter_in(core);
    if (js.queueing_slice_begins) js.queueing_slice_begins(core);
    auto done = write_slice(core, o, queued);
    if (!done) {
      if (core.stop.load()) return queued;
      return std::unexpected(done.error());
    }
    if (*done) return queued;
  }
}

// Asks the workers to take up what is owed and no one writes.
void ask_workers(CoreState& core) {
  core.jobs.get().queueing_asked.store(true);
  core.stop.ring(kWakeOnJob);
}

// A rebuild's or a retry's mark committed with its batches: `batches` writes
// them (and fills in the mark's) inside the one transaction.
Answer<void> commit_mark(Db& db, Owed& o, const std::function<DbResult<void>()>& batches) {
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_failure(b.error()));
  auto written = [&]() -> DbResult<void> {
    if (auto r = batches(); !r) return r;
    return write_mark(db, o);
  }();
  if (!written) {
    db_rollback_quietly(db);
    return std::unexpected(db_failure(written.error()));
  }
  if (auto c = db_commit(db); !c) return std::unexpected(db_failure(c.error()));
  return {};
}

// The slices of a committed mark, written beside the command that asked for
// them. `hand` is the mark's, held since before its commit so no worker takes
// it up meanwhile; it is let go before the workers are asked to take up what a
// failure leaves, so they find it theirs. A thread the system refuses leaves
// the whole to the workers.
void write_beside(CoreState& core, Owed o, std::shared_ptr<InHand> hand) {
  // On-demand threads are waited for by the orderly shutdown before the core goes.
  const bool started =
      spawn_on_demand(std::string(kQueueingThread), [&core, o = std::move(o), hand = std::move(hand)]() mutable {
        auto r = write_owed(core, o);
        hand.reset();
        if (!r) ask_workers(core);
      });
  // The refused body, and its hold of the mark, are gone by now.
  if (!started) ask_workers(core);
}

LocalizedText count_title(std::string_view key, std::string_view tmpl, uint64_t n) {
  const std::string count = std::to_string(n);
  return new_keyed_text(key, fill_template(tmpl, {count}), Json::object({{"count", Json(count)}}));
}

}  // namespace

Answer<uint64_t> rebuild_index(CoreState& core) {
  Owed o;
  o.what = "rebuild";
  o.key = std::string(kMarkPrefix) + new_id();
  auto hand = std::make_shared<InHand>(o.key);
  int64_t files = 0;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto n = query_count_dynamic(db,
                                 "SELECT COUNT(*) FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND "
                                 "needs_ocr=0",
                                 {kWorkspaceId});
    if (!n) return std::unexpected(db_failure(n.error()));
    files = *n;
    const int64_t now = job_services(core).now();
    auto c = commit_mark(db, o, [&]() -> DbResult<void> {
      auto b = insert_batch(db, kJobParse, std::nullopt,
                            count_title("msg.batch.rebuild", "重建索引：{} 个文件", static_cast<uint64_t>(files)), now);
      if (!b) return std::unexpected(b.error());
      o.parse_batch = *b;
      return {};
    });
    if (!c) return std::unexpected(c.error());
  }
  write_beside(core, std::move(o), std::move(hand));
  return static_cast<uint64_t>(files);
}

Answer<uint64_t> retry_failed_files(CoreState& core, const std::optional<std::string>& source_id) {
  const JobServices& js = job_services(core);
  const bool engine = js.engine_installed(core);
  Owed o;
  o.what = "retry";
  o.source = source_id;
  o.key = std::string(kMarkPrefix) + new_id();
  auto hand = std::make_shared<InHand>(o.key);
  int64_t files = 0;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto counts = db_query_row(db,
                               "SELECT COALESCE(SUM(COALESCE(needs_ocr,0)=0),0), COALESCE(SUM(COALESCE(needs_ocr,0)),0) "
                               "FROM file WHERE workspace_id=?1 AND state='failed' AND deleted_at IS NULL AND "
                               "(?2 IS NULL OR source_id=?2)",
                               {kWorkspaceId, source_id},
                               [](DbRow& r) { return std::pair(r.i64(0), r.i64(1)); });
    if (!counts) return std::unexpected(db_failure(counts.error()));
    const auto [p, ocr] = counts->value_or(std::pair<int64_t, int64_t>(0, 0));
    if (p + ocr == 0) return 0;
    files = p + ocr;
    const bool ready = engine && setting_get_bool(db, kSettingAiOn).value_or(true);
    const int64_t now = js.now();
    auto c = commit_mark(db, o, [&]() -> DbResult<void> {
      // No parse batch when only OCR files failed (nor is one taken up later).
      if (p > 0) {
        auto b = insert_batch(db, kJobParse, source_id,
                              count_title("msg.batch.retry", "重试 {} 个失败的文件", static_cast<uint64_t>(p)), now);
        if (!b) return std::unexpected(b.error());
        o.parse_batch = *b;
      }
      if (ready && ocr > 0) {
        auto ob = insert_batch(db, kJobOcr, source_id,
                               count_title("msg.batch.retry", "重试 {} 个失败的文件", static_cast<uint64_t>(ocr)), now);
        if (!ob) return std::unexpected(ob.error());
        o.ocr_batch = *ob;
      }
      return {};
    });
    if (!c) return std::unexpected(c.error());
  }
  write_beside(core, std::move(o), std::move(hand));
  return static_cast<uint64_t>(files);
}

DbResult<std::string> owe_scan_reads(Db& db, std::string_view source_id, std::string_view parse_batch,
                                     std::string_view scan_job_id) {
  Owed o;
  o.what = "scan";
  o.key = std::string(kMarkPrefix) + std::string(scan_job_id);
  o.source = std::string(source_id);
  o.parse_batch = std::string(parse_batch);
  o.cursor = "0";
  if (auto w = write_mark(db, o); !w) return std::unexpected(w.error());
  return o.key;
}

DbResult<void> write_scan_reads_now(Db& db, std::string_view source_id, std::string_view parse_batch, int64_t now) {
  Owed o;
  o.what = "scan";
  o.source = std::string(source_id);
  o.parse_batch = std::string(parse_batch);
  o.cursor = "0";
  uint64_t queued = 0;
  for (;;) {
    auto some = scan_some(db, o, now, queued);
    if (!some) return std::unexpected(some.error());
    if (*some < kFilesAtOnce) return {};
  }
}

Answer<uint64_t> write_owed_scan_reads(CoreState& core, std::string_view key, std::string_view source_id,
                                       std::string_view parse_batch) {
  Owed o;
  o.what = "scan";
  o.key = std::string(key);
  o.source = std::string(source_id);
  o.parse_batch = std::string(parse_batch);
  o.cursor = "0";
  InHand hand(o.key);
  if (!hand.taken()) return 0;
  auto r = write_owed(core, o);
  if (!r) ask_workers(core);
  return r;
}

bool continue_owed_queueing(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  if (!jobs.queueing_asked.load()) return false;
  std::vector<std::pair<std::string, std::string>> marks;
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return false;
    auto r = db_query_list(lk.db(),
                           "SELECT key, value FROM setting WHERE workspace_id=?1 AND substr(key,1,?2)=?3 ORDER BY key",
                           {kWorkspaceId, static_cast<int64_t>(kMarkPrefix.size()), std::string(kMarkPrefix)},
                           [](DbRow& row) { return std::pair(row.text(0), row.text(1)); });
    if (!r) return false;
    marks = std::move(*r);
  }
  for (auto& [key, value] : marks) {
    auto o = parse_mark(key, value);
    if (!o) continue;
    InHand hand(o->key);
    if (!hand.taken()) continue;
    uint64_t queued = 0;
    auto done = write_slice(core, *o, queued);
    // A failed slice (the library busy) is tried again at a later turn.
    if (!done) return false;
    return !*done || marks.size() > 1;
  }
  // Nothing owed that no one writes: asked again by the next start only.
  jobs.queueing_asked.store(false);
  return false;
}

}  // namespace qv
