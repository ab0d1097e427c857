// The library's SQLite is built with its pre-update hook; this declares it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "qv-core/sources/name_search_members.h"

#include <sqlite3.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "qv-base/json.h"
#include "qv-core/commands/command_errors.h"

namespace qv {
namespace {

// One member of a search by its place in the list: newest first. Files of
// one time are ordered by id, which is read only for the page.
struct Member {
  int64_t mtime = 0;
  int64_t rowid = 0;
};

bool newer(const Member& a, const Member& b) { return a.mtime > b.mtime; }

struct KeptSearch {
  int64_t data_version = 0;  // of the library when last brought up to date
  uint64_t reports = 0;      // the other connections' reports by then
  std::string sources;       // the source rows' ids and statuses when read
  uint64_t seen = 0;         // the changes of this connection judged so far
  uint64_t reported_seen = 0;  // the changes the other connections reported, judged so far
  std::vector<bool> members;    // by row id
  std::vector<Member> ordered;  // every member, newest first: the total is its size
};

// A log of changed file row ids, change number `base` at changed.front().
struct ChangeLog {
  uint64_t base = 0;
  std::vector<int64_t> changed;

  uint64_t end() const { return base + changed.size(); }
  // The changes from `from` on; none when some of them are no longer logged.
  std::optional<std::vector<int64_t>> since(uint64_t from) const {
    if (from < base) return std::nullopt;
    return std::vector<int64_t>(changed.begin() + static_cast<std::ptrdiff_t>(std::min(from, end()) - base),
                                changed.end());
  }
  void forget_before(uint64_t at) {
    at = std::clamp(at, base, end());
    changed.erase(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(at - base));
    base = at;
  }
};

// A scan writes a few changes a file; past this many unread ones, judging
// them one by one costs about what reading the members afresh does.
constexpr size_t kMostLoggedChanges = size_t{1} << 18;
// A handful of searches are typed at once; more are forgotten.
constexpr size_t kMostKeptSearches = 16;
// The members all kept searches hold together, at 16 bytes each plus a bit
// per file; past it the others are forgotten, so a few searches for names
// every file holds do not keep hundreds of megabytes.
constexpr size_t kMostKeptMembers = size_t{4} << 20;
// A fresh read of this many members leaves large freed blocks behind; they
// are handed back to the system when the request is done.
constexpr size_t kMembersWorthTrimming = 50'000;

// The file rows changed through other connections of this process on one
// library file, in the order their transactions ended, and how many reports
// made them.
struct Reported {
  std::mutex mu;
  uint64_t reports = 0;
  ChangeLog log;
  // The same changes as they are made, before their transaction ends (so
  // rolled-back ones too), for the follows (`hold_file_change_place`). Kept from the
  // oldest follow's start and from the start of each batch still open: a
  // follow begun during a batch is given the batch's earlier changes too.
  ChangeLog noted;
  // The commits of the watched connections, and the cuts of the log that
  // move other connections' data version too (`note_log_cut`).
  uint64_t commits = 0;
  std::map<const void*, uint64_t> open_batches;  // a watched connection's open batch: where it began in `noted`
  std::multiset<uint64_t> follows_from;

