// Keyword matching for smart folders and suggestions.
#include "qv-search/keyword_match.h"

#include "qv-search/chunk_selection.h"
#include "qv-search/name_match.h"
#include "qv-search/normalize.h"
#include "qv-search/terms.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// Finds, for a list of words, the files whose name or chunk text matches, and keeps one match for
// each file. Both public functions lead to one routine that takes the index lock and goes through
// the words in order, turning each into term groups, checking names first and then, unless only
// names are wanted, chunk texts. Every match found passes through one shared map keyed by file id,
// whose entries remember the position of the word that decided them. That position settles whether
// a later match may replace an earlier one, so the order of words and of the two steps shapes the
// answer.
struct Entry {
  KeywordMatch match;
  size_t word_index = 0;
};

using Entries = std::unordered_map<std::string, Entry>;

// The first match for a file stays unless the new one is direct, the old one came through a
// variant, and both belong to the same word and the same place. If word 0 matched a name through a
// synonym, a direct hit for word 0 in the text changes nothing, nor does any hit for word 1.
void record(Entries& entries, const std::string& file_id, KeywordMatch match, size_t word_index) {
  auto it = entries.find(file_id);
  if (it == entries.end()) {
    entries.emplace(file_id, Entry{std::move(match), word_index});
    return;
  }
  Entry& old = it->second;
  if (old.word_index == word_index && old.match.via_variant && !match.via_variant && old.match.in_name == match.in_name) {
    old.match = std::move(match);
  }
}

std::string join_forms(const std::vector<std::string>& forms) {
  std::string out;
  for (const auto& f : forms) {
    if (!out.empty()) out.push_back(' ');
    out += f;
  }
  return out;
}

// Synonyms count as on when the setting cannot be read or the workspace has no row; a stored value
// other than 1 turns them off.
bool switch_on(sqlite3* db, std::string_view workspace_id) {
  auto st = Stmt::prepare(db, "SELECT synonyms_enabled FROM search_workspace_config WHERE workspace_id = ?1;");
  if (!st || !st->bind_text(1, workspace_id)) return true;
  auto row = st->step();
  if (!row || !*row) return true;
  auto v = st->i32(0);
  return !v || *v == 1;
}

