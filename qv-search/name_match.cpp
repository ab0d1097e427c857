// Name matching with a filter in SQL that only drops names the final check in
// code would refuse.
#include "qv-search/name_match.h"

#include <utility>

#include "qv-base/json.h"
#include "qv-search/normalize.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// ?2 is the groups as JSON: [[[variant, " form " or null], ...], ...]. A name
// passes when every group has a variant that is a substring of the normalised
// name, or an English variant whose form is among the name's forms. A row
// without forms (written by an earlier release) cannot be judged on forms
// and passes for English variants. instr() compares text, never patterns, so
// "%" and "_" in names and queries are plain characters.
constexpr std::string_view kFilter =
    "NOT EXISTS (SELECT 1 FROM json_each(?2) g WHERE NOT EXISTS (SELECT 1 FROM json_each(g.value) v "
    "WHERE instr(d.name_normalized, v.value ->> 0) > 0 "
    "OR (v.value ->> 1 IS NOT NULL AND (d.name_forms IS NULL OR instr(d.name_forms, v.value ->> 1) > 0))))";

// The primary key (workspace_id, file_id) yields rows already in file id
// order, so a caller that stops early stops the reading too.
const std::string kAllNames = std::string("SELECT d.file_id, d.name, d.name_normalized FROM search_docs d ") +
                              "WHERE d.workspace_id = ?1 AND " + std::string(kFilter) + " ORDER BY d.file_id";
const std::string kOneName = std::string("SELECT d.file_id, d.name, d.name_normalized FROM search_docs d ") +
                             "WHERE d.workspace_id = ?1 AND d.file_id = ?3 AND " + std::string(kFilter);

std::string groups_as_json(const std::vector<TermGroup>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json variants = Json::array();
    bool usable = true;
    for (const auto& v : g.variants) {
      // A NUL would end the text SQLite compares; such a group is left to the
      // check in code alone.
      if (v.empty() || v.find('\0') != std::string::npos) {
        usable = false;
        break;
      }
      Json pair = Json::array();
      pair.push(Json(v));
      if (is_english_word(v)) {
        pair.push(Json(" " + english_normal_form(v) + " "));
      } else {
        pair.push(Json(nullptr));
      }
      variants.push(std::move(pair));
    }
    if (usable) out.push(std::move(variants));
  }
  return json_write(out);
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
  auto st = Stmt::prepare(db, file_id ? kOneName : kAllNames);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return r;
  if (auto r = st->bind_text(2, groups_as_json(groups)); !r) return r;
  if (file_id) {
    if (auto r = st->bind_text(3, *file_id); !r) return r;
  }
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto normalized = st->text_view(2);
    if (!normalized) return std::unexpected(normalized.error());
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
  if (!first->first) return {};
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
  if (!r) rollback_if_open(db);
  return r;
}

}  // namespace qv::search