  // Where a follow beginning now starts in `noted`.
  uint64_t follow_start() const {
    uint64_t from = noted.end();
    for (const auto& [watch, at] : open_batches) from = std::min(from, at);
    return from;
  }
  // Forgets what no follow and no open batch needs.
  void trim_noted() {
    uint64_t keep = follow_start();
    if (!follows_from.empty()) keep = std::min(keep, *follows_from.begin());
    noted.forget_before(keep);
  }
  // Some changes went unnoted: no follow can tell what changed.
  void lose_noted() {
    noted.forget_before(noted.end());
    noted.base += 1;
  }
};

std::shared_ptr<Reported> reported_for(const char* file) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Reported>, std::less<>> by_file;
  std::lock_guard lock(mu);
  const std::string key = file ? file : "";
  auto& slot = by_file[key];
  auto out = slot.lock();
  if (!out) {
    out = std::make_shared<Reported>();
    slot = out;
  }
  std::erase_if(by_file, [](const auto& kv) { return kv.second.expired(); });
  return out;
}

// The file rows changed through the connection, in order, and the searches
// kept on it.
struct KeptSearches {
  // Told apart from a record of an earlier connection at the same address:
  // one who let the lock go finds the record again by connection and serial.
  uint64_t serial = next_serial();
  std::vector<bool>* filling = nullptr;  // the members kNameMemberFunction notes
  std::vector<Member>* filling_order = nullptr;
  ChangeLog log;
  std::shared_ptr<Reported> reported;
  std::map<std::string, KeptSearch, std::less<>> searches;
  // Where the fresh reads under way with the lock let go, and the follows,
  // began in the log: the changes from there on are kept for them. Each lets
  // go of one entry of its value when it ends, never of an iterator kept
  // across an unlock: another reader of the same place may have let go of
  // that very node meanwhile.
  std::multiset<uint64_t> reading_from;

  void stop_reading(uint64_t from) {
    if (auto it = reading_from.find(from); it != reading_from.end()) reading_from.erase(it);
  }
  static uint64_t next_serial() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }

  void forget_all() {
    searches.clear();
    log.forget_before(log.end());
    log.base += 1;  // a read under way judges nothing from before here
  }
};

constexpr const char* kKeptSearchesName = "qv.name_search_members";
constexpr const char* kWatchName = "qv.file_changes_watch";

// The row ids one change touches: the one it leaves and, where another, the one it makes.
void note_row(std::vector<int64_t>& changed, int op, sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
  if (op != SQLITE_INSERT) changed.push_back(old_rowid);
  if (op == SQLITE_INSERT || (op == SQLITE_UPDATE && new_rowid != old_rowid)) changed.push_back(new_rowid);
}

// Called by SQLite before every row change through the connection, a row
// deleted to make way for an INSERT OR REPLACE included.
void note_change(void* ctx, sqlite3*, int op, const char* db_name, const char* table, sqlite3_int64 old_rowid,
                 sqlite3_int64 new_rowid) {
  if (std::strcmp(table, "file") != 0 || std::strcmp(db_name, "main") != 0) return;
  auto* kept = static_cast<KeptSearches*>(ctx);
  if (kept->searches.empty() && kept->reading_from.empty()) {
    kept->log.forget_before(kept->log.end());
    kept->log.base += 1;  // whatever is kept later starts after this change
    return;
  }
  note_row(kept->log.changed, op, old_rowid, new_rowid);
  if (kept->log.changed.size() > kMostLoggedChanges) kept->forget_all();
}

// What a watched connection changed since its last report. More than the log
// holds marks the report as one no search can follow.
struct Watch {
  std::vector<int64_t> changed;
  bool overflow = false;
  bool hooked = false;  // the hook was set once already
  std::shared_ptr<Reported> reported;  // of the connection's file

  // Some changes since the last report are not noted.
  void lose_track() {
    overflow = true;
    changed = {};
  }
};

void note_watched_change(void* ctx, sqlite3*, int op, const char* db_name, const char* table, sqlite3_int64 old_rowid,
                         sqlite3_int64 new_rowid) {
  if (std::strcmp(table, "file") != 0 || std::strcmp(db_name, "main") != 0) return;
  auto* w = static_cast<Watch*>(ctx);
  {
    std::lock_guard lock(w->reported->mu);
    ChangeLog& noted = w->reported->noted;
    note_row(noted.changed, op, old_rowid, new_rowid);
    if (noted.changed.size() > kMostLoggedChanges) w->reported->lose_noted();
    else if (w->reported->follows_from.empty()) w->reported->trim_noted();
  }
  if (w->overflow) return;
  note_row(w->changed, op, old_rowid, new_rowid);
  if (w->changed.size() > kMostLoggedChanges) w->lose_track();
}

