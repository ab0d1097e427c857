// Name matching with a cheap filter that only drops names the full check
// would refuse.
#include "qv-search/name_match.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qv-search/name_trigrams.h"
#include "qv-search/normalize.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// A row without forms (written by an earlier release) reads as this, which no
// stored forms text is (those begin with a space): such a name cannot be
// judged on forms and passes for English variants.
constexpr std::string_view kUnknownForms = "?";

constexpr std::string_view kOneName =
    "SELECT file_id, name, name_normalized, coalesce(name_forms, '?') FROM search_docs "
    "WHERE workspace_id = ?1 AND file_id = ?2";

// One variant as the filter looks for it: the text itself, and for an English
// word its form between spaces.
struct VariantNeedle {
  std::string_view text;
  std::string form;  // empty for a variant that is no English word
};

// A necessary condition for match_groups_in_name, checked with plain byte
// searches: every group has a variant that is a substring of the normalised
// name, or an English variant whose form is among the name's forms. Nothing
// is decoded, normalised or stemmed, so it is cheap enough for every name.
class NameFilter {
 public:
  explicit NameFilter(const std::vector<TermGroup>& groups) {
    for (const auto& g : groups) {
      std::vector<VariantNeedle> needles;
      for (const auto& v : g.variants) {
        needles.push_back(VariantNeedle{v, is_english_word(v) ? " " + english_normal_form(v) + " " : std::string()});
      }
      groups_.push_back(std::move(needles));
    }
  }
  bool may_match(std::string_view name, std::string_view forms) const {
    const bool forms_unknown = forms == kUnknownForms;
    for (const auto& needles : groups_) {
      bool found = false;
      for (const auto& n : needles) {
        if (name.find(n.text) != std::string_view::npos ||
            (!n.form.empty() && (forms_unknown || forms.find(n.form) != std::string_view::npos))) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<VariantNeedle>> groups_;
};

// The trigram index of the stored names: each row of search_docs by its rowid,
// its normalised name and its English forms, kept with the row by triggers.
// Names and forms are both normalised already, so the index matches bytes as
// they are (case_sensitive 1) and finds exactly the substrings the filter
// looks for. Only row ids are kept (detail none): an expression is an AND of
// single trigrams, and the filter and the full check judge each row found.
// A name is indexed with the two end characters that make a term of one or
// two characters the beginning of a trigram, and the index's vocabulary gives
// the trigrams a short term begins.
constexpr const char* kCreateNameTrigrams =
    "CREATE VIRTUAL TABLE search_name_trigrams USING fts5(name, forms, tokenize='trigram case_sensitive 1', "
    "content='', contentless_delete=1, detail='none');"
    "CREATE TRIGGER search_name_trigrams_insert AFTER INSERT ON search_docs BEGIN "
    "INSERT INTO search_name_trigrams(rowid,name,forms) VALUES(new.rowid,new.name_normalized||char(1,1),"
    "coalesce(new.name_forms,'')); "
    "END;"
    "CREATE TRIGGER search_name_trigrams_update AFTER UPDATE OF name_normalized,name_forms ON search_docs BEGIN "
    "DELETE FROM search_name_trigrams WHERE rowid=old.rowid; "
    "INSERT INTO search_name_trigrams(rowid,name,forms) VALUES(new.rowid,new.name_normalized||char(1,1),"
    "coalesce(new.name_forms,'')); "
    "END;"
    "CREATE TRIGGER search_name_trigrams_delete AFTER DELETE ON search_docs BEGIN "
    "DELETE FROM search_name_trigrams WHERE rowid=old.rowid; "
    "END;"
    "INSERT INTO search_name_trigrams(rowid,name,forms) "
    "SELECT rowid,name_normalized||char(1,1),coalesce(name_forms,'') FROM search_docs;"
    "CREATE VIRTUAL TABLE IF NOT EXISTS search_name_trigram_terms USING fts5vocab(search_name_trigrams, 'row');"
    "CREATE INDEX IF NOT EXISTS search_docs_without_forms ON search_docs(workspace_id) WHERE name_forms IS NULL;";

// The rows the index finds, and every row without forms (written by an
// earlier release until the next open fills them), which passes for English
// variants whatever its name. Two statements, each read through its own
// index: joined in one compound, the rows without forms would be found by
// reading the whole table in row id order, and asked by workspace, through
// the index of every name of the workspace.
constexpr std::string_view kNameCandidatesSql =
    "SELECT rowid FROM search_name_trigrams WHERE search_name_trigrams MATCH ?1";
constexpr std::string_view kRowsWithoutFormsSql = "SELECT rowid FROM search_docs WHERE name_forms IS NULL";
constexpr std::string_view kNameByRowidSql =
    "SELECT file_id, name, name_normalized, coalesce(name_forms, '?') FROM search_docs "
    "WHERE rowid = ?1 AND workspace_id = ?2";
constexpr std::string_view kNameTermsSql =
    "SELECT term, doc FROM search_name_trigram_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kHighestRowidSql = "SELECT coalesce(max(rowid), 0) FROM search_docs";

// Reading one name by its row id costs several times what the ordered scan
// spends on a name it passes over; past this share of the names the scan is
// the cheaper way (and it can stop early).
constexpr int64_t kLookupsPerScannedName = 8;
// So few rows are read by id in well under a millisecond, whatever the library.
constexpr size_t kAlwaysLookedUp = 256;

// The trigram expression that narrows a name search for `groups`: every group
// needs one variant as a substring of the name, or an English variant's form
// among the forms. A short variant held by more than `max_rows` names narrows
// nothing.
SearchResult<std::optional<std::string>> name_candidates_expression(sqlite3* db, const std::vector<TermGroup>& groups,
                                                                    int64_t max_rows) {
  std::vector<std::vector<std::u32string>> alternatives;
  std::vector<std::u32string> all;
  for (const auto& g : groups) {
    std::vector<std::u32string> one;
    for (const auto& v : g.variants) {
      one.push_back(decode_utf8(v));
      if (is_english_word(v)) one.push_back(decode_utf8(" " + english_normal_form(v) + " "));
    }
    all.insert(all.end(), one.begin(), one.end());
    alternatives.push_back(std::move(one));
  }
  auto shorts = short_needle_terms(db, kNameTermsSql, all, max_rows);
  if (!shorts) return std::unexpected(shorts.error());
  return any_of_groups_expression(alternatives, *shorts);
}

// The row ids the trigram index finds for `expr`, with those of the rows
// without forms, ascending and each once.
SearchResult<std::vector<int64_t>> name_candidates(sqlite3* db, const std::string& expr) {
  std::vector<int64_t> ids;
  for (const std::string_view sql : {kNameCandidatesSql, kRowsWithoutFormsSql}) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    if (sql == kNameCandidatesSql) {
      if (auto r = st->bind_text(1, expr); !r) return std::unexpected(r.error());
    }
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->int64(0);
      if (!id) return std::unexpected(id.error());
      ids.push_back(*id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

SearchResult<int64_t> highest_name_rowid(sqlite3* db) {
  auto st = Stmt::prepare(db, kHighestRowidSql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return st->int64(0);
}

// The answer of a statement that selects one truth value; false without a row.
SearchResult<bool> ask(sqlite3* db, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  return st->boolean(0);
}

SearchResult<bool> has_name_trigrams(sqlite3* db) {
  return ask(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='search_name_trigrams')");
}

// The match of the row `st` stands on (columns file_id, name, normalised name,
// forms), or nothing when its name does not hold the groups.
SearchResult<std::optional<NameMatch>> row_match(const Stmt& st, const std::vector<TermGroup>& groups,
                                                 const NameFilter& filter) {
  auto normalized = st.text_view(2);
  if (!normalized) return std::unexpected(normalized.error());
  auto forms = st.text_view(3);
  if (!forms) return std::unexpected(forms.error());
  if (!filter.may_match(*normalized, *forms)) return std::nullopt;
  auto m = match_groups_in_name(*normalized, groups);
  if (!m) return std::nullopt;
  auto fid = st.text(0);
  if (!fid) return std::unexpected(fid.error());
  auto name = st.text(1);
  if (!name) return std::unexpected(name.error());
  return NameMatch{std::move(*fid), std::move(*name), std::move(*m)};
}

// The matches among the candidate rows, read one by one, in file id order.
SearchResult<std::vector<NameMatch>> match_candidates(sqlite3* db, std::string_view workspace_id,
                                                      const std::vector<TermGroup>& groups, const NameFilter& filter,
                                                      const std::vector<int64_t>& rowids) {
  auto st = Stmt::prepare(db, kNameByRowidSql);
  if (!st) return std::unexpected(st.error());
  std::vector<NameMatch> out;
  for (int64_t id : rowids) {
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
    if (auto r = st->bind_int64(1, id); !r) return std::unexpected(r.error());
    if (auto r = st->bind_text(2, workspace_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto m = row_match(*st, groups, filter);
    if (!m) return std::unexpected(m.error());
    if (*m) out.push_back(std::move(**m));
  }
  // The scan's order: file ids compared as SQLite's BINARY collation does.
  std::sort(out.begin(), out.end(), [](const NameMatch& a, const NameMatch& b) { return a.file_id < b.file_id; });
  return out;
}

// The names in the order the search reads them, with everything it reads,
// so the search walks this index alone and never the table row by row.
SearchResult<void> create_names_index(sqlite3* db) {
  return exec_sql(db,
                  "CREATE INDEX IF NOT EXISTS search_docs_names ON search_docs"
                  "(workspace_id, file_id, name_normalized, name_forms, name)");
}

SearchResult<bool> has_forms_column(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT count(*) FROM pragma_table_info('search_docs') WHERE name = 'name_forms'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto n = st->int64(0);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

SearchResult<bool> any_row_without_forms(sqlite3* db) {
  return ask(db, "SELECT EXISTS(SELECT 1 FROM search_docs WHERE name_forms IS NULL)");
}

SearchResult<void> fill_missing_forms(sqlite3* db, bool add_column) {
  if (add_column) {
    if (auto r = exec_sql(db, "ALTER TABLE search_docs ADD COLUMN name_forms TEXT"); !r) return r;
  }
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto st = Stmt::prepare(db, "SELECT rowid, name_normalized FROM search_docs WHERE name_forms IS NULL");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->int64(0);
      if (!id) return std::unexpected(id.error());
      auto name = st->text_view(1);
      if (!name) return std::unexpected(name.error());
      rows.emplace_back(*id, name_english_forms(*name));
    }
  }
  auto update = Stmt::prepare(db, "UPDATE search_docs SET name_forms = ?2 WHERE rowid = ?1");
  if (!update) return std::unexpected(update.error());
  for (const auto& [id, forms] : rows) {
    if (auto r = update->reset(); !r) return r;
    if (auto r = update->bind_int64(1, id); !r) return r;
    if (auto r = update->bind_text(2, forms); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

}  // namespace

SearchResult<void> ensure_name_trigrams(sqlite3* db) {
  auto present = has_name_trigrams(db);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
  auto work = [&]() -> SearchResult<void> {
    auto again = has_name_trigrams(db);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      if (auto r = exec_sql(db, kCreateNameTrigrams); !r) return r;
    }
    return exec_sql(db, "COMMIT");
  };
  auto r = work();
  if (!r) rollback_if_open(db);
  return r;
}

SearchResult<void> for_each_name_match(sqlite3* db, std::string_view workspace_id,
                                       const std::vector<TermGroup>& groups,
                                       const std::optional<std::string>& file_id,
                                       const std::function<bool(NameMatch&&)>& on_match,
                                       std::optional<size_t> stops_after) {
  if (groups.empty()) return {};
  const NameFilter filter(groups);
  if (!file_id) {
    // A search whose every group has a variant the index can look up reads
    // only the names that hold one, when they are few enough.
    auto indexed = has_name_trigrams(db);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) {
      auto highest = highest_name_rowid(db);
      if (!highest) return std::unexpected(highest.error());
      // Reading the rows found by id pays when they are at most this many; a
      // caller that stops after a few matches stops the scan after about
      // highest * stops_after / found names, when the matches are spread. A
      // short variant whose terms are in more names narrows nothing.
      const int64_t worth_reading =
          stops_after ? static_cast<int64_t>(std::sqrt(static_cast<double>(*highest) *
                                                       static_cast<double>(*stops_after) / kLookupsPerScannedName))
                      : *highest / kLookupsPerScannedName;
      const int64_t most = std::max(static_cast<int64_t>(kAlwaysLookedUp), worth_reading);
      // Two short terms, each in too many names to read one by one, can
      // still be in few names together ("北京 公司"): with more than one
      // group, a short term narrows while its names are no more than the
      // search would ever read by id, and the names found together decide.
      const int64_t narrowing =
          groups.size() >= 2
              ? std::max(most, std::max(static_cast<int64_t>(kAlwaysLookedUp), *highest / kLookupsPerScannedName))
              : most;
      auto expr = name_candidates_expression(db, groups, narrowing);
      if (!expr) return std::unexpected(expr.error());
      if (*expr) {
        auto rowids = name_candidates(db, **expr);
        if (!rowids) return std::unexpected(rowids.error());
        if (static_cast<int64_t>(rowids->size()) <= most) {
          auto matches = match_candidates(db, workspace_id, groups, filter, *rowids);
          if (!matches) return std::unexpected(matches.error());
          for (auto& m : *matches) {
            if (!on_match(std::move(m))) break;
          }
          return {};
        }
      }
    }
  }
  auto st = Stmt::prepare(db, file_id ? kOneName : kNameScanSql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return r;
  if (file_id) {
    if (auto r = st->bind_text(2, *file_id); !r) return r;
  }
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto m = row_match(*st, groups, filter);
    if (!m) return std::unexpected(m.error());
    if (*m && !on_match(std::move(**m))) break;
  }
  return {};
}

SearchResult<void> ensure_name_forms(sqlite3* db) {
  // Asked once without a lock so that an index in order is opened without a
  // write, and again inside the transaction, where the answer holds.
  auto needed = [db]() -> SearchResult<std::pair<bool, bool>> {
    auto has_column = has_forms_column(db);
    if (!has_column) return std::unexpected(has_column.error());
    if (!*has_column) return std::pair{true, true};
    auto missing = any_row_without_forms(db);
    if (!missing) return std::unexpected(missing.error());
    return std::pair{*missing, false};
  };
  auto first = needed();
  if (!first) return std::unexpected(first.error());
  if (!first->first) return create_names_index(db);
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
  auto work = [&]() -> SearchResult<void> {
    auto again = needed();
    if (!again) return std::unexpected(again.error());
    if (again->first) {
      if (auto r = fill_missing_forms(db, again->second); !r) return r;
    }
    return exec_sql(db, "COMMIT");
  };
  auto r = work();
  if (!r) {
    rollback_if_open(db);
    return r;
  }
  return create_names_index(db);
}

}  // namespace qv::search
