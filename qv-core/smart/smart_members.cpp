#include "qv-core/smart/smart_members.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "qv-base/clock.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/smart/smart_eval.h"
#include "qv-core/smart/smart_state.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-search/changed_files.h"
#include "qv-search/search_index.h"

namespace qv {

namespace {

constexpr std::string_view kUpsertMember =
    "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES(?1,?2,?3,?4,?5)\n"
    "             ON CONFLICT(workspace_id,folder_id,file_id) DO UPDATE SET why=excluded.why";
constexpr std::string_view kDeleteMember =
    "DELETE FROM smart_member WHERE workspace_id=?1 AND folder_id=?2 AND file_id=?3";

// How long one transaction of a folder's member writes holds the library lock
// at most. The folder of files added this week can gain a million members at
// once (a large folder added, then a start): written in one transaction that
// held every command, worker and the close for most of a minute. They are
// written a slice at a time instead, the lock let go and the stop flag looked
// at between two slices; the basis, written with the last slice only, says
// when the members are whole.
constexpr std::chrono::milliseconds kMemberSliceTime{100};
constexpr size_t kMemberSliceCheckRows = 64;
// The pause between two slices, in which whoever waits for the lock takes it.
constexpr std::chrono::milliseconds kMemberSliceGap{20};
// Members worked out past this many give their freed memory back to the system.
constexpr int64_t kTrimAfterMembers = 50'000;

std::string_view table_name(FolderTable t) {
  switch (t) {
    case FolderTable::Pin: return "smart_pin";
    case FolderTable::Exclude: return "smart_exclude";
    case FolderTable::Member: return "smart_member";
  }
  return "smart_member";
}

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// Runs an already prepared statement again with new values: a folder update
// writes thousands of rows with the same two statements.
DbResult<void> run_again(DbStmt& st, std::initializer_list<DbValue> values) {
  sqlite3_reset(st.handle());
  if (auto b = st.bind(DbParams(values.begin(), values.size())); !b) return std::unexpected(b.error());
  if (auto r = st.step(); !r) return std::unexpected(r.error());
  return {};
}

int64_t clock_ms() { return std::max<int64_t>(now_ms(), 0); }

// Adds the pin mark to a reason, or makes the pin-only reason.
Json with_pin(const Json* reason) {
  if (!reason) return Json::object({{"k", "pin"}, {"pin", true}});
  Json r = *reason;
  r.set("pin", true);
  return r;
}

// Runs `body` inside BEGIN IMMEDIATE on the held connection; rolls back on failure.
template <class F>
std::expected<void, ApiError> in_transaction(Db& db, F&& body) {
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_fail(b.error()));
  if (auto r = body(); !r) {
    db_rollback_quietly(db);
    return std::unexpected(std::move(r.error()));
  }
  if (auto c = db_commit(db); !c) {
    db_rollback_quietly(db);
    return std::unexpected(db_fail(c.error()));
  }
  return {};
}

void log_match_failure(CoreState& core, const ApiError& e) {
  // A pass ended by the close failed nothing: the start's pass works out
  // what it left from the change records.
  if (core.stop.load()) return;
  log_activity(core, "warn", "smart", std::string_view(e.code),
               bilingual_text("智能文件夹对照没成功：" + e.msg, "Matching smart folders failed: " + api_error_text_en(e)));
}

bool uses_synonyms(const Rule& r) { return !r.words.empty() && r.syn; }

// Whether a rule's members depend on the keyword index.
bool reads_index(const Rule& r) { return !r.words.empty() || !r.exclude.empty(); }

// What a folder's members were worked out from: the rule with the time window
// it gives (as text), the library's change count of files, pins and
// exclusions, and the keyword index's change count (-1 for a rule that reads
// no words). The same rule text means the rule selects by the same
// conditions; the counts tell which changes came after.
struct FolderBasis {
  std::string rule;
  int64_t files_at = -1;
  int64_t index_at = -1;
};

// Changes to more files than this share of the library (or than the floor, in
// a small library) are matched by working the folder out again over every
// file: matching file by file costs more per file than a pass over all. At
// 100,000 files a start that matches 1,000 changed files against 12 folders
// costs about a third of one that works them out over every file, so the two
// cost the same near 3% of the files.
constexpr int64_t kChangedShareDivisor = 30;
constexpr int64_t kChangedFilesFloor = 64;

// The basis a folder's members worked out now would have. Nothing for a
// window that moves with the clock ("modified in the last N days"), which is
// never the same twice, or where a count cannot be read.
std::expected<std::optional<FolderBasis>, ApiError> members_basis(CoreState& core, const Rule& rule) {
  FolderBasis basis{rule_to_json(rule)};
  if (rule.time) {
    if (rule.time->kind == "modified_days" || rule.time->kind == "added_days") return std::nullopt;
    const int64_t now = now_ms();
    if (auto w = time_window(*rule.time, now, local_year_start_ms(now))) {
      basis.rule += "|" + std::string(w->column) + " " + std::to_string(w->lower) + " " + std::to_string(w->upper);
    }
  }
  {
    LibraryLock lk(core);
    auto n = db_query_row(lk.db(), "SELECT n FROM smart_changes WHERE id=1", {}, [](DbRow& r) { return r.i64(0); });
    if (!n) return std::unexpected(db_fail(n.error()));
    if (!*n) return std::nullopt;
    basis.files_at = **n;
  }
  if (!reads_index(rule)) return basis;
  if (!core.keyword_index) return std::nullopt;
  auto changes = search::read_index_changes(*core.keyword_index);
  if (!changes) return std::unexpected(search_error_to_api_error(changes.error()));
  if (*changes < 0) return std::nullopt;
  basis.index_at = *changes;
  return basis;
}

std::expected<std::optional<FolderBasis>, ApiError> stored_basis(CoreState& core, std::string_view folder_id) {
  LibraryLock lk(core);
  auto r = db_query_row(lk.db(),
                        "SELECT basis, files_at, index_at FROM smart_folder_basis WHERE workspace_id=?1 AND folder_id=?2",
                        {kWorkspaceId, folder_id},
                        [](DbRow& row) { return FolderBasis{row.text(0), row.i64(1), row.i64(2)}; });
  if (!r) return std::unexpected(db_fail(r.error()));
  return *r;
}

// Keeps the basis of a folder's members, or forgets it when there is none;
// inside the transaction that wrote the members.
std::expected<void, ApiError> write_basis(Db& db, std::string_view folder_id, const std::optional<FolderBasis>& b) {
  auto kept = b ? db_execute(db,
                             "INSERT INTO smart_folder_basis(workspace_id,folder_id,basis,files_at,index_at) "
                             "VALUES(?1,?2,?3,?4,?5)\n"
                             "ON CONFLICT(workspace_id,folder_id) DO UPDATE SET basis=excluded.basis,"
                             "files_at=excluded.files_at,index_at=excluded.index_at",
                             {kWorkspaceId, folder_id, b->rule, b->files_at, b->index_at})
                : db_execute(db, "DELETE FROM smart_folder_basis WHERE workspace_id=?1 AND folder_id=?2",
                             {kWorkspaceId, folder_id});
  if (!kept) return std::unexpected(db_fail(kept.error()));
  return {};
}

// The files changed since `was` (library and, for a rule reading words,
// keyword index), or nothing when they are too many to match one by one or a
// change (to synonyms) may have changed every file's match.
std::expected<std::optional<std::vector<std::string>>, ApiError> files_changed_since(CoreState& core,
                                                                                     const FolderBasis& was,
                                                                                     bool index_too) {
  FileIdSet changed;
  size_t most = 0;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto files = db_query_row(db, "SELECT COALESCE(SUM(n),0) FROM file_count WHERE workspace_id=?1", {kWorkspaceId},
                              [](DbRow& r) { return r.i64(0); });
    if (!files) return std::unexpected(db_fail(files.error()));
    most = static_cast<size_t>(std::max(files->value_or(0) / kChangedShareDivisor, kChangedFilesFloor));
    auto rows = db_query_list(db,
                              "SELECT file_id FROM smart_changed_file WHERE seq>?1 AND workspace_id=?2 LIMIT ?3",
                              {was.files_at, kWorkspaceId, static_cast<int64_t>(most) + 1},
                              [](DbRow& r) { return r.text(0); });
    if (!rows) return std::unexpected(db_fail(rows.error()));
    changed.insert(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  if (changed.size() > most) return std::nullopt;
  if (index_too) {
    if (!core.keyword_index) return std::nullopt;
    auto in_index = search::read_changed_files(*core.keyword_index, kWorkspaceId, was.index_at, most);
    if (!in_index) return std::unexpected(search_error_to_api_error(in_index.error()));
    if (in_index->every_file || in_index->too_many) return std::nullopt;
    changed.insert(std::make_move_iterator(in_index->file_ids.begin()),
                   std::make_move_iterator(in_index->file_ids.end()));
    if (changed.size() > most) return std::nullopt;
  }
  return std::vector<std::string>(changed.begin(), changed.end());
}

std::expected<int64_t, ApiError> sync_folder_whole(CoreState& core, std::string_view folder_id);

// Brings a folder whose rule is unchanged up to date for the listed files
// only: their members, with pins and exclusions, are what a whole update
// would give them; other members stay as they are. Keeps `now` as the basis.
// The caller holds `smart_sync_lock`.
std::expected<void, ApiError> sync_folder_files(CoreState& core, const SmartFolderRule& folder,
                                                const std::vector<std::string>& file_ids, const FolderBasis& now) {
  auto members = evaluate_smart_rule_for_files(core, folder.rule, file_ids);
  if (!members) return std::unexpected(std::move(members.error()));
  const int64_t stamp = clock_ms();
  bool changed = false;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto done = in_transaction(db, [&]() -> std::expected<void, ApiError> {
      // A folder deleted while its rule was evaluated keeps no rows.
      auto folder_live = smart_folder_is_live(db, folder.id);
      if (!folder_live) return std::unexpected(db_fail(folder_live.error()));
      if (!*folder_live) return {};
      auto remove = db_prepare(db, kDeleteMember);
      if (!remove) return std::unexpected(db_fail(remove.error()));
      auto upsert = db_prepare(db, kUpsertMember);
      if (!upsert) return std::unexpected(db_fail(upsert.error()));
      auto stored = db_prepare(db, "SELECT why FROM smart_member WHERE workspace_id=?1 AND folder_id=?2 AND file_id=?3");
      if (!stored) return std::unexpected(db_fail(stored.error()));
      // Asked here, inside the transaction: a file deleted while the rule was
      // evaluated is no member.
      auto is_live = db_prepare(db, "SELECT 1 FROM file WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL");
      if (!is_live) return std::unexpected(db_fail(is_live.error()));
      for (const auto& id : file_ids) {
        sqlite3_reset(is_live->handle());
        const DbValue file_key[] = {kWorkspaceId, id};
        if (auto b = is_live->bind(file_key); !b) return std::unexpected(db_fail(b.error()));
        auto live = is_live->step();
        if (!live) return std::unexpected(db_fail(live.error()));
        std::optional<Json> why;
        if (*live) {
          auto excluded = smart_exclude_exists(db, folder.id, id);
          if (!excluded) return std::unexpected(db_fail(excluded.error()));
          if (!*excluded) {
            if (auto it = members->find(id); it != members->end()) why = it->second;
            auto pinned = smart_pin_exists(db, folder.id, id);
            if (!pinned) return std::unexpected(db_fail(pinned.error()));
            if (*pinned) why = with_pin(why ? &*why : nullptr);
          }
        }
        sqlite3_reset(stored->handle());
        const DbValue key[] = {kWorkspaceId, folder.id, id};
        if (auto b = stored->bind(key); !b) return std::unexpected(db_fail(b.error()));
        auto has = stored->step();
        if (!has) return std::unexpected(db_fail(has.error()));
        std::optional<std::string> current;
        if (*has) current = DbRow(*stored).text(0);
        if (!why) {
          if (!current) continue;
          if (auto d = run_again(*remove, {kWorkspaceId, folder.id, id}); !d) return std::unexpected(db_fail(d.error()));
          changed = true;
          continue;
        }
        std::string text = json_write(*why);
        if (current == text) continue;
        if (auto u = run_again(*upsert, {kWorkspaceId, folder.id, id, std::move(text), stamp}); !u) {
          return std::unexpected(db_fail(u.error()));
        }
        changed = true;
      }
      return write_basis(db, folder.id, now);
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  if (changed) mark_state_changed(core);
  return {};
}

// One folder at start-up: passed over when nothing it reads changed since its
// basis, matched for the changed files only when its rule is the same and they
// are few, worked out again over every file otherwise.
std::expected<void, ApiError> bring_folder_current(CoreState& core, const SmartFolderRule& folder) {
  std::lock_guard sync(core.smart.get().smart_sync_lock);
  // Read before anything the rule reads: a change made meanwhile comes after
  // the kept basis and is matched next time.
  auto now = members_basis(core, folder.rule);
  if (!now) return std::unexpected(std::move(now.error()));
  auto was = stored_basis(core, folder.id);
  if (!was) return std::unexpected(std::move(was.error()));
  const bool same_rule = *now && *was && (*was)->rule == (*now)->rule && (*was)->files_at >= 0 &&
                         (!reads_index(folder.rule) || (*was)->index_at >= 0);
  if (same_rule) {
    const FolderBasis& w = **was;
    const FolderBasis& n = **now;
    if (w.files_at == n.files_at && w.index_at == n.index_at) return {};  // current already
    auto changed = files_changed_since(core, w, reads_index(folder.rule) && w.index_at != n.index_at);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) return sync_folder_files(core, folder, **changed, n);
  }
  auto r = sync_folder_whole(core, folder.id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Change rows forgotten in one statement: after a large folder was added there
// is one for every file, and forgetting a million at once held the library
// lock for seconds.
constexpr int64_t kForgetSlice = 5000;

// Forgets the changes every live folder's basis has passed (all of them when
// no folder keeps a basis: a folder made later is worked out over every file).
// The caller holds `smart_sync_lock`, so no basis is written meanwhile.
std::expected<void, ApiError> forget_passed_changes(CoreState& core) {
  std::optional<int64_t> index_before;
  std::optional<int64_t> files_before;
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto lows = db_query_row(
        db,
        "SELECT COALESCE(MIN(CASE WHEN b.files_at>=0 THEN b.files_at END),(SELECT n FROM smart_changes WHERE id=1)),"
        " MIN(CASE WHEN b.index_at>=0 THEN b.index_at END)"
        " FROM smart_folder_basis b JOIN smart_folder f ON f.id=b.folder_id AND f.workspace_id=b.workspace_id"
        " WHERE b.workspace_id=?1 AND f.deleted_at IS NULL",
        {kWorkspaceId}, [](DbRow& r) {
          return std::pair(r.is_null(0) ? int64_t{-1} : r.i64(0),
                           r.is_null(1) ? std::optional<int64_t>() : std::optional<int64_t>(r.i64(1)));
        });
    if (!lows) return std::unexpected(db_fail(lows.error()));
    if (*lows && (*lows)->first >= 0) files_before = (*lows)->first;
    if (*lows) index_before = (*lows)->second;
  }
  // A slice at a time, the lock let go between; a close leaves the rest to a
  // later start (rows no basis needs any more are only forgotten later).
  for (bool first = true; files_before; first = false) {
    if (core.stop.load()) return {};
    if (!first) std::this_thread::sleep_for(kMemberSliceGap);
    LibraryLock lk(core);
    auto d = db_execute(lk.db(),
                        "DELETE FROM smart_changed_file WHERE (workspace_id,file_id) IN (SELECT workspace_id,file_id "
                        "FROM smart_changed_file WHERE seq<=?1 LIMIT ?2)",
                        {*files_before, kForgetSlice});
    if (!d) return std::unexpected(db_fail(d.error()));
    if (*d < kForgetSlice) break;
  }
  if (!core.keyword_index) return {};
  if (!index_before) {
    auto changes = search::read_index_changes(*core.keyword_index);
    if (!changes) return std::unexpected(search_error_to_api_error(changes.error()));
    if (*changes < 0) return {};
    index_before = *changes;
  }
  if (auto f = search::forget_changed_files(*core.keyword_index, *index_before); !f) {
    return std::unexpected(search_error_to_api_error(f.error()));
  }
  return {};
}

// Recomputes the folders whose rule `take` accepts, each over every file.
template <class Pred>
std::expected<int64_t, ApiError> recompute_where(CoreState& core, Pred&& take) {
  auto folders = load_smart_folders(core);
  if (!folders) return std::unexpected(std::move(folders.error()));
  int64_t n = 0;
  for (const auto& f : *folders) {
    if (!take(f.rule)) continue;
    if (auto r = sync_smart_folder(core, f.id); !r) return std::unexpected(std::move(r.error()));
    ++n;
  }
  return n;
}

}  // namespace

ApiError smart_folder_missing_error() {
  return api_error("E_NOT_FOUND", "err.core.smartFolderMissing", "这个智能文件夹已经不在了");
}

std::expected<std::vector<SmartFolderRule>, ApiError> load_smart_folders(CoreState& core) {
  LibraryLock lk(core);
  auto rows = db_query_list(lk.db(),
                            "SELECT id, rule FROM smart_folder WHERE workspace_id=?1 AND deleted_at IS NULL "
                            "ORDER BY sort, created_at",
                            {kWorkspaceId}, [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
  if (!rows) return std::unexpected(db_fail(rows.error()));
  std::vector<SmartFolderRule> out;
  out.reserve(rows->size());
  for (auto& [id, text] : *rows) {
    auto rule = rule_from_json(text);
    out.push_back({std::move(id), rule ? std::move(*rule) : Rule{}});
  }
  return out;
}

std::expected<SmartFolderRule, ApiError> load_smart_folder(CoreState& core, std::string_view folder_id) {
  auto all = load_smart_folders(core);
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& f : *all) {
    if (f.id == folder_id) return std::move(f);
  }
  return std::unexpected(smart_folder_missing_error());
}

std::expected<FileIdSet, ApiError> read_folder_file_set(CoreState& core, FolderTable table,
                                                        std::string_view folder_id) {
  const std::string sql =
      "SELECT file_id FROM " + std::string(table_name(table)) + " WHERE workspace_id=?1 AND folder_id=?2";
  LibraryLock lk(core);
  auto rows = db_query_list(lk.db(), sql, {kWorkspaceId, folder_id}, [](DbRow& r) { return r.text(0); });
  if (!rows) return std::unexpected(db_fail(rows.error()));
  return FileIdSet(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

std::expected<FileIdSet, ApiError> filter_live_file_ids(CoreState& core, const FileIdSet& ids) {
  FileIdSet out;
  LibraryLock lk(core);
  for (const auto& id : ids) {
    auto r = db_query_row(lk.db(), "SELECT 1 FROM file WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                          {kWorkspaceId, id}, [](DbRow& row) { return row.i64(0); });
    if (!r) return std::unexpected(db_fail(r.error()));
    if (*r) out.insert(id);
  }
  return out;
}

std::expected<int64_t, ApiError> sync_smart_folder(CoreState& core, std::string_view folder_id) {
  std::lock_guard sync(core.smart.get().smart_sync_lock);
  return sync_folder_whole(core, folder_id);
}

namespace {

// What turns the stored members into the new ones: the rows to delete and the
// rows to write. A member whose stored reason is already this text would only
// be rewritten with itself; skipping it keeps a recompute of a library that has
// not changed down to reading. The stored rows are set against the new members
// as they are read, not kept: at a million members a copy of them and a map
// over it cost more memory than the members themselves.
struct MemberChanges {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> written;
};

// A folder's new members: the ids whose reason is the rule's own ({"k":"rule"},
// a rule without words) kept by id alone, and the others with their reasons.
struct NewMembers {
  FileIdSet by_rule;
  MemberMap with_reason;
  size_t size() const { return by_rule.size() + with_reason.size(); }
};

// Takes the members whose stored row is already theirs out of `members`; the
// ones left are the rows to write.
DbResult<MemberChanges> stored_member_changes(Db& db, std::string_view folder_id, NewMembers& members) {
  const std::string rule_text = json_write(rule_reason());
  auto st = db_prepare(db, "SELECT file_id, why FROM smart_member WHERE workspace_id=?1 AND folder_id=?2");
  if (!st) return std::unexpected(st.error());
  const DbValue params[] = {kWorkspaceId, folder_id};
  if (auto b = st->bind(params); !b) return std::unexpected(b.error());
  MemberChanges out;
  std::string id;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    DbRow r(*st);
    id.assign(r.text_view(0));
    const std::string_view why = r.text_view(1);
    if (!r.ok()) return std::unexpected(*r.error());
    if (auto k = members.by_rule.find(id); k != members.by_rule.end()) {
      if (why == rule_text) members.by_rule.erase(k);
    } else if (auto it = members.with_reason.find(id); it != members.with_reason.end()) {
      if (json_write(it->second) == why) members.with_reason.erase(it);
    } else {
      out.removed.push_back(id);
    }
  }
  for (const auto& member : members.by_rule) out.written.emplace_back(member, rule_text);
  for (const auto& [member, why] : members.with_reason) out.written.emplace_back(member, json_write(why));
  return out;
}

// The answer of a member write ended by the program's close between two slices.
ApiError members_write_stopped() {
  DbError e;
  e.code = SQLITE_INTERRUPT;
  e.msg = "interrupted";
  return db_fail(e);
}

// `sync_smart_folder` with `smart_sync_lock` already held.
std::expected<int64_t, ApiError> sync_folder_whole(CoreState& core, std::string_view folder_id) {
  auto folder = load_smart_folder(core, folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Read before the rule is: a change made while it is evaluated leaves the
  // stored basis behind, so the next start works the folder out again.
  auto basis = members_basis(core, folder->rule);
  if (!basis) return std::unexpected(std::move(basis.error()));
  // A rule without words gives every member the same reason: its members are
  // kept by id (the folder of files added this week holds every file).
  auto members = std::make_optional<NewMembers>();
  if (folder->rule.words.empty()) {
    auto ids = evaluate_rule_ids(core, folder->rule);
    if (!ids) return std::unexpected(std::move(ids.error()));
    members->by_rule = std::move(*ids);
  } else {
    auto found = evaluate_smart_rule(core, folder->rule, std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    members->with_reason = std::move(*found);
  }
  auto pins = read_folder_file_set(core, FolderTable::Pin, folder_id);
  if (!pins) return std::unexpected(std::move(pins.error()));
  auto excludes = read_folder_file_set(core, FolderTable::Exclude, folder_id);
  if (!excludes) return std::unexpected(std::move(excludes.error()));
  for (const auto& id : *excludes) {
    members->by_rule.erase(id);
    members->with_reason.erase(id);
  }
  if (!pins->empty()) {
    auto live = filter_live_file_ids(core, *pins);
    if (!live) return std::unexpected(std::move(live.error()));
    const Json by_rule = rule_reason();
    for (const auto& id : *live) {
      if (members->by_rule.erase(id)) {
        members->with_reason[id] = with_pin(&by_rule);
        continue;
      }
      auto it = members->with_reason.find(id);
      members->with_reason[id] = with_pin(it == members->with_reason.end() ? nullptr : &it->second);
    }
  }

  const int64_t stamp = clock_ms();
  int64_t vanished = 0;
  // The stored members are read, and set against the new ones, beside the
  // library lock when a read-only connection opens: the folder of files added
  // this week can hold every file, and only the members that differ are
  // written under the lock. Nothing else writes a folder's members while
  // `smart_sync_lock` is held, except deleting the folder, which the write
  // transaction looks for.
  // Once the changes are known the members are not needed any more: at a
  // million members they are hundreds of megabytes, given back before the writes.
  const int64_t member_count = static_cast<int64_t>(members->size());
  auto drop_members = [&] { members.reset(); };
  std::optional<MemberChanges> changes;
  if (auto ro = open_library_db_readonly(core.data_dir)) {
    sqlite3_progress_handler(
        ro->handle(), 1000, [](void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; },
        &core.stop);
    auto found = stored_member_changes(*ro, folder_id, *members);
    if (!found) return std::unexpected(db_fail(found.error()));
    changes = std::move(*found);
    drop_members();
    if (member_count >= kTrimAfterMembers) trim_freed_memory();
  }
  size_t removed_at = 0, written_at = 0;
  for (bool first = true, whole = false; !whole; first = false) {
    if (!first) {
      if (core.stop.load()) return std::unexpected(members_write_stopped());
      // The lock is not handed over in turn: taken again at once, it would go
      // to this pass slice after slice while the commands waiting for it
      // never woke to take it.
      std::this_thread::sleep_for(kMemberSliceGap);
    }
    LibraryLock lk(core);
    Db& db = lk.db();
    auto done = in_transaction(db, [&]() -> std::expected<void, ApiError> {
      auto folder_live = smart_folder_is_live(db, folder_id);
      if (!folder_live) return std::unexpected(db_fail(folder_live.error()));
      if (!*folder_live) {  // deleted while its rule was worked out: no rows
        whole = true;
        return {};
      }
      if (!changes) {
        auto found = stored_member_changes(db, folder_id, *members);
        if (!found) return std::unexpected(db_fail(found.error()));
        changes = std::move(*found);
        drop_members();
      }
      auto remove = db_prepare(db, kDeleteMember);
      if (!remove) return std::unexpected(db_fail(remove.error()));
      auto upsert = db_prepare(db, kUpsertMember);
      if (!upsert) return std::unexpected(db_fail(upsert.error()));
      const auto slice_end = std::chrono::steady_clock::now() + kMemberSliceTime;
      size_t rows = 0;
      auto slice_full = [&] {
        return ++rows % kMemberSliceCheckRows == 0 && std::chrono::steady_clock::now() >= slice_end;
      };
      for (; removed_at < changes->removed.size(); ++removed_at) {
        if (slice_full()) return {};
        if (auto d = run_again(*remove, {kWorkspaceId, folder_id, changes->removed[removed_at]}); !d)
          return std::unexpected(db_fail(d.error()));
      }
      for (; written_at < changes->written.size(); ++written_at) {
        if (slice_full()) return {};
        auto& [id, text] = changes->written[written_at];
        if (auto u = run_again(*upsert, {kWorkspaceId, folder_id, id, std::move(text), stamp}); !u) {
          return std::unexpected(db_fail(u.error()));
        }
      }
      // Files deleted while the rule was evaluated.
      auto gone = db_execute(db,
                             "DELETE FROM smart_member WHERE workspace_id=?1 AND folder_id=?2\n"
                             "           AND file_id IN (SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS "
                             "NOT NULL)",
                             {kWorkspaceId, folder_id});
      if (!gone) return std::unexpected(db_fail(gone.error()));
      vanished = *gone;
      whole = true;
      return write_basis(db, folder_id, *basis);
    });
    if (!done) {
      // A slice that failed is rolled back, the slices before it stay: the
      // basis is unwritten, so the next start works the folder out again, and
      // so does the next pass of this run.
      if (!core.stop.load()) core.smart.get().unfinished.insert(std::string(folder_id));
      return std::unexpected(std::move(done.error()));
    }
  }
  core.smart.get().unfinished.erase(std::string(folder_id));
  mark_state_changed(core);
  return std::max<int64_t>(member_count - vanished, 0);
}

// Works out again, over every file, the folders an earlier update left half
// updated; the caller holds `smart_sync_lock`. One that fails again stays for
// the pass after, and keeps no other folder or file from its update; one
// deleted meanwhile is forgotten.
void redo_unfinished_folders(CoreState& core) {
  auto& unfinished = core.smart.get().unfinished;
  const std::vector<std::string> ids(unfinished.begin(), unfinished.end());
  for (const auto& id : ids) {
    if (core.stop.load()) return;
    auto r = sync_folder_whole(core, id);
    if (!r && r.error().key == smart_folder_missing_error().key) unfinished.erase(id);
  }
}

}  // namespace

std::expected<void, ApiError> sync_files_memberships(CoreState& core, const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return {};
  std::lock_guard sync(core.smart.get().smart_sync_lock);
  redo_unfinished_folders(core);
  auto folders = load_smart_folders(core);
  if (!folders) return std::unexpected(std::move(folders.error()));
  if (folders->empty()) return {};
  auto live = filter_live_file_ids(core, FileIdSet(file_ids.begin(), file_ids.end()));
  if (!live) return std::unexpected(std::move(live.error()));

  // Per live file, its reason in each folder (none where the rule does not take it).
  struct Reasons {
    std::string id;
    std::vector<std::optional<Json>> by_folder;
  };
  std::vector<Reasons> reasons;
  std::vector<std::string> gone;
  for (const auto& id : file_ids) {
    if (!live->contains(id)) {
      gone.push_back(id);
      continue;
    }
    Reasons r{id, {}};
    r.by_folder.reserve(folders->size());
    for (const auto& f : *folders) {
      auto m = evaluate_smart_rule(core, f.rule, id);
      if (!m) return std::unexpected(std::move(m.error()));
      auto it = m->find(id);
      r.by_folder.push_back(it == m->end() ? std::nullopt : std::optional<Json>(std::move(it->second)));
    }
    reasons.push_back(std::move(r));
  }

  const int64_t stamp = clock_ms();
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto done = in_transaction(db, [&]() -> std::expected<void, ApiError> {
      // A file that is not live loses its member and pin rows.
      for (const auto& id : gone) {
        for (std::string_view sql : {"DELETE FROM smart_member WHERE workspace_id=?1 AND file_id=?2",
                                     "DELETE FROM smart_pin WHERE workspace_id=?1 AND file_id=?2"}) {
          if (auto d = db_execute(db, sql, {kWorkspaceId, id}); !d) return std::unexpected(db_fail(d.error()));
        }
      }
      for (const auto& r : reasons) {
        // No folder takes it and it has no member or pin row: nothing to write
        // (a new file outside every rule, the common case while indexing).
        const bool taken = std::ranges::any_of(r.by_folder, [](const auto& w) { return w.has_value(); });
        if (!taken) {
          auto rows = db_query_row(db,
                                   "SELECT EXISTS(SELECT 1 FROM smart_member WHERE workspace_id=?1 AND file_id=?2) OR "
                                   "EXISTS(SELECT 1 FROM smart_pin WHERE workspace_id=?1 AND file_id=?2)",
                                   {kWorkspaceId, r.id}, [](DbRow& row) { return row.flag(0); });
          if (!rows) return std::unexpected(db_fail(rows.error()));
          if (*rows && !**rows) continue;
        }
        for (size_t i = 0; i < folders->size(); ++i) {
          const std::string& folder = (*folders)[i].id;
          auto excluded = smart_exclude_exists(db, folder, r.id);
          if (!excluded) return std::unexpected(db_fail(excluded.error()));
          auto pinned = smart_pin_exists(db, folder, r.id);
          if (!pinned) return std::unexpected(db_fail(pinned.error()));
          std::optional<Json> why;
          if (!*excluded) {
            why = r.by_folder[i];
            if (*pinned) why = with_pin(why ? &*why : nullptr);
          }
          auto w = why ? db_execute(db, kUpsertMember, {kWorkspaceId, folder, r.id, json_write(*why), stamp})
                       : db_execute(db, kDeleteMember, {kWorkspaceId, folder, r.id});
          if (!w) return std::unexpected(db_fail(w.error()));
        }
      }
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  mark_state_changed(core);
  return {};
}

std::expected<void, ApiError> sync_file_memberships(CoreState& core, std::string_view file_id) {
  return sync_files_memberships(core, {std::string(file_id)});
}

std::expected<void, ApiError> refresh_smart_folder(CoreState& core, std::string_view folder_id) {
  auto folder = load_smart_folder(core, folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!folder->rule.time) return {};
  auto r = sync_smart_folder(core, folder_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

DbResult<void> purge_deleted_smart_rows(Db& db) {
  for (FolderTable t : {FolderTable::Member, FolderTable::Pin}) {
    const std::string sql = "DELETE FROM " + std::string(table_name(t)) +
                            " WHERE workspace_id=?1 AND file_id IN (SELECT id FROM file WHERE workspace_id=?1 AND "
                            "deleted_at IS NOT NULL)";
    if (auto r = db_execute(db, sql, {kWorkspaceId}); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, ApiError> purge_removed_source_smart_rows(CoreState& core, std::string_view source_id) {
  // A slice's time under the library lock, and the files looked at per statement.
  constexpr std::chrono::milliseconds kSliceTime{100};
  constexpr int64_t kFilesAtOnce = 256;
  int64_t cursor = 0;  // the last file row looked at
  bool pins_done = false;
  for (bool at_end = false; !at_end;) {
    if (core.stop.load()) return {};
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return {};
    Db& db = lk.db();
    int64_t moved = cursor;
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_fail(b.error()));
    auto r = [&]() -> DbResult<void> {
      // Pins are few, and have no index by file: each is looked at once.
      if (!pins_done) {
        auto p = db_execute(db,
                            "DELETE FROM smart_pin WHERE workspace_id=?1 AND EXISTS(SELECT 1 FROM file f WHERE "
                            "f.id=smart_pin.file_id AND f.source_id=?2 AND f.deleted_at IS NOT NULL)",
                            {kWorkspaceId, source_id});
        if (!p) return std::unexpected(p.error());
      }
      const auto until = std::chrono::steady_clock::now() + kSliceTime;
      while (!at_end && std::chrono::steady_clock::now() < until) {
        auto files = db_query_list(db,
                                   "SELECT rowid, id FROM file WHERE workspace_id=?1 AND source_id=?2 AND "
                                   "deleted_at IS NOT NULL AND rowid>?3 ORDER BY rowid LIMIT ?4",
                                   {kWorkspaceId, source_id, moved, kFilesAtOnce},
                                   [](DbRow& row) { return std::pair(row.i64(0), row.text(1)); });
        if (!files) return std::unexpected(files.error());
        for (const auto& [rowid, id] : *files) {
          auto m = db_execute(db, "DELETE FROM smart_member WHERE workspace_id=?1 AND file_id=?2", {kWorkspaceId, id});
          if (!m) return std::unexpected(m.error());
          moved = rowid;
        }
        at_end = static_cast<int64_t>(files->size()) < kFilesAtOnce;
      }
      return {};
    }();
    if (!r) {
      db_rollback_quietly(db);
      return std::unexpected(db_fail(r.error()));
    }
    if (auto c = db_commit(db); !c) return std::unexpected(db_fail(c.error()));
    pins_done = true;
    cursor = moved;
  }
  mark_state_changed(core);
  return {};
}

namespace {

// How long the start's pass waits for the scans under way before it goes on anyway.
constexpr std::chrono::seconds kScanWaitLimit{120};

// Waits while a scan is queued or runs (the start's rescan of every source),
// at most kScanWaitLimit, looking at the stop flag between looks. A scan of a
// large folder holds its walk's entries and the known rows, and a folder worked
// out over every file holds its members: a million each, hundreds of megabytes
// each, which the pass keeps from being held at the same time.
void wait_for_scans(CoreState& core) {
  const auto until = std::chrono::steady_clock::now() + kScanWaitLimit;
  while (!core.stop.load() && std::chrono::steady_clock::now() < until) {
    {
      // The scan's comparison may hold the library for tens of seconds; the
      // stop ends the wait (it rolls back only then).
      LibraryLock lk(core, give_up_at_stop);
      if (!lk.owns()) return;
      auto scanning = db_query_row(lk.db(),
                                   "SELECT EXISTS(SELECT 1 FROM job WHERE workspace_id=?1 AND kind='scan' AND status IN "
                                   "('queued','running'))",
                                   {kWorkspaceId}, [](DbRow& r) { return r.flag(0); });
      if (!scanning || !scanning->value_or(false)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::expected<int64_t, ApiError> recompute_smart_folders_on_start(CoreState& core) {
  wait_for_scans(core);
  if (core.stop.load()) return 0;
  auto folders = load_smart_folders(core);
  if (!folders) return std::unexpected(std::move(folders.error()));
  int64_t n = 0;
  for (const auto& f : *folders) {
    // Closing: the folders not reached are worked out at the next start.
    if (core.stop.load()) return n;
    if (auto r = bring_folder_current(core, f); !r) {
      // A read ended by the close is no failure: the next start does it again.
      if (core.stop.load()) return n;
      return std::unexpected(std::move(r.error()));
    }
    ++n;
  }
  if (core.stop.load()) return n;
  std::lock_guard sync(core.smart.get().smart_sync_lock);
  if (auto r = forget_passed_changes(core); !r) return std::unexpected(std::move(r.error()));
  return n;
}

std::expected<int64_t, ApiError> recompute_synonym_smart_folders(CoreState& core) {
  return recompute_where(core, uses_synonyms);
}

void match_smart_folders_after_scan(CoreState& core, const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return;
  if (file_ids.size() <= kPerFileMatchLimit) {
    for (const auto& id : file_ids) {
      if (auto r = sync_file_memberships(core, id); !r) return log_match_failure(core, r.error());
    }
    return;
  }
  // Many files changed at once: every folder is worked out again.
  if (auto r = recompute_where(core, [](const Rule&) { return true; }); !r) log_match_failure(core, r.error());
}

void match_file_to_smart_folders(CoreState& core, std::string_view file_id) {
  if (auto r = sync_file_memberships(core, file_id); !r) log_match_failure(core, r.error());
}

void match_files_to_smart_folders(CoreState& core, const std::vector<std::string>& file_ids) {
  // Run by the keyword index's writer after a batch: its wait for a library
  // held by a long write (a scan's comparison) ends at the stop, and the
  // start's pass then works the folders out.
  if (file_ids.empty()) return;
  if (LibraryLock lk(core, give_up_at_stop); !lk.owns()) return;
  if (auto r = sync_files_memberships(core, file_ids); !r) log_match_failure(core, r.error());
}

}  // namespace qv
