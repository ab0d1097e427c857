#include "qv-core/sources/file_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <variant>

#include "qv-base/clock.h"
#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-core/sources/path_keys.h"
#include "qv-core/state/snapshot.h"
#include "qv-search/name_trigrams.h"
#include "qv-search/text_chars.h"

namespace qv {
namespace {

// The page never asks for more than this many files at once.
constexpr int64_t kMaxLimit = 100;
// The "attention" page merges one run per offline source; SQLite takes at most
// 500 parts in one compound statement, and more offline sources than this are
// not a library anyone keeps.
constexpr size_t kMaxOfflineRuns = 64;

void unicode_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  const std::string_view in(text ? text : "", static_cast<size_t>(n));
  // Most names are ASCII, where lower-casing is A-Z alone: a name search tests
  // every file it reads, so the general folding is kept for the others.
  if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(in);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
    return;
  }
  std::string out = lower_unicode_text(in);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// A JSON integer that fits a signed 64-bit value; anything else is absent.
std::optional<int64_t> arg_int(const Json& args, std::string_view name) {
  const Json* v = arg_member(args, name);
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_i64();
}

std::optional<std::string> arg_nonempty(const Json& args, std::string_view name) {
  auto s = arg_opt_str(args, name);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// A state filter's condition on the list, the same condition on the kept
// counts (alias c), and for "attention" the list's condition cut in two
// disjoint halves by the source's status (never NULL), so that the page can
// merge one newest-first run per half.
struct StateFilter {
  std::string_view name;
  std::string_view condition;
  std::string_view count_condition;
  bool by_runs;
};

const StateFilter* state_filter(std::string_view filter) {
  static constexpr StateFilter kFilters[] = {
      {"all", "", "", false},
      {"failed", " AND f.state='failed' AND s.status<>'offline'", " AND c.state='failed' AND s.status<>'offline'", false},
      {"keyword", " AND f.state='keyword' AND s.status<>'offline'", " AND c.state='keyword' AND s.status<>'offline'",
       false},
      {"content", " AND f.state IN ('keyword','semantic') AND s.status<>'offline'",
       " AND c.state IN ('keyword','semantic') AND s.status<>'offline'", false},
      {"semantic", " AND f.state='semantic' AND s.status<>'offline'", " AND c.state='semantic' AND s.status<>'offline'",
       false},
      {"needs_ocr", " AND f.state='needs_ocr' AND s.status<>'offline'",
       " AND c.state='needs_ocr' AND s.status<>'offline'", false},
      {"attention", " AND (s.status='offline' OR f.state IN ('failed','cloud','legacy','needs_ocr'))",
       " AND (s.status='offline' OR c.state IN ('failed','cloud','legacy','needs_ocr'))", true},
  };
  for (const auto& f : kFilters)
    if (f.name == filter) return &f;
  return nullptr;
}

// The terms of the name index from ?1 up to ?2, with the number of files
// holding each.
constexpr std::string_view kFileNameTermsSql = "SELECT term, doc FROM file_name_terms WHERE term >= ?1 AND term < ?2";
// Reading a file by its row id costs several times what a scan in the table's
// own order spends on one; a short piece whose index terms are in more than
// this share of the files (or than the floor) is left to the scan.
constexpr int64_t kLookupsPerScannedFile = 8;
constexpr int64_t kShortPieceFloor = 256;

// Whether the name index finds every file whose lower-cased name holds `c`.
// The index folds case itself, by SQLite's older tables; a character counts
// only where both foldings surely agree: ASCII (the index holds "İ" as "i")
// and the scripts without case (Chinese, Japanese and Korean characters and
// their punctuation, and the full-width forms but their letters). Any other
// character only ends a piece of the text that the index looks up.
bool index_folds_alike(char32_t c) {
  return c < 0x80 || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF01 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

// The name index's expression for a lower-cased LIKE pattern: its literal
// pieces between the wildcards "%" and "_", a long one by its trigrams, a
// short one by the index terms it begins (unless those are in more files than
// reading by row id pays for, weighed against `highest`, the highest row id).
// No expression when no piece narrows the files: the search then reads every
// name.
std::expected<std::optional<std::string>, ApiError> name_index_expression(Db& db, std::string_view pattern,
                                                                         int64_t highest) {
  std::vector<std::u32string> pieces(1);
  for (char32_t c : search::decode_utf8(pattern)) {
    if (c == U'%' || c == U'_' || !index_folds_alike(c)) {
      if (!pieces.back().empty()) pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(c);
  }
  const int64_t most = std::max(kShortPieceFloor, highest / kLookupsPerScannedFile);
  auto shorts = search::short_needle_terms(db.handle(), kFileNameTermsSql, pieces, most);
  if (!shorts) return std::unexpected(search_error_to_api_error(shorts.error()));
  return search::all_trigrams_expression(pieces, *shorts);
}

// How many files the name index finds for `expression`, counted up to `most`;
// nothing past it. Only the index is read, and no further than that.
std::expected<std::optional<int64_t>, ApiError> name_index_found(Db& db, const std::string& expression, int64_t most) {
  auto found = query_count_dynamic(
      db, "SELECT count(*) FROM (SELECT 1 FROM file_name_index WHERE file_name_index MATCH ?1 LIMIT ?2)",
      {expression, most + 1});
  if (!found) return std::unexpected(db_error_to_api_error(found.error()));
  if (*found > most) return std::optional<int64_t>();
  return std::optional<int64_t>(*found);
}

struct SmartRow {
  std::optional<std::string> why;
  std::optional<int64_t> added_at;
};

// The list's totals, kept on the library connection itself (so they go with
// it when it is closed or replaced) and trusted only while the library is
// unchanged: no row changed through this connection (its running total of
// changed rows) and nothing committed through another one (the data version).
// The page asks for the same totals every 3 s; an unchanged library then
// answers them without visiting the files again, and any change at all makes
// every total count afresh, so the answer is the same as counting each time.
struct ListTotals {
  int64_t changes = -1;
  int64_t data_version = -1;
  std::map<std::string, int64_t> by_statement;
};
constexpr const char* kListTotalsName = "qv.file_list_totals";
// A handful of filter combinations are in use at once; more are forgotten.
constexpr size_t kListTotalsLimit = 64;

DbResult<int64_t> count_files(Db& db, const std::string& sql, DbParams params) {
  auto version = query_count_dynamic(db, "PRAGMA data_version", {});
  if (!version) return version;
  auto* memo = static_cast<ListTotals*>(sqlite3_get_clientdata(db.handle(), kListTotalsName));
  if (!memo) {
    memo = new ListTotals;
    if (sqlite3_set_clientdata(db.handle(), kListTotalsName, memo,
                               [](void* p) { delete static_cast<ListTotals*>(p); }) != SQLITE_OK) {
      delete memo;
      return query_count_dynamic(db, sql, params);
    }
  }
  const int64_t changes = sqlite3_total_changes64(db.handle());
  if (memo->changes != changes || memo->data_version != *version || memo->by_statement.size() >= kListTotalsLimit) {
    memo->by_statement.clear();
    memo->changes = changes;
    memo->data_version = *version;
  }
  // The statement and its parameters, each parameter's text after its length.
  std::string key = sql;
  for (const DbValue& v : params) {
    key += '\0';
    if (const auto* text = std::get_if<std::string>(&v.variant())) {
      key += std::to_string(text->size()) + ":" + *text;
    } else if (const auto* n = std::get_if<int64_t>(&v.variant())) {
      key += "i" + std::to_string(*n);
    } else {
      return query_count_dynamic(db, sql, params);  // not a kind the list binds before its count
    }
  }
  if (auto hit = memo->by_statement.find(key); hit != memo->by_statement.end()) return hit->second;
  auto total = query_count_dynamic(db, sql, params);
  if (total) memo->by_statement.emplace(std::move(key), *total);
  return total;
}

}  // namespace

DbResult<void> register_unicode_lower(Db& db) {
  int rc = sqlite3_create_function_v2(db.handle(), kUnicodeLowerFunction, 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, unicode_lower,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError{DbErrorKind::Sqlite, rc, sqlite3_errmsg(db.handle())});
  static char registered_mark;
  sqlite3_set_clientdata(db.handle(), kUnicodeLowerFunction, &registered_mark, nullptr);
  return {};
}

namespace {

// The page; `trim` is set when reading it left large freed blocks behind.
Answer<Json> list_files_page(CoreState& core, const Json& args, bool& trim) {
  const int64_t limit = arg_int(args, "limit").value_or(kMaxLimit);
  if (limit < 1 || limit > kMaxLimit)
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.limitOutOfRange", "limit 必须在 1 到 100 之间"));
  const int64_t offset = arg_int(args, "offset").value_or(0);
  if (offset < 0) return std::unexpected(api_error("E_BAD_REQUEST", "err.core.offsetBelowZero", "offset 不能小于 0"));
  const auto source_id = arg_nonempty(args, "sourceId");
  const auto smart_id = arg_nonempty(args, "smartId");
  std::optional<std::string> q;
  if (auto raw = arg_opt_str(args, "q")) {
    std::string t(trim_white_space(*raw));
    if (!t.empty()) q = std::move(t);
  }
  const std::string filter = arg_opt_str(args, "stateFilter").value_or("all");
  const StateFilter* state = state_filter(filter);
  if (!state)
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.unsupportedStateFilter", "stateFilter 不支持"));
  std::optional<int64_t> sent_opened_at = arg_int(args, "smartOpenedAt");
  if (sent_opened_at && *sent_opened_at < 0) sent_opened_at.reset();
  const auto focus_id = arg_nonempty(args, "focusId");
  const bool smart = smart_id.has_value();
  const CoreServices& services = core_services(core);

  if (smart) {
    if (auto r = services.command.refresh_smart_folder(core, *smart_id); !r) return std::unexpected(r.error());
  }

  LibraryLock lk(core);
  Db& db = lk.db();
  auto fail = [](const DbError& e) { return std::unexpected(db_error_to_api_error(e)); };
  // The mark lives on the connection, so a replaced library connection (even
  // one at the old one's address) gets the function again.
  if (q && sqlite3_get_clientdata(db.handle(), kUnicodeLowerFunction) == nullptr) {
    if (auto r = register_unicode_lower(db); !r) return fail(r.error());
  }
  if (smart) {
    auto live = smart_folder_is_live(db, *smart_id);
    if (!live) return fail(live.error());
    if (!*live)
      return std::unexpected(api_error("E_NOT_FOUND", "err.core.smartFolderMissing", "这个智能文件夹已经不在了"));
  }

  std::vector<DbValue> params{DbValue(std::string(kWorkspaceId))};
  auto placeholder = [&](DbValue v) {
    params.push_back(std::move(v));
    return "?" + std::to_string(params.size());
  };
  std::string from = " FROM file f JOIN source s ON s.id=f.source_id";
  if (smart) from += " JOIN smart_member sm ON sm.file_id=f.id AND sm.workspace_id=f.workspace_id";
  std::string where = " WHERE f.workspace_id=?1 AND f.deleted_at IS NULL";
  const std::string by_source = source_id ? " AND f.source_id=" + placeholder(DbValue(*source_id)) : "";
  where += by_source;
  if (smart) where += " AND sm.folder_id=" + placeholder(DbValue(*smart_id));
  // The typed text is not escaped: "%" and "_" act as wildcards, as they always have.
  // The name index narrows the files to test; each one found is still tested
  // by the same LIKE, so the answer is the full scan's.
  std::optional<NameSearchReads> name_reads;  // a name search outside a smart folder
  std::optional<int64_t> name_found;  // in a smart folder: files the index finds, when few enough to read one by one
  if (q) {
    const std::string pattern = lower_unicode_text(*q);
    auto highest = query_count_dynamic(db, "SELECT coalesce(max(rowid),0) FROM file", {});
    if (!highest) return fail(highest.error());
    // Past one file in kLookupsPerScannedFile found (or the floor), testing
    // every file in the table's own order costs less than reading the found
    // ones by row id, so the index is left out.
    const int64_t most = std::max(kShortPieceFloor, *highest / kLookupsPerScannedFile);
    std::optional<std::string> expression;
    if (smart) {
      auto index = name_index_expression(db, pattern, *highest);
      if (!index) return std::unexpected(std::move(index.error()));
      if (*index) {
        auto found = name_index_found(db, **index, most);
        if (!found) return std::unexpected(std::move(found.error()));
        name_found = *found;
        if (name_found) expression = std::move(*index);
      }
    }
    if (expression) {
      where += " AND f.rowid IN (SELECT rowid FROM file_name_index WHERE file_name_index MATCH " +
               placeholder(DbValue(*expression)) + ")";
    }
    where += std::string(" AND ") + kUnicodeLowerFunction + "(f.name || '.' || f.ext) LIKE " +
             placeholder(DbValue("%" + pattern + "%"));
    if (!smart) {
      const std::string members_where = where + std::string(state->condition);
      NameSearchReads reads;
      reads.key = filter + '\0' + (source_id ? "1" + *source_id : "0") + '\0' + pattern;
      reads.some_params = params;
      reads.some_sql = "SELECT f.rowid,f.mtime FROM json_each(?" + std::to_string(params.size() + 1) +
                       ") c CROSS JOIN file f ON f.rowid=c.value JOIN source s ON s.id=f.source_id" + members_where;
      // Every member: the files the name index finds, each tested by the
      // LIKE, when they are few enough to read by row id; otherwise every
      // file, tested in the table's own order in one pass over its pages
      // rather than jumping about the table from an index in some other order.
      reads.every = [pattern, members_where, most, highest = *highest,
                     params](Db& db) -> std::expected<BoundSql, ApiError> {
        BoundSql out{std::string("SELECT count(") + kNameMemberFunction +
                         "(f.rowid,f.mtime)) FROM file f NOT INDEXED JOIN source s ON s.id=f.source_id" + members_where,
                     params, true};
        auto index = name_index_expression(db, pattern, highest);
        if (!index) return std::unexpected(std::move(index.error()));
        if (!*index) return out;
        auto found = name_index_found(db, **index, most);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return out;
        out.params.emplace_back(std::move(**index));
        out.notes_members = false;
        out.sql = "SELECT f.rowid,f.mtime FROM file_name_index i CROSS JOIN file f ON f.rowid=i.rowid "
                  "JOIN source s ON s.id=f.source_id" +
                  members_where + " AND i.file_name_index MATCH ?" + std::to_string(out.params.size());
        return out;
      };
      name_reads = std::move(reads);
    }
  }
  const std::string base_where = where;
  where += state->condition;
  // Without a name or a smart folder, the total is a sum over the kept counts
  // of the live files (a few rows per source), never a walk over the files.
  std::string counts_where = " WHERE c.workspace_id=?1 AND c.n<>0";
  if (source_id) counts_where += " AND c.source_id=?2";
  counts_where += state->count_condition;
  const std::string order =
      smart ? " ORDER BY sm.added_at DESC, f.mtime DESC, f.name, f.id" : " ORDER BY f.mtime DESC, f.id DESC";

  // A count with a name to test in a smart folder visits every member.
  const std::string count_sql =
      smart ? "SELECT COUNT(*)" + from + where
            : "SELECT coalesce(SUM(c.n),0) FROM file_count c JOIN source s ON s.id=c.source_id" + counts_where;
  // A name search's total, and its page when its files are few, come from its
  // members, kept between requests and brought up to date with the files
  // changed since.
  std::optional<NameSearchPage> found_page;  // the files the page is taken from
  DbResult<int64_t> total = 0;
  if (name_reads) {
    // A fresh read of the members (a name most files hold: a second or more
    // at a million files) happens without the library lock.
    ReadAside aside;
    const char* file = sqlite3_db_filename(db.handle(), "main");
    aside.open = [library_file = std::string(file ? file : "")]() -> std::expected<Db, ApiError> {
      // An in-memory library has no other connection.
      if (library_file.empty()) return std::unexpected(ApiError{"E_DB", "no library file", std::nullopt, Json::object()});
      auto other = open_db_file_readonly(library_file);
      if (!other) return std::unexpected(std::move(other.error()));
      if (auto r = register_unicode_lower(*other); !r) return std::unexpected(db_error_to_api_error(r.error()));
      return std::move(*other);
    };
    aside.unlock = [&lk] { lk.unlock(); };
    aside.relock = [&lk]() -> Db& {
      lk.relock();
      return lk.db();
    };
    auto members = name_search_page(db, *name_reads, offset, limit, &aside);
    if (!members) return std::unexpected(std::move(members.error()));
    total = members->total;
    trim = members->worth_trimming;
    found_page = std::move(*members);
  } else {
    total = count_files(db, count_sql, DbParams(params.data(), params.size()));
  }
  if (!total) return fail(total.error());
  const std::string columns =
      "SELECT f.id,f.source_id,f.name,f.ext,f.path,f.size,f.mtime,f.pages,f.needs_ocr,f.state,"
      "json_array(f.error,f.error_key,f.error_args),f.err_code,f.retries,s.status" +
      std::string(smart ? ",sm.why,sm.added_at" : ",NULL,NULL");
  std::string page_sql = columns + from + where + order;
  if (!smart && !q && state->by_runs) {
    // Walking the newest files until a page of matches is found reads the whole
    // library when few files need attention. Instead each way of needing it is
    // its own run in newest-first order (files of one state in a source that
    // is not offline, from idx_file_state_recent; all files of one offline
    // source, from idx_file_source_recent), and the runs are merged, so a page
    // reads no more than offset + limit files of each run. Sources are few;
    // past the limit on merged runs the plain walk stays.
    static constexpr std::string_view kAttentionStates[] = {"failed", "cloud", "legacy", "needs_ocr"};
    auto offline = db_query_list(db, "SELECT id FROM source WHERE status='offline' ORDER BY id", {},
                                 [](DbRow& r) { return r.text(0); });
    if (!offline) return fail(offline.error());
    if (offline->size() <= kMaxOfflineRuns) {
      std::string runs;
      for (std::string_view st : kAttentionStates)
        runs += columns + from + base_where + " AND f.state='" + std::string(st) + "' AND s.status<>'offline' UNION ALL ";
      for (std::string& id : *offline)
        runs += columns + from + base_where + " AND f.source_id=" + placeholder(DbValue(std::move(id))) +
                " AND s.status='offline' UNION ALL ";
      runs.resize(runs.size() - std::string_view(" UNION ALL ").size());
      // Columns 7 and 1 of each run: its file's mtime and id.
      page_sql = runs + " ORDER BY 7 DESC, 1 DESC";
    }
  }
  const std::string lim = placeholder(DbValue(limit));
  const std::string off = placeholder(DbValue(offset));
  page_sql += " LIMIT " + lim + " OFFSET " + off;
  if (found_page) {
    JsonArray rowids;
    for (int64_t id : found_page->rowids) rowids.push_back(Json(id));
    // Each file of the page by its row id, never a walk in time order that
    // tests every file against the page's few; files of one time at the
    // page's edges are put in order here and the ones before the page skipped.
    page_sql = columns + " FROM json_each(?1) p CROSS JOIN file f ON f.rowid=p.value JOIN source s ON s.id=f.source_id" +
               order + " LIMIT ?2 OFFSET ?3";
    params.assign({DbValue(json_write(Json(std::move(rowids)))), DbValue(limit), DbValue(found_page->skip)});
  }

  std::optional<int64_t> opened_at;
  if (smart) {
    if (sent_opened_at) {
      opened_at = sent_opened_at;
    } else {
      auto stored = read_smart_folder_last_opened(db, *smart_id);
      if (!stored) return fail(stored.error());
      opened_at = stored->value_or(0);
    }
  }

  std::vector<FileItem> items;
  std::vector<SmartRow> smart_rows;
  auto rows = db_query_list(db, page_sql, DbParams(params.data(), params.size()), [&](DbRow& r) {
    FileItem f = read_file_item_row(r);
    SmartRow s{r.opt_text(14), r.opt_i64(15)};
    return std::pair(std::move(f), std::move(s));
  });
  if (!rows) return fail(rows.error());
  for (auto& [f, s] : *rows) {
    items.push_back(std::move(f));
    smart_rows.push_back(std::move(s));
  }
  if (auto r = mark_has_new_format(db, items); !r) return std::unexpected(r.error());
  // The saved-mail marks look at saved mail folders: set once the lock is let go.
  std::function<void(std::vector<FileItem>&)> mark_items, mark_focus;
  if (services.snapshot.read_saved_mail_marks) {
    auto r = services.snapshot.read_saved_mail_marks(db, items);
    if (!r) return std::unexpected(r.error());
    mark_items = std::move(*r);
  }

  std::optional<FileItem> focus;
  if (focus_id && std::none_of(items.begin(), items.end(), [&](const FileItem& f) { return f.id == *focus_id; })) {
    auto row = services.command.read_file_item(db, *focus_id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      std::vector<FileItem> one{std::move(**row)};
      if (auto r = mark_has_new_format(db, one); !r) return std::unexpected(r.error());
      if (services.snapshot.read_saved_mail_marks) {
        auto r = services.snapshot.read_saved_mail_marks(db, one);
        if (!r) return std::unexpected(r.error());
        mark_focus = std::move(*r);
      }
      focus = std::move(one.front());
    }
  }

  std::vector<std::string> copy_ids;
  for (const auto& f : items) copy_ids.push_back(f.id);
  if (focus) copy_ids.push_back(focus->id);
  auto copies = services.command.list_file_copies(db, copy_ids);
  if (!copies) return std::unexpected(copies.error());

  JsonArray smart_items;
  if (smart) {
    for (size_t i = 0; i < items.size(); ++i) {
      const SmartRow& s = smart_rows[i];
      if (!s.why || !s.added_at) continue;
      auto why = json_value_from_str(*s.why);
      Json why_v = why && why->as_object() ? std::move(*why) : Json::object();
      bool pinned = false;
      if (const Json* pin = why_v.find("pin"); pin && pin->is_bool()) pinned = *pin->as_bool();
      smart_items.push_back(Json::object({{"id", Json(items[i].id)},
                                          {"why", std::move(why_v)},
                                          {"pinned", Json(pinned)},
                                          {"isNew", Json(opened_at.value_or(0) < *s.added_at)},
                                          {"addedAt", Json(*s.added_at)}}));
    }
  }
  Json excluded;
  if (smart && offset == 0) {
    auto ex = list_smart_excludes(db, *smart_id);
    if (!ex) return fail(ex.error());
    excluded = Json(JsonArray(std::move(*ex)));
    if (!sent_opened_at) {
      auto up = db_execute(db, "UPDATE smart_folder SET last_opened_at=?3 WHERE workspace_id=?1 AND id=?2",
                           {kWorkspaceId, *smart_id, now_ms()});
      if (!up) return fail(up.error());
    }
  }

  lk.unlock();
  if (mark_items) mark_items(items);
  if (focus && mark_focus) {
    std::vector<FileItem> one{std::move(*focus)};
    mark_focus(one);
    focus = std::move(one.front());
  }

  const uint64_t shown = items.size();
  const uint64_t seen = shown > UINT64_MAX - static_cast<uint64_t>(offset) ? UINT64_MAX : shown + static_cast<uint64_t>(offset);
  JsonArray item_json, copy_json;
  for (const auto& f : items) item_json.push_back(serialize_file_item(f));
  for (const auto& c : *copies) copy_json.push_back(serialize_file_copy_item(c));
  return Json::object({{"items", Json(std::move(item_json))},
                       {"total", Json(*total)},
                       {"offset", Json(offset)},
                       {"hasMore", Json(seen < static_cast<uint64_t>(std::max<int64_t>(0, *total)))},
                       {"copies", Json(std::move(copy_json))},
                       {"focus", focus ? serialize_file_item(*focus) : Json()},
                       {"smartItems", Json(std::move(smart_items))},
                       {"smartOpenedAt", opened_at ? Json(*opened_at) : Json()},
                       {"excluded", std::move(excluded)}});
}

}  // namespace

Answer<Json> list_files(CoreState& core, const Json& args) {
  bool trim = false;
  auto page = list_files_page(core, args, trim);
  // Only with the library lock released: handing the blocks back walks the
  // whole heap, and every other request waits on that lock.
  if (trim) trim_freed_memory();
  return page;
}

}  // namespace qv