void set_member(std::vector<bool>& members, int64_t rowid, bool on);

// Counts each commit of a watched connection as it is made, before its write
// lock is let go: a follow that finds the library's data version moved asks
// whether a counted commit explains it.
int count_watched_commit(void* ctx) {
  auto* w = static_cast<Watch*>(ctx);
  std::lock_guard lock(w->reported->mu);
  ++w->reported->commits;
  return 0;
}

void note_member(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* kept = static_cast<KeptSearches*>(sqlite3_user_data(ctx));
  const int64_t rowid = sqlite3_value_int64(argv[0]);
  if (kept->filling) set_member(*kept->filling, rowid, true);
  if (kept->filling_order) kept->filling_order->push_back(Member{sqlite3_value_int64(argv[1]), rowid});
  sqlite3_result_int(ctx, 1);
}

// The record kept on the connection, if it is still the one with `serial`.
KeptSearches* kept_searches_if(sqlite3* db, uint64_t serial) {
  auto* kept = static_cast<KeptSearches*>(sqlite3_get_clientdata(db, kKeptSearchesName));
  return kept && kept->serial == serial ? kept : nullptr;
}

KeptSearches* kept_searches(sqlite3* db) {
  auto* kept = static_cast<KeptSearches*>(sqlite3_get_clientdata(db, kKeptSearchesName));
  if (!kept) {
    kept = new KeptSearches;
    if (sqlite3_set_clientdata(db, kKeptSearchesName, kept, [](void* p) { delete static_cast<KeptSearches*>(p); }) !=
        SQLITE_OK) {
      delete kept;
      return nullptr;
    }
    kept->reported = reported_for(sqlite3_db_filename(db, "main"));
    if (sqlite3_create_function_v2(db, kNameMemberFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, kept, note_member,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_set_clientdata(db, kKeptSearchesName, nullptr, nullptr);
      return nullptr;
    }
  }
  // Set again at every use: a hook set by anyone else in the meantime would
  // have hidden changes, so nothing kept is trusted then.
  if (sqlite3_preupdate_hook(db, note_change, kept) != kept) kept->forget_all();
  return kept;
}

void set_member(std::vector<bool>& members, int64_t rowid, bool on) {
  if (rowid < 0) return;
  const auto at = static_cast<size_t>(rowid);
  if (at >= members.size()) {
    if (!on) return;
    members.resize(std::max(at + 1, members.size() * 2));
  }
  members[at] = on;
}

bool is_member(const std::vector<bool>& members, int64_t rowid) {
  return rowid >= 0 && static_cast<size_t>(rowid) < members.size() && members[static_cast<size_t>(rowid)];
}

std::expected<KeptSearch, ApiError> read_members(Db& db, KeptSearches& kept, const NameSearchReads& reads) {
  auto every = reads.every(db);
  if (!every) return std::unexpected(std::move(every.error()));
  KeptSearch out;
  if (every->notes_members) {
    kept.filling = &out.members;
    kept.filling_order = &out.ordered;
    auto noted = query_count_dynamic(db, every->sql, DbParams(every->params.data(), every->params.size()));
    kept.filling = nullptr;
    kept.filling_order = nullptr;
    if (!noted) return std::unexpected(db_error_to_api_error(noted.error()));
  } else {
    auto rows = db_query_list(db, every->sql, DbParams(every->params.data(), every->params.size()), [&](DbRow& r) {
      const int64_t rowid = r.i64(0);
      set_member(out.members, rowid, true);
      out.ordered.push_back(Member{r.i64(1), rowid});
      return 0;
    });
    if (!rows) return std::unexpected(db_error_to_api_error(rows.error()));
  }
  std::stable_sort(out.ordered.begin(), out.ordered.end(), newer);
  out.ordered.shrink_to_fit();
  return out;
}

// The members, with their times, among the rows of `rowids`.
DbResult<std::vector<Member>> members_among(Db& db, const NameSearchReads& reads, JsonArray rowids) {
  std::vector<DbValue> params = reads.some_params;
  params.emplace_back(json_write(Json(std::move(rowids))));
  std::vector<Member> out;
  auto rows = db_query_list(db, reads.some_sql, DbParams(params.data(), params.size()), [&](DbRow& r) {
    out.push_back(Member{r.i64(1), r.i64(0)});
    return 0;
  });
  if (!rows) return std::unexpected(rows.error());
  return out;
}

// Judges again the rows changed since `search` was last brought up to date.
DbResult<void> bring_up_to_date(Db& db, const NameSearchReads& reads, const std::vector<int64_t>& own,
                                const std::vector<int64_t>& elsewhere, KeptSearch& search) {
  std::unordered_set<int64_t> changed(own.begin(), own.end());
  changed.insert(elsewhere.begin(), elsewhere.end());
  if (changed.empty()) return {};
  JsonArray ids;
  for (int64_t id : changed) ids.push_back(Json(id));
  auto found = members_among(db, reads, std::move(ids));
  if (!found) return std::unexpected(found.error());
  std::vector<Member>& now = *found;
  bool left = false;
  for (int64_t rowid : changed) {
    if (!is_member(search.members, rowid)) continue;
    set_member(search.members, rowid, false);
    left = true;
  }
  for (const Member& m : now) set_member(search.members, m.rowid, true);
  if (left) std::erase_if(search.ordered, [&](const Member& m) { return changed.contains(m.rowid); });
  if (!now.empty()) {
    std::stable_sort(now.begin(), now.end(), newer);
    std::vector<Member> merged;
    merged.reserve(search.ordered.size() + now.size());
    std::merge(search.ordered.begin(), search.ordered.end(), now.begin(), now.end(), std::back_inserter(merged), newer);
    search.ordered = std::move(merged);
  }
  return {};
}

DbResult<std::string> source_rows(Db& db) {
  auto rows = db_query_list(db, "SELECT id, status FROM source ORDER BY id", {},
                            [](DbRow& r) { return r.text(0) + '\0' + r.text(1) + '\0'; });
  if (!rows) return std::unexpected(rows.error());
  std::string out;
  for (const auto& r : *rows) out += r;
  return out;
}

// The page's files and, where the page begins or ends amid files of one time,
// all the files of that time, whose order the caller settles by id.
NameSearchPage page_of(const KeptSearch& search, int64_t offset, int64_t limit) {
  NameSearchPage out{static_cast<int64_t>(search.ordered.size()), {}, 0};
  const auto& ordered = search.ordered;
  const size_t n = ordered.size();
  size_t from = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(n)));
  size_t to = std::min(n, from + static_cast<size_t>(limit));
  if (from == to) return out;
  const size_t first = from;
  while (from > 0 && ordered[from - 1].mtime == ordered[first].mtime) --from;
  while (to < n && ordered[to].mtime == ordered[to - 1].mtime) ++to;
  out.skip = static_cast<int64_t>(first - from);
  out.rowids.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.rowids.push_back(ordered[i].rowid);
  return out;
}

