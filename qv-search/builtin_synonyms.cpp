// Reading and installing the built-in synonym groups.
#include "qv-search/builtin_synonyms.h"

#include "qv-base/json_read.h"
#include "qv-search/embedded_data.h"
#include "qv-search/normalize.h"
#include "qv-search/text_chars.h"

namespace qv::search {

// Turns a JSON text of synonym groups into rows of search_synonyms for one workspace. The
// read_json overloads map the JSON fields, and read_builtin_synonyms runs them and reports a parse
// failure as an internal error. install_builtin_synonyms_from then compares the file's version
// with the one kept in search_meta, writes the chosen groups through insert_group_words and
// records the new version last.
std::optional<JsonError> read_json(const JsonNode& n, BuiltinSynGroup& out) {
  return read_record(n, RecordShape{"BuiltinSynGroup"},
                     {field("id", out.id), field("scene", out.scene), field("words", out.words),
                      field("since", out.since, FieldPresence::Defaulted)});
}

std::optional<JsonError> read_json(const JsonNode& n, BuiltinSynonymsFile& out) {
  return read_record(n, RecordShape{"BuiltinSynonymsFile"}, {field("version", out.version), field("groups", out.groups)});
}

SearchResult<BuiltinSynonymsFile> read_builtin_synonyms(std::string_view json_text) {
  auto file = read_json_text<BuiltinSynonymsFile>(json_text);
  if (!file) return std::unexpected(internal_error(file.error().message));
  return std::move(*file);
}

namespace {

// One prepared statement serves all words, so each round resets it before binding again. The first
// error ends the loop and leaves earlier rows in place; undoing them is up to the caller's
// transaction.
SearchResult<void> insert_group_words(Stmt& insert, const BuiltinSynGroup& g, std::string_view ws) {
  for (const auto& word : g.words) {
    const std::string w = normalize_search_text(word);
    if (w.empty()) continue;
    if (auto r = insert.reset(); !r) return r;
    if (auto r = insert.bind_text(1, g.id); !r) return r;
    if (auto r = insert.bind_text(2, ws); !r) return r;
    if (auto r = insert.bind_text(3, g.scene); !r) return r;
    if (auto r = insert.bind_text(4, w); !r) return r;
    if (auto r = insert.run(); !r) return r;
  }
  return {};
}

}  // namespace

SearchResult<void> install_builtin_synonyms_from(sqlite3* db, std::string_view json_text,
                                                 std::string_view workspace_id, bool force) {
  auto file = read_builtin_synonyms(json_text);
  if (!file) return std::unexpected(file.error());
  const std::string key = std::string(kBuiltinVersionKeyPrefix) + std::string(workspace_id);

  int32_t stored = 0;
  if (!force) {
    auto st = Stmt::prepare(db, "SELECT value FROM search_meta WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, key); !r) return r;
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Without force, a missing row counts as version 1, not 0. For a file of version 3, groups
    // with since 2 or 3 are then new, while one with since 1 is written only if the workspace
    // already has it.
    stored = 1;
    if (*row) {
      // Only a readable decimal counts; anything else is taken as the first file.
      auto text = st->text(0);
      if (text) {
        if (auto v = parse_decimal_i32(*text)) stored = *v;
      }
    }
  }
  if (stored >= file->version) return {};

  auto insert = Stmt::prepare(db,
                              "INSERT OR IGNORE INTO search_synonyms (id, workspace_id, scene, word, builtin) "
                              "VALUES (?1, ?2, ?3, ?4, 1);");
  if (!insert) return std::unexpected(insert.error());
  auto exists = Stmt::prepare(db, "SELECT EXISTS(SELECT 1 FROM search_synonyms WHERE workspace_id = ?1 AND id = ?2)");
  if (!exists) return std::unexpected(exists.error());
  for (const auto& g : file->groups) {
    // With stored at 2, a group with since 3 goes in unconditionally. One with since 1 goes in
    // only while some row with its id remains, so it can gain words added to the file, and a group
    // whose rows are all gone stays gone.
    bool install = g.since > stored;
    if (!install) {
      if (auto r = exists->reset(); !r) return r;
      if (auto r = exists->bind_text(1, workspace_id); !r) return r;
      if (auto r = exists->bind_text(2, g.id); !r) return r;
      auto row = exists->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        auto has = exists->boolean(0);
        if (!has) return std::unexpected(has.error());
        install = *has;
      }
    }
    if (install) {
      if (auto r = insert_group_words(*insert, g, workspace_id); !r) return r;
    }
  }
  // Must stay after the loop: an error above returns before this, so the old version remains and
  // the next install tries again.
  auto put = Stmt::prepare(db, "INSERT OR REPLACE INTO search_meta (key, value) VALUES (?1, ?2);");
  if (!put) return std::unexpected(put.error());
  if (auto r = put->bind_text(1, key); !r) return r;
  if (auto r = put->bind_text(2, std::to_string(file->version)); !r) return r;
  return put->run();
}

SearchResult<void> install_builtin_synonyms(sqlite3* db, std::string_view workspace_id, bool force) {
  return install_builtin_synonyms_from(db, embedded_builtin_synonyms(), workspace_id, force);
}

}  // namespace qv::search
