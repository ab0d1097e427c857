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

// One slice of the walk from `cursor` on: the orphans met are deleted, the
// cursor moved past what was looked at. True once the walk reached the end.
search::SearchResult<bool> sweep_from(search::SearchIndex& index, std::string& cursor) {
  bool at_end = false;
  std::string moved = cursor;
  auto r = in_index_transaction(index, [&](sqlite3* db) -> search::SearchResult<void> {
    const auto until = Clock::now() + kSliceTime;
    while (Clock::now() < until) {
      std::vector<std::pair<std::string, bool>> seen;
      {
        auto st = search::Stmt::prepare(db, kNextDocuments);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_text(1, kWorkspaceId); !b) return b;
        if (auto b = st->bind_text(2, moved); !b) return b;
        if (auto b = st->bind_int64(3, kLookedAtOnce); !b) return b;
        for (;;) {
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          auto id = st->text(0);
          auto orphan = st->boolean(1);
          if (!id || !orphan) return std::unexpected(!id ? id.error() : orphan.error());
          seen.emplace_back(std::move(*id), *orphan);
        }
      }
      for (const auto& [id, orphan] : seen)
        if (orphan)
          if (auto d = search::delete_document_rows(db, kWorkspaceId, id); !d) return d;
      if (!seen.empty()) moved = seen.back().first;
      if (static_cast<int64_t>(seen.size()) < kLookedAtOnce) {
        at_end = true;
        break;
      }
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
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