size_t kept_members(const KeptSearches& kept) {
  size_t n = 0;
  for (const auto& [key, search] : kept.searches) n += search.ordered.size();
  return n;
}

// The changes every kept search, and every read under way, has judged are needed no more.
void forget_judged_changes(KeptSearches& kept) {
  uint64_t oldest = kept.log.end();
  for (const auto& [key, search] : kept.searches) oldest = std::min(oldest, search.seen);
  if (!kept.reading_from.empty()) oldest = std::min(oldest, *kept.reading_from.begin());
  kept.log.forget_before(oldest);
}

// Keeps members read afresh, making room among the kept ones, and answers the page.
NameSearchPage keep_and_page(KeptSearches& kept, const std::string& key, KeptSearch fresh, int64_t offset,
                             int64_t limit) {
  kept.searches.erase(key);
  if (kept.searches.size() >= kMostKeptSearches || kept_members(kept) + fresh.ordered.size() > kMostKeptMembers)
    kept.searches.clear();
  const bool large = fresh.ordered.size() >= kMembersWorthTrimming;
  auto it = kept.searches.emplace(key, std::move(fresh)).first;
  NameSearchPage page = page_of(it->second, offset, limit);
  page.worth_trimming = large;
  forget_judged_changes(kept);
  return page;
}

