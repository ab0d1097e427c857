// The library's SQLite is built with its pre-update hook; this declares it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "qv-core/sources/name_search_members.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "qv-base/json.h"
#include "qv-core/commands/command_errors.h"

namespace qv {
namespace {

// One member of a search, by what orders the list.
struct Member {
  int64_t mtime = 0;
  std::string id;
  int64_t rowid = 0;
};

// Newest first; ids compared by their bytes, as SQLite's BINARY collation does.
bool listed_before(const Member& a, const Member& b) {
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  return std::string_view(a.id).compare(b.id) > 0;
}

struct KeptSearch {
  int64_t data_version = 0;  // of the library when the members were read
  std::string sources;       // the source rows' ids and statuses then
  uint64_t seen = 0;         // the changes judged so far
  int64_t total = 0;
  std::vector<bool> members;                   // by row id
  std::optional<std::vector<Member>> ordered;  // every member, in list order
};

// The file rows changed through the connection, in order, and the searches
// kept on it. Change number `base` is changed.front().
struct KeptSearches {
  std::vector<bool>* filling = nullptr;  // the members kNameMemberFunction notes
  uint64_t base = 0;
  std::vector<int64_t> changed;
  std::map<std::string, KeptSearch, std::less<>> searches;

  uint64_t end() const { return base + changed.size(); }
  void forget_all() {
    searches.clear();
    base = end();
    changed.clear();
  }
};

constexpr const char* kKeptSearchesName = "qv.name_search_members";
// A scan writes a few changes a file; past this many unread ones, judging
// them one by one costs about what reading the members afresh does.
constexpr size_t kMostLoggedChanges = size_t{1} << 18;
// A handful of searches are typed at once; more are forgotten.
constexpr size_t kMostKeptSearches = 16;

// Called by SQLite before every row change through the connection, a row
// deleted to make way for an INSERT OR REPLACE included.
void note_change(void* ctx, sqlite3*, int op, const char* db_name, const char* table, sqlite3_int64 old_rowid,
                 sqlite3_int64 new_rowid) {
  if (std::strcmp(table, "file") != 0 || std::strcmp(db_name, "main") != 0) return;
  auto* kept = static_cast<KeptSearches*>(ctx);
  if (kept->searches.empty()) {
    kept->base = kept->end() + 1;
    kept->changed.clear();
    return;
  }
  if (op != SQLITE_INSERT) kept->changed.push_back(old_rowid);
  if (op == SQLITE_INSERT || (op == SQLITE_UPDATE && new_rowid != old_rowid)) kept->changed.push_back(new_rowid);
  if (kept->changed.size() > kMostLoggedChanges) kept->forget_all();
}

void set_member(std::vector<bool>& members, int64_t rowid, bool on);

void note_member(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* kept = static_cast<KeptSearches*>(sqlite3_user_data(ctx));
  if (kept->filling) set_member(*kept->filling, sqlite3_value_int64(argv[0]), true);
  sqlite3_result_int(ctx, 1);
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
    if (sqlite3_create_function_v2(db, kNameMemberFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, kept, note_member,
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

// Every member afresh: the row ids always, times and ids while they are few
// enough to keep in order.
DbResult<void> read_in_order(Db& db, const NameSearchReads& reads, KeptSearch& search);

std::expected<KeptSearch, ApiError> read_members(Db& db, KeptSearches& kept, const NameSearchReads& reads) {
  auto every = reads.every();
  if (!every) return std::unexpected(std::move(every.error()));
  KeptSearch out;
  if (every->notes_members) {
    kept.filling = &out.members;
    auto total = query_count_dynamic(db, every->sql, DbParams(every->params.data(), every->params.size()));
    kept.filling = nullptr;
    if (!total) return std::unexpected(db_error_to_api_error(total.error()));
    out.total = *total;
    if (out.total <= reads.keep_order_up_to) {
      if (auto r = read_in_order(db, reads, out); !r) return std::unexpected(db_error_to_api_error(r.error()));
    }
    return out;
  }
  std::vector<Member> ordered;
  bool in_order = true;
  auto rows = db_query_list(db, every->sql, DbParams(every->params.data(), every->params.size()),
                            [&](DbRow& r) {
                              const int64_t rowid = r.i64(0);
                              set_member(out.members, rowid, true);
                              ++out.total;
                              if (in_order && out.total > reads.keep_order_up_to) {
                                in_order = false;
                                ordered = {};
                              }
                              if (in_order) ordered.push_back(Member{r.i64(1), r.text(2), rowid});
                              return 0;
                            });
  if (!rows) return std::unexpected(db_error_to_api_error(rows.error()));
  if (in_order) {
    std::sort(ordered.begin(), ordered.end(), listed_before);
    out.ordered = std::move(ordered);
  }
  return out;
}

// The members, with their times and ids, among the rows of `rowids`.
DbResult<std::vector<Member>> members_among(Db& db, const NameSearchReads& reads, JsonArray rowids) {
  std::vector<DbValue> params = reads.some_params;
  params.emplace_back(json_write(Json(std::move(rowids))));
  std::vector<Member> out;
  auto rows = db_query_list(db, reads.some_sql, DbParams(params.data(), params.size()), [&](DbRow& r) {
    out.push_back(Member{r.i64(1), r.text(2), r.i64(0)});
    return 0;
  });
  if (!rows) return std::unexpected(rows.error());
  return out;
}

// Judges again the rows changed since `search` was last brought up to date.
DbResult<void> bring_up_to_date(Db& db, const NameSearchReads& reads, const KeptSearches& kept, KeptSearch& search) {
  std::unordered_set<int64_t> changed(kept.changed.begin() + static_cast<std::ptrdiff_t>(search.seen - kept.base),
                                      kept.changed.end());
  search.seen = kept.end();
  if (changed.empty()) return {};
  JsonArray ids;
  for (int64_t id : changed) ids.push_back(Json(id));
  auto found = members_among(db, reads, std::move(ids));
  if (!found) return std::unexpected(found.error());
  std::vector<Member>& now = *found;
  bool moved = false;  // a member left, came or changed
  for (int64_t rowid : changed) {
    if (!is_member(search.members, rowid)) continue;
    set_member(search.members, rowid, false);
    --search.total;
    moved = true;
  }
  for (const Member& m : now) {
    set_member(search.members, m.rowid, true);
    ++search.total;
    moved = true;
  }
  if (moved && search.ordered) {
    std::vector<Member>& ordered = *search.ordered;
    std::erase_if(ordered, [&](const Member& m) { return changed.contains(m.rowid); });
    if (search.total > reads.keep_order_up_to) {
      search.ordered.reset();
    } else {
      for (Member& m : now) ordered.insert(std::upper_bound(ordered.begin(), ordered.end(), m, listed_before), std::move(m));
    }
  }
  return {};
}

// Every member of `search` with its time and id, in list order.
DbResult<void> read_in_order(Db& db, const NameSearchReads& reads, KeptSearch& search) {
  JsonArray ids;
  for (size_t i = 0; i < search.members.size(); ++i)
    if (search.members[i]) ids.push_back(Json(static_cast<int64_t>(i)));
  auto ordered = members_among(db, reads, std::move(ids));
  if (!ordered) return std::unexpected(ordered.error());
  std::sort(ordered->begin(), ordered->end(), listed_before);
  search.ordered = std::move(*ordered);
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

NameSearchPage page_of(const KeptSearch& search, int64_t offset, int64_t limit) {
  NameSearchPage out{search.total, std::nullopt};
  if (!search.ordered) return out;
  const auto& ordered = *search.ordered;
  const size_t from = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(ordered.size())));
  const size_t to = std::min(ordered.size(), from + static_cast<size_t>(limit));
  out.rowids.emplace();
  for (size_t i = from; i < to; ++i) out.rowids->push_back(ordered[i].rowid);
  return out;
}

}  // namespace

std::expected<NameSearchPage, ApiError> name_search_page(Db& db, const NameSearchReads& reads, int64_t offset,
                                                         int64_t limit) {
  auto fail = [](const DbError& e) { return std::unexpected(db_error_to_api_error(e)); };
  KeptSearches* kept = kept_searches(db.handle());
  // Inside a transaction the rows read may yet be rolled back, which no hook
  // reports: such a search is read afresh and not kept.
  if (!kept) return fail(DbError{DbErrorKind::Sqlite, SQLITE_NOMEM, "out of memory"});
  if (!sqlite3_get_autocommit(db.handle())) {
    auto fresh = read_members(db, *kept, reads);
    if (!fresh) return std::unexpected(fresh.error());
    return page_of(*fresh, offset, limit);
  }
  auto version = query_count_dynamic(db, "PRAGMA data_version", {});
  if (!version) return fail(version.error());
  auto sources = source_rows(db);
  if (!sources) return fail(sources.error());
  auto it = kept->searches.find(reads.key);
  if (it != kept->searches.end() &&
      (it->second.data_version != *version || it->second.sources != *sources || it->second.seen < kept->base)) {
    kept->searches.erase(it);
    it = kept->searches.end();
  }
  if (it != kept->searches.end()) {
    if (auto r = bring_up_to_date(db, reads, *kept, it->second); !r) {
      kept->searches.erase(it);
      return fail(r.error());
    }
  } else {
    auto fresh = read_members(db, *kept, reads);
    if (!fresh) return std::unexpected(fresh.error());
    fresh->data_version = *version;
    fresh->sources = std::move(*sources);
    fresh->seen = kept->end();
    if (kept->searches.size() >= kMostKeptSearches) kept->searches.clear();
    it = kept->searches.emplace(reads.key, std::move(*fresh)).first;
  }
  NameSearchPage page = page_of(it->second, offset, limit);
  // The changes every kept search has judged are needed no more.
  uint64_t oldest = kept->end();
  for (const auto& [key, search] : kept->searches) oldest = std::min(oldest, search.seen);
  kept->changed.erase(kept->changed.begin(), kept->changed.begin() + static_cast<std::ptrdiff_t>(oldest - kept->base));
  kept->base = oldest;
  return page;
}

}  // namespace qv
