// The sweep of keyword documents whose file row is deleted or gone, and the
// batched removal of a known list of them (see keyword_sweep.h).
#include "qv-core/jobs/keyword_sweep.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/state/threads.h"
#include "qv-search/indexing.h"
#include "qv-search/sql.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// A slice's time: the index's lock (and the library's write lock with it) is
// let go this often, so a search, the page's commands and the other writers
// wait no longer than that for it.
constexpr std::chrono::milliseconds kSliceTime{100};
// Documents looked at per statement of a slice.
constexpr int64_t kLookedAtOnce = 256;
// Orphans a slice gathers before it deletes them: their deletion, one
// transaction, stays within about a slice's time.
constexpr size_t kOrphansAtOnce = 500;

// A document whose file row is deleted or was never a file's, nor a mail
// target's (a mail part's document carries its target's id).
constexpr std::string_view kNextDocuments =
    "SELECT d.file_id, (EXISTS(SELECT 1 FROM file f WHERE f.id=d.file_id AND f.deleted_at IS NOT NULL)\n"
    "    OR (NOT EXISTS(SELECT 1 FROM file f WHERE f.id=d.file_id)\n"
    "      AND NOT EXISTS(SELECT 1 FROM mail_b_target t WHERE t.id=d.file_id)))\n"
    "  FROM search_docs d WHERE d.workspace_id=?1 AND d.file_id>?2 ORDER BY d.file_id LIMIT ?3";
constexpr std::string_view kDocumentOfDeletedFile =
    "SELECT EXISTS(SELECT 1 FROM search_docs d WHERE d.workspace_id=?1 AND d.file_id=?2)\n"
    "  AND NOT EXISTS(SELECT 1 FROM file f WHERE f.id=?2 AND f.deleted_at IS NULL)";

// One transaction on the index's connection under its lock: `body` returns
// whether it wrote anything worth a commit; a failure rolls back.
template <class Body>
search::SearchResult<void> in_index_transaction(search::SearchIndex& index, Body&& body) {
  std::lock_guard lk(index.lock());
  sqlite3* db = index.db();
  if (auto b = search::exec_sql(db, "BEGIN IMMEDIATE"); !b) return b;
  auto r = body(db);
  if (!r) {
    search::rollback_if_open(db);
    return std::unexpected(r.error());
  }
  if (auto c = search::exec_sql(db, "COMMIT"); !c) {
    search::rollback_if_open(db);
    return c;
  }
  return {};
}

// The same judgement of one document, asked again inside the deleting
// transaction: a row made live again since the walk read it keeps its document.
constexpr std::string_view kStillOrphan =
    "SELECT EXISTS(SELECT 1 FROM search_docs d WHERE d.workspace_id=?1 AND d.file_id=?2\n"
    "  AND (EXISTS(SELECT 1 FROM file f WHERE f.id=d.file_id AND f.deleted_at IS NOT NULL)\n"
    "    OR (NOT EXISTS(SELECT 1 FROM file f WHERE f.id=d.file_id)\n"
    "      AND NOT EXISTS(SELECT 1 FROM mail_b_target t WHERE t.id=d.file_id))))";

// Reads the next documents from `after` on, outside any transaction (the
// walk only reads; the library's writers are not held meanwhile): their ids
// and whether each is an orphan.
search::SearchResult<std::vector<std::pair<std::string, bool>>> next_documents(search::SearchIndex& index,
                                                                               const std::string& after) {
  std::lock_guard lk(index.lock());
  std::vector<std::pair<std::string, bool>> seen;
  auto st = search::Stmt::prepare(index.db(), kNextDocuments);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, kWorkspaceId); !b) return std::unexpected(b.error());
  if (auto b = st->bind_text(2, after); !b) return std::unexpected(b.error());
  if (auto b = st->bind_int64(3, kLookedAtOnce); !b) return std::unexpected(b.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    auto orphan = st->boolean(1);
    if (!orphan) return std::unexpected(orphan.error());
    seen.emplace_back(std::move(*id), *orphan);
  }
  return seen;
}