// What the library looked like when a fresh read began.
struct ReadStart {
  int64_t data_version = 0;
  uint64_t reports = 0;
  uint64_t reported_end = 0;
  std::string sources;
};

// Reads the members afresh on a connection of their own with the library lock
// let go, then, under the lock again, judges again the rows changed since
// `start`. An empty answer: what changed meanwhile cannot be told, and the
// caller reads under the lock. `db` is set to the library connection held.
std::expected<std::optional<KeptSearch>, ApiError> read_members_aside(Db*& db, const NameSearchReads& reads,
                                                                      const ReadAside& aside, const ReadStart& start) {
  sqlite3* const library = db->handle();
  KeptSearches* kept = kept_searches(library);
  if (!kept) return std::nullopt;
  const uint64_t seen = kept->log.end();
  const uint64_t serial = kept->serial;
  kept->reading_from.insert(seen);
  kept = nullptr;  // lives on the connection: found again once the lock is held
  std::expected<KeptSearch, ApiError> fresh = std::unexpected(ApiError{});
  aside.unlock();
  {
    auto other = aside.open();
    if (!other) {
      fresh = std::unexpected(std::move(other.error()));
    } else if (KeptSearches* noting = kept_searches(other->handle()); !noting) {
      fresh = std::unexpected(db_error_to_api_error(DbError{DbErrorKind::Sqlite, SQLITE_NOMEM, "out of memory"}));
    } else {
      fresh = read_members(*other, *noting, reads);
    }
  }
  db = &aside.relock();
  // A replaced connection took the record, and the read's place, with it.
  if (db->handle() != library) return std::nullopt;
  kept = kept_searches_if(library, serial);
  if (!kept) return std::nullopt;
  kept->stop_reading(seen);
  // A connection that could not be opened or read: the read under the lock
  // gives the answer or the error.
  if (!fresh) return std::nullopt;
  // Also sets the hook again; one set by anyone else meanwhile hid changes.
  if (kept_searches(library) != kept || !sqlite3_get_autocommit(library)) return std::nullopt;
  auto own = kept->log.since(seen);
  if (!own) return std::nullopt;
  std::optional<std::vector<int64_t>> elsewhere;
  uint64_t reported_end = 0;
  {
    std::lock_guard lock(kept->reported->mu);
    elsewhere = kept->reported->log.since(start.reported_end);
    reported_end = kept->reported->log.end();
  }
  if (!elsewhere) return std::nullopt;
  auto sources = source_rows(*db);
  if (!sources) return std::unexpected(db_error_to_api_error(sources.error()));
  if (*sources != start.sources) return std::nullopt;
  if (auto r = bring_up_to_date(*db, reads, *own, *elsewhere, *fresh); !r)
    return std::unexpected(db_error_to_api_error(r.error()));
  // The version and the report count of the start: a commit that nothing
  // reported, made after the start, leads to a fresh read next time.
  fresh->data_version = start.data_version;
  fresh->reports = start.reports;
  fresh->reported_seen = reported_end;
  fresh->sources = std::move(*sources);
  fresh->seen = kept->log.end();
  return std::optional<KeptSearch>(std::move(*fresh));
}

}  // namespace