// The match over the whole workspace (`files` absent) or over the listed files
// only, each read by its own rows.
SearchResult<std::unordered_map<std::string, KeywordMatch>> match_in_scope(
    SearchIndex& index, std::string_view workspace_id, const std::vector<std::string>& words, bool only_name,
    bool use_synonyms, const std::vector<std::string>* files) {
  // Held until the result is built, so all words are judged under one lock.
  std::lock_guard guard(index.lock());
  sqlite3* db = index.db();
  const bool synonyms = use_synonyms && switch_on(db, workspace_id);
  Entries entries;
  MarkerAnswers marked;  // asked once, when a statement first needs it

  for (size_t wi = 0; wi < words.size(); ++wi) {
    const std::string normalized = normalize_query(words[wi]);
    // A skipped word still uses up its position, which is harmless because positions are only
    // compared for equality.
    if (normalized.empty()) continue;
    auto groups = build_term_groups(db, workspace_id, normalized, synonyms);
    if (!groups) return std::unexpected(groups.error());
    if (groups->empty()) continue;
    const std::string trimmed(trim_white_space(words[wi]));

    // Returns true each time so that the reading goes on: every matching file is wanted, not just
    // the first.
    auto on_name = [&](NameMatch&& m) {
      record(entries, m.file_id, KeywordMatch{trimmed, join_forms(m.match.forms), 0, true, m.match.via_variant}, wi);
      return true;
    };
    if (!files) {
      if (auto named = for_each_name_match(db, workspace_id, *groups, std::nullopt, on_name); !named) {
        return std::unexpected(named.error());
      }
    } else {
      // An empty list reads nothing here and gives an empty result, unlike a null pointer, which
      // means the whole workspace.
      for (const auto& id : *files) {
        if (auto named = for_each_name_match(db, workspace_id, *groups, id, on_name); !named) {
          return std::unexpected(named.error());
        }
      }
    }
    if (only_name) continue;

    // Reads the chunk rows one statement gives and records the matches.
    auto read_chunks = [&](Stmt& st) -> SearchResult<void> {
      for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto fid = st.text(1);
        if (!fid) return std::unexpected(fid.error());
        if (auto it = entries.find(*fid); it != entries.end()) {
          const Entry& e = it->second;
          // Passes over settled files before the costly normalising of their text. Only a text
          // match through a variant of this same word can still improve: a synonym on page 2 gives
          // way to a direct match on page 9, and the entry then carries page 9.
          if (!(e.word_index == wi && !e.match.in_name && e.match.via_variant)) continue;
        }
        auto content = st.text_view(3);
        if (!content) return std::unexpected(content.error());
        auto m = match_groups_in_content(normalize_search_text(*content), *groups);
        if (!m) continue;
        auto page = st.u32(2);
        if (!page) return std::unexpected(page.error());
        record(entries, *fid, KeywordMatch{trimmed, join_forms(m->forms), *page, false, m->via_variant}, wi);
      }
    };

    if (files) {
      // Chunk order makes the reported page that of the lowest matching chunk id, among direct
      // matches if there are any. The columns must stay in this order, since read_chunks takes
      // them by position.
      auto st = Stmt::prepare(db, "SELECT chunk_id, file_id, page, content FROM search_chunks WHERE workspace_id = ?1 AND file_id = ?2 ORDER BY chunk_id");
      if (!st) return std::unexpected(st.error());
      for (const auto& id : *files) {
        // SQLite refuses new bindings on a statement still in progress, so it is reset before each
        // file.
        if (auto r = st->reset(); !r) return std::unexpected(r.error());
        if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
        if (auto r = st->bind_text(2, id); !r) return std::unexpected(r.error());
        if (auto r = read_chunks(*st); !r) return std::unexpected(r.error());
      }
      continue;
    }
    // The same chunks the keyword search reads for these groups: a term
    // without a pair of characters narrows them by its single characters
    // instead of reading every chunk of the library.
    auto chosen = choose_chunk_statement(index, *groups, *groups, marked);
    if (!chosen) return std::unexpected(chosen.error());
    auto st = Stmt::prepare(db, chosen->sql);
    if (!st) return std::unexpected(st.error());
    // The parameters shift with the statement: without an expression the workspace is ?1, with one
    // the expression is ?1 and the workspace ?2.
    if (!chosen->expr) {
      if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
    } else {
      if (auto r = st->bind_text(1, *chosen->expr); !r) return std::unexpected(r.error());
      if (auto r = st->bind_text(2, workspace_id); !r) return std::unexpected(r.error());
    }
    if (auto r = read_chunks(*st); !r) return std::unexpected(r.error());
  }

  std::unordered_map<std::string, KeywordMatch> out;
  out.reserve(entries.size());
  // Map keys are const, so the ids are copied while the matches are moved; the word positions are
  // dropped here.
  for (auto& [fid, e] : entries) out.emplace(fid, std::move(e.match));
  return out;
}

}  // namespace

SearchResult<std::unordered_map<std::string, KeywordMatch>> match_files_by_keywords(
    SearchIndex& index, std::string_view workspace_id, const std::vector<std::string>& words, bool only_name,
    bool use_synonyms, const std::optional<std::string>& file_id) {
  if (!file_id) return match_in_scope(index, workspace_id, words, only_name, use_synonyms, nullptr);
  const std::vector<std::string> one{*file_id};
  return match_in_scope(index, workspace_id, words, only_name, use_synonyms, &one);
}

SearchResult<std::unordered_map<std::string, KeywordMatch>> match_listed_files_by_keywords(
    SearchIndex& index, std::string_view workspace_id, const std::vector<std::string>& words, bool only_name,
    bool use_synonyms, const std::vector<std::string>& file_ids) {
  return match_in_scope(index, workspace_id, words, only_name, use_synonyms, &file_ids);
}

}  // namespace qv::search