// Deletes the documents of `ids` still orphans, in one transaction of about
// kSliceTime at most; how many of `ids` it went through (at least one).
search::SearchResult<size_t> delete_orphans(search::SearchIndex& index, const std::vector<std::string>& ids) {
  size_t done = 0;
  if (ids.empty()) return done;
  auto r = in_index_transaction(index, [&](sqlite3* db) -> search::SearchResult<void> {
    const auto until = Clock::now() + kSliceTime;
    for (; done < ids.size() && (done == 0 || Clock::now() < until); ++done) {
      auto st = search::Stmt::prepare(db, kStillOrphan);
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind_text(1, kWorkspaceId); !b) return b;
      if (auto b = st->bind_text(2, ids[done]); !b) return b;
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      auto orphan = *row ? st->boolean(0) : search::SearchResult<bool>(false);
      if (!orphan) return std::unexpected(orphan.error());
      if (*orphan)
        if (auto d = search::delete_document_rows(db, kWorkspaceId, ids[done]); !d) return d;
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return done;
}

// One slice of the walk from `cursor` on: the documents looked at for about
// kSliceTime, then the orphans among them deleted; the cursor moved past what
// was looked at. True once the walk reached the end.
search::SearchResult<bool> sweep_from(search::SearchIndex& index, std::string& cursor) {
  const auto until = Clock::now() + kSliceTime;
  std::string moved = cursor;
  std::vector<std::string> orphans;
  bool at_end = false;
  while (!at_end && Clock::now() < until && orphans.size() < kOrphansAtOnce) {
    auto seen = next_documents(index, moved);
    if (!seen) return std::unexpected(seen.error());
    for (const auto& [id, orphan] : *seen)
      if (orphan) orphans.push_back(id);
    if (!seen->empty()) moved = seen->back().first;
    at_end = static_cast<int64_t>(seen->size()) < kLookedAtOnce;
  }
  auto deleted = delete_orphans(index, orphans);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted < orphans.size()) {
    // The deletions' time ran out first: the walk goes on after the last
    // one deleted, the documents between looked at again.
    cursor = orphans[*deleted - 1];
    return false;
  }
  cursor = std::move(moved);
  return at_end;
}

// ---- a removed source's documents and vectors ----

// The mark owing a removed source's documents and vectors: key with the
// source's id after it, the id as its value.
constexpr std::string_view kSettingSourceRemovalOwedPrefix = "source_removal.owed.";

// A batch's time under the locks, the files of the first batch, and the
// bounds the batch's size moves within as it is fitted to that time. Longer
// than a sweep's slice: the full-text tables merge away their deleted rows
// once a segment has enough of them, at a commit, and fewer larger commits
// merge less often (a folder's documents went in about half the work with
// batches of thousands of files than with hundreds). Such a merge makes one
// batch several times slower than the next, so only a batch well over its
// time makes the next one smaller.
constexpr std::chrono::milliseconds kBatchTime{200};
constexpr int64_t kFirstBatchFiles = 512;
constexpr int64_t kFewestBatchFiles = 32;
constexpr int64_t kMostBatchFiles = 1 << 16;
// The pause between two batches: the threads waiting for the library lock
// or the index's take them meanwhile, before the next batch takes them again.
constexpr std::chrono::milliseconds kBetweenBatches{2};

// The last file row of the next batch: the source's rows after `cursor` in
// row order, `files` of them at most; 0 (no row's id) when none is left.
constexpr std::string_view kBatchEnd =
    "SELECT coalesce(max(rowid),0) FROM (SELECT rowid FROM file WHERE workspace_id=?1 AND source_id=?2 AND rowid>?3\n"
    "  ORDER BY rowid LIMIT ?4)";
// The batch's files whose row is deleted, judged inside the deleting
// transaction: a row made live again keeps its document and vectors.
constexpr std::string_view kListBatch =
    "INSERT INTO temp.search_removal_list(file_id) SELECT id FROM file\n"
    "  WHERE workspace_id=?1 AND source_id=?2 AND rowid>?3 AND rowid<=?4 AND deleted_at IS NOT NULL";
constexpr std::string_view kListedWithVectors =
    "SELECT l.file_id FROM temp.search_removal_list l WHERE EXISTS(SELECT 1 FROM vec_chunk v\n"
    "  WHERE v.workspace_id=?1 AND v.file_id=l.file_id)";
constexpr std::string_view kDeleteListedVectors =
    "DELETE FROM vec_chunk WHERE workspace_id=?1 AND file_id IN (SELECT file_id FROM temp.search_removal_list)";

search::SearchResult<void> bind_texts(search::Stmt& st, std::initializer_list<std::string_view> texts) {
  int at = 1;
  for (std::string_view t : texts)
    if (auto b = st.bind_text(at++, t); !b) return b;
  return {};
}

// What one batch did: the last file row it went through (none: no row was
// left), and the files whose vectors it deleted.
struct RemovalBatch {
  std::optional<int64_t> upto;
  std::vector<std::string> vectors_of;
};

// One batch, in the caller's transaction on the index's connection.
search::SearchResult<RemovalBatch> remove_batch(sqlite3* db, const std::string& source_id, int64_t cursor,
                                                int64_t files) {
  RemovalBatch batch;
  {
    auto st = search::Stmt::prepare(db, kBatchEnd);
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_texts(*st, {kWorkspaceId, source_id}); !b) return std::unexpected(b.error());
    if (auto b = st->bind_int64(3, cursor); !b) return std::unexpected(b.error());
    if (auto b = st->bind_int64(4, files); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto upto = *row ? st->int64(0) : search::SearchResult<int64_t>(0);
    if (!upto) return std::unexpected(upto.error());
    if (*upto <= cursor) return batch;
    batch.upto = *upto;
  }
  if (auto b = search::begin_removal_list(db); !b) return std::unexpected(b.error());
  {
    auto st = search::Stmt::prepare(db, kListBatch);
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_texts(*st, {kWorkspaceId, source_id}); !b) return std::unexpected(b.error());
    if (auto b = st->bind_int64(3, cursor); !b) return std::unexpected(b.error());
    if (auto b = st->bind_int64(4, *batch.upto); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  {
    auto st = search::Stmt::prepare(db, kListedWithVectors);
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_texts(*st, {kWorkspaceId}); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return std::unexpected(id.error());
      batch.vectors_of.push_back(std::move(*id));
    }
  }
  if (!batch.vectors_of.empty()) {
    auto st = search::Stmt::prepare(db, kDeleteListedVectors);
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_texts(*st, {kWorkspaceId}); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  if (auto d = search::delete_listed_documents(db, kWorkspaceId); !d) return std::unexpected(d.error());
  return batch;
}

// Moves the batch's size towards kBatchTime from the last batch's time.
int64_t next_batch_files(int64_t files, Clock::duration took) {
  if (took < kBatchTime / 2) return std::min(files * 2, kMostBatchFiles);
  if (took > 2 * kBatchTime) return std::max(files / 2, kFewestBatchFiles);
  return files;
}

}  // namespace

DbResult<void> owe_source_removal(Db& db, std::string_view source_id) {
  auto r = db_execute(db, "INSERT OR REPLACE INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)",
                      {kWorkspaceId, std::string(kSettingSourceRemovalOwedPrefix) + std::string(source_id),
                       std::string(source_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

void remove_source_documents(CoreState& core, const std::string& source_id) {
  if (!core.keyword_index) return;  // left owed to a start that has its index
  int64_t cursor = 0;  // the last file row gone through
  int64_t files = kFirstBatchFiles;
  for (bool first = true;; first = false) {
    if (!first && core.stop.sleep_for(kBetweenBatches)) return;
    if (const auto& begins = job_services(core).source_removal_batch_begins) begins(core);
    if (core.stop.load()) return;
    const auto began = Clock::now();
    search::SearchResult<void> r;
    bool done = false;
    {
      // The index's lock first, then the library's: the keyword writer and
      // the queue's writes wait on these locks between two batches rather
      // than in SQLite's busy wait.
      QueueWriteLock lk(core, give_up_at_stop);
      if (!lk.owns()) return;
      sqlite3* db = core.keyword_index->db();
      RemovalBatch batch;
      r = search::exec_sql(db, "BEGIN IMMEDIATE");
      if (r) {
        auto b = remove_batch(db, source_id, cursor, files);
        if (b) batch = std::move(*b);
        else r = std::unexpected(b.error());
      }
      if (r) r = search::exec_sql(db, "COMMIT");
      if (!r) {
        search::rollback_if_open(db);
      } else {
        // Under the library lock, so the cache's changes queue in commit order.
        for (auto& id : batch.vectors_of) record_vector_change(core, VectorCache::Change{.file_id = std::move(id)});
        if (batch.upto) {
          cursor = *batch.upto;
        } else {
          // A failure here leaves the mark: the next start finds nothing left.
          (void)db_execute(lk.db(), "DELETE FROM setting WHERE workspace_id=?1 AND key=?2",
                           {kWorkspaceId, std::string(kSettingSourceRemovalOwedPrefix) + source_id});
          done = true;
        }
      }
    }
    if (!r) {
      // The mark stays and the next start goes on; the sweep finds the
      // documents by their rows meanwhile.
      log_activity(core, "warn", "core", std::nullopt,
                   bilingual_text(fill_template("移除文件夹的索引没做完，下次启动接着做：{}", {r.error().detail}),
                                  fill_template("Removing a folder's index is not finished; the next start goes on: {}",
                                                {r.error().detail})));
      ask_keyword_sweep(core);
      return;
    }
    if (done) return;
    files = next_batch_files(files, Clock::now() - began);
  }
}

void start_source_removal(const std::shared_ptr<CoreState>& core, const std::string& source_id) {
  // On-demand threads are waited for by the orderly shutdown, after the stop
  // that ends this one.
  if (!spawn_on_demand("qv-source-purge", [core, source_id] { remove_source_documents(*core, source_id); }))
    remove_source_documents(*core, source_id);
}

void finish_owed_source_removals(const std::shared_ptr<CoreState>& core) {
  if (!core->jobs.get().owed_removals_asked.exchange(false)) return;
  std::vector<std::string> owed;
  {
    LibraryLock lk(*core, give_up_at_stop);
    if (!lk.owns()) return;
    auto ids = db_query_list(lk.db(), "SELECT value FROM setting WHERE workspace_id=?1 AND substr(key,1,?2)=?3",
                             {kWorkspaceId, static_cast<int64_t>(kSettingSourceRemovalOwedPrefix.size()),
                              std::string(kSettingSourceRemovalOwedPrefix)},
                             [](DbRow& row) { return row.text(0); });
    if (!ids) return;
    owed = std::move(*ids);
  }
  for (const auto& id : owed) start_source_removal(core, id);
}

void ask_keyword_sweep(CoreState& core) {
  core.jobs.get().sweep_asked.store(true);
  core.stop.ring(kWakeOnJob);
}

bool sweep_keyword_slice(CoreState& core) {
  JobsState& jobs = core.jobs.get();
  if (!core.keyword_index) return false;
  std::unique_lock lk(jobs.sweep_mu, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  if (!jobs.sweep_open) {
    if (!jobs.sweep_asked.exchange(false)) return false;
    jobs.sweep_open = true;
    jobs.sweep_cursor.clear();
  }
  auto at_end = sweep_from(*core.keyword_index, jobs.sweep_cursor);
  if (!at_end) {
    // Busy or failing: tried again at a later turn, from where it was.
    jobs.sweep_asked.store(true);
    jobs.sweep_open = false;
    return false;
  }
  if (*at_end) jobs.sweep_open = false;
  return jobs.sweep_open || jobs.sweep_asked.load();
}

void remove_keyword_documents(CoreState& core, std::span<const std::string> file_ids) {
  if (!core.keyword_index || file_ids.empty()) return;
  size_t next = 0;
  while (next < file_ids.size() && !core.stop.load()) {
    auto r = in_index_transaction(*core.keyword_index, [&](sqlite3* db) -> search::SearchResult<void> {
      const auto until = Clock::now() + kSliceTime;
      for (; next < file_ids.size() && Clock::now() < until; ++next) {
        // Looked at inside the transaction: a row made live again since
        // (a file back at its path) keeps its document.
        auto st = search::Stmt::prepare(db, kDocumentOfDeletedFile);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_text(1, kWorkspaceId); !b) return b;
        if (auto b = st->bind_text(2, file_ids[next]); !b) return b;
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        auto gone = *row ? st->boolean(0) : search::SearchResult<bool>(false);
        if (!gone) return std::unexpected(gone.error());
        if (*gone)
          if (auto d = search::delete_document_rows(db, kWorkspaceId, file_ids[next]); !d) return d;
      }
      return {};
    });
    if (!r) {
      // Left for the sweep, which finds the same documents by their rows.
      ask_keyword_sweep(core);
      return;
    }
  }
  if (next < file_ids.size()) ask_keyword_sweep(core);
}

}  // namespace qv