void trim_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void watch_file_changes(sqlite3* db) {
  auto* w = static_cast<Watch*>(sqlite3_get_clientdata(db, kWatchName));
  if (!w) {
    w = new Watch;
    w->reported = reported_for(sqlite3_db_filename(db, "main"));
    if (sqlite3_set_clientdata(db, kWatchName, w, [](void* p) { delete static_cast<Watch*>(p); }) != SQLITE_OK) {
      delete w;
      return;
    }
  }
  // Changes made while the hook was someone else's went unseen.
  const bool lost = sqlite3_preupdate_hook(db, note_watched_change, w) != w && w->hooked;
  // Another commit hook on the connection would leave its commits uncounted,
  // and so unexplained: a follow then falls back rather than miss them.
  (void)sqlite3_commit_hook(db, count_watched_commit, w);
  if (lost) w->lose_track();
  w->hooked = true;
  std::lock_guard lock(w->reported->mu);
  if (lost) w->reported->lose_noted();
  // A batch left open (its report never came) keeps its older start.
  w->reported->open_batches.emplace(w, w->reported->noted.end());
}

void report_file_changes(sqlite3* db) {
  auto* w = static_cast<Watch*>(sqlite3_get_clientdata(db, kWatchName));
  if (!w) return;
  const std::shared_ptr<Reported>& reported = w->reported;
  {
    std::lock_guard lock(reported->mu);
    reported->open_batches.erase(w);
    reported->trim_noted();
    ++reported->reports;
    ChangeLog& log = reported->log;
    if (w->overflow) {
      log.forget_before(log.end());
      log.base += 1;  // every search that judged up to here reads afresh
    } else {
      log.changed.insert(log.changed.end(), w->changed.begin(), w->changed.end());
      if (log.changed.size() > kMostLoggedChanges)
        log.forget_before(log.end() - kMostLoggedChanges / 2);
    }
  }
  w->changed.clear();
  w->overflow = false;
}

std::optional<FileChangePlace> hold_file_change_place(sqlite3* library) {
  // Changes of a transaction under way were made before the place and may
  // commit after it.
  if (!library || !sqlite3_get_autocommit(library)) return std::nullopt;
  KeptSearches* kept = kept_searches(library);
  if (!kept) return std::nullopt;
  FileChangePlace at;
  at.serial = kept->serial;
  at.own = kept->log.end();
  kept->reading_from.insert(at.own);
  std::lock_guard lock(kept->reported->mu);
  at.others = kept->reported->follow_start();
  kept->reported->follows_from.insert(at.others);
  at.commits = kept->reported->commits;
  at.record = kept->reported;
  return at;
}

std::optional<FileChangesSince> file_changes_since(sqlite3* library, const FileChangePlace& at) {
  if (!library || !at.record) return std::nullopt;
  // Also sets the hook again; one set by anyone else meanwhile hid changes.
  KeptSearches* kept = kept_searches_if(library, at.serial) ? kept_searches(library) : nullptr;
  if (!kept || kept->serial != at.serial) return std::nullopt;
  auto own = kept->log.since(at.own);
  if (!own) return std::nullopt;
  auto* reported = static_cast<Reported*>(at.record.get());
  std::optional<std::vector<int64_t>> others;
  FileChangesSince out;
  {
    std::lock_guard lock(reported->mu);
    others = reported->noted.since(at.others);
    out.commits = reported->commits;
  }
  if (!others) return std::nullopt;
  out.rows = std::move(*own);
  out.rows.insert(out.rows.end(), others->begin(), others->end());
  std::sort(out.rows.begin(), out.rows.end());
  out.rows.erase(std::unique(out.rows.begin(), out.rows.end()), out.rows.end());
  return out;
}

void let_go_file_change_place(sqlite3* library, FileChangePlace& at) {
  if (library) {
    if (KeptSearches* kept = kept_searches_if(library, at.serial)) {
      kept->stop_reading(at.own);
      forget_judged_changes(*kept);
    }
  }
  let_go_others_place(at);
}

void let_go_others_place(FileChangePlace& at) {
  if (!at.record) return;
  auto* reported = static_cast<Reported*>(at.record.get());
  {
    std::lock_guard lock(reported->mu);
    if (auto it = reported->follows_from.find(at.others); it != reported->follows_from.end())
      reported->follows_from.erase(it);
    reported->trim_noted();
  }
  at.record.reset();
}

