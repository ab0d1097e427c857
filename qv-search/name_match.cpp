// Name matching with a cheap filter that only drops names the full check
// would refuse.
#include "qv-search/name_match.h"

#include <utility>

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
  auto st = Stmt::prepare(db, "SELECT EXISTS(SELECT 1 FROM search_docs WHERE name_forms IS NULL)");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  return st->boolean(0);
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

SearchResult<void> for_each_name_match(sqlite3* db, std::string_view workspace_id,
                                       const std::vector<TermGroup>& groups,
                                       const std::optional<std::string>& file_id,
                                       const std::function<bool(NameMatch&&)>& on_match) {
  if (groups.empty()) return {};
  const NameFilter filter(groups);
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
    auto normalized = st->text_view(2);
    if (!normalized) return std::unexpected(normalized.error());
    auto forms = st->text_view(3);
    if (!forms) return std::unexpected(forms.error());
    if (!filter.may_match(*normalized, *forms)) continue;
    auto m = match_groups_in_name(*normalized, groups);
    if (!m) continue;
    auto fid = st->text(0);
    if (!fid) return std::unexpected(fid.error());
    auto name = st->text(1);
    if (!name) return std::unexpected(name.error());
    if (!on_match(NameMatch{std::move(*fid), std::move(*name), std::move(*m)})) break;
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
