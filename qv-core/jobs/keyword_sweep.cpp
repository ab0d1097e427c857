// The sweep of keyword documents whose file row is deleted or gone, and the
// batched removal of a known list of them (see keyword_sweep.h).
#include "qv-core/jobs/keyword_sweep.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/jobs_state.h"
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

}  // namespace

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