void note_log_cut(sqlite3* db) {
  const std::shared_ptr<Reported> reported = reported_for(sqlite3_db_filename(db, "main"));
  std::lock_guard lock(reported->mu);
  ++reported->commits;
}

std::expected<NameSearchPage, ApiError> name_search_page(Db& db, const NameSearchReads& reads, int64_t offset,
                                                         int64_t limit, const ReadAside* aside) {
  auto fail = [](const DbError& e) { return std::unexpected(db_error_to_api_error(e)); };
  KeptSearches* kept = kept_searches(db.handle());
  if (!kept) return fail(DbError{DbErrorKind::Sqlite, SQLITE_NOMEM, "out of memory"});
  // Inside a transaction the rows read may yet be rolled back, which no hook
  // reports: such a search is read afresh and not kept.
  if (!sqlite3_get_autocommit(db.handle())) {
    auto fresh = read_members(db, *kept, reads);
    if (!fresh) return std::unexpected(fresh.error());
    return page_of(*fresh, offset, limit);
  }
  // What the other connections reported is taken before the data version is
  // read: a commit counted in the version but reported after is judged at the
  // next request.
  uint64_t reports = 0;
  uint64_t reported_end = 0;
  std::optional<std::vector<int64_t>> elsewhere;
  auto it = kept->searches.find(reads.key);
  {
    std::lock_guard lock(kept->reported->mu);
    reports = kept->reported->reports;
    reported_end = kept->reported->log.end();
    if (it != kept->searches.end()) elsewhere = kept->reported->log.since(it->second.reported_seen);
  }
  auto version = query_count_dynamic(db, "PRAGMA data_version", {});
  if (!version) return fail(version.error());
  auto sources = source_rows(db);
  if (!sources) return fail(sources.error());
  if (it != kept->searches.end()) {
    const KeptSearch& s = it->second;
    // A commit through another connection is followed only when that
    // connection reported since: a commit that nothing reported could have
    // changed any row.
    const bool unreported = s.data_version != *version && s.reports == reports;
    if (unreported || !elsewhere || s.sources != *sources || s.seen < kept->log.base) {
      kept->searches.erase(it);
      it = kept->searches.end();
    }
  }
  if (it != kept->searches.end()) {
    KeptSearch& s = it->second;
    auto own = kept->log.since(s.seen);
    if (auto r = bring_up_to_date(db, reads, own.value_or(std::vector<int64_t>{}), *elsewhere, s); !r) {
      kept->searches.erase(it);
      return fail(r.error());
    }
    s.seen = kept->log.end();
    s.reported_seen = reported_end;
    s.reports = reports;
    s.data_version = *version;
  } else {
    if (aside) {
      Db* held = &db;
      auto read = read_members_aside(held, reads, *aside, ReadStart{*version, reports, reported_end, *sources});
      // Whatever happened meanwhile, the rest is worked out afresh on the connection held now.
      if (!read) return std::unexpected(std::move(read.error()));
      if (!*read) return name_search_page(*held, reads, offset, limit, nullptr);
      KeptSearches* now = kept_searches(held->handle());
      if (!now) return fail(DbError{DbErrorKind::Sqlite, SQLITE_NOMEM, "out of memory"});
      return keep_and_page(*now, reads.key, std::move(**read), offset, limit);
    }
    auto fresh = read_members(db, *kept, reads);
    if (!fresh) return std::unexpected(fresh.error());
    fresh->data_version = *version;
    fresh->reports = reports;
    fresh->reported_seen = reported_end;
    fresh->sources = std::move(*sources);
    fresh->seen = kept->log.end();
    return keep_and_page(*kept, reads.key, std::move(*fresh), offset, limit);
  }
  NameSearchPage page = page_of(it->second, offset, limit);
  forget_judged_changes(*kept);
  return page;
}

}  // namespace qv
