// The multi-pass keyword search.
#include "qv-search/keyword_search.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "qv-search/chunk_selection.h"
#include "qv-search/name_match.h"
#include "qv-search/normalize.h"
#include "qv-search/snippet.h"
#include "qv-search/terms.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

constexpr float kScoreName = 1.0f;
constexpr float kScoreNameSynonym = 0.7f;
constexpr float kScorePhrase = 0.9f;
constexpr float kScoreAllTerms = 0.8f;
constexpr float kScoreSynonyms = 0.6f;

// Bytes of the longest query looked for as a whole name: a file name has at
// most 255 bytes on the systems the library reads, an attachment's label
// rarely more; a longer query is typed text, not a name.
constexpr size_t kLongestWholeName = 1024;

enum class PassMode { Phrase, AllTerms, AllVariants };

struct Run {
  SearchIndex* index;
  sqlite3* db;
  std::string workspace_id;
  uint32_t limit;
  std::vector<TermGroup> groups;
  std::unordered_set<int64_t> seen_chunks;
  std::unordered_map<std::string, uint32_t> per_file;
  uint32_t direct = 0;
  std::vector<KeywordHit> hits;
  std::set<std::string> synonym_forms;
  MarkerAnswers marked;  // asked once per search

  bool is_group_text(const std::string& s) const {
    return std::any_of(groups.begin(), groups.end(), [&](const TermGroup& g) { return g.text == s; });
  }
  void note_synonym_forms(const GroupMatch& m) {
    for (const auto& f : m.forms) {
      if (!is_group_text(f)) synonym_forms.insert(f);
    }
  }
};

std::string first_chars(std::string_view text, size_t count) {
  const std::u32string chars = decode_utf8(text);
  return encode_utf8(std::u32string_view(chars).substr(0, std::min(count, chars.size())));
}

// The context of a name hit is the start of the document's first chunk, and
// its page that chunk's; a failed read only costs the hit its context. Read
// only for the hits that are returned.
void add_name_context(const Run& run, KeywordHit& hit) {
  auto first = Stmt::prepare(run.db,
                             "SELECT page, content FROM search_chunks WHERE workspace_id=?1 AND file_id=?2 "
                             "ORDER BY page, chunk_id LIMIT 1");
  if (!first || !first->bind_text(1, run.workspace_id) || !first->bind_text(2, hit.file_id)) return;
  auto frow = first->step();
  if (!frow || !*frow) return;
  auto page = first->u32(0);
  auto content = first->text_view(1);
  if (!page || !content) return;
  const std::string_view trimmed = trim_white_space(*content);
  if (trimmed.empty()) return;
  hit.context = first_chars(trimmed, kNameContextChars);
  hit.page = *page == 0 ? 1 : *page;
}

// The synonym forms the names after `after` (in file id order) would add:
// the names holding every group and one of the variants no hit has shown yet
// are read (an extra group of those variants narrows them through the name
// index), each judged by the groups themselves. Only for groups without
// English variants, whose forms are the variants themselves.
SearchResult<void> note_later_synonym_forms(Run& run, const std::string& after) {
  std::vector<std::string> unseen;
  for (const auto& g : run.groups) {
    for (size_t i = 1; i < g.variants.size(); ++i) {
      const std::string& v = g.variants[i];
      if (!run.is_group_text(v) && !run.synonym_forms.contains(v) &&
          std::find(unseen.begin(), unseen.end(), v) == unseen.end())
        unseen.push_back(v);
    }
  }
  if (unseen.empty()) return {};
  std::vector<TermGroup> narrowed = run.groups;
  narrowed.push_back(TermGroup{unseen.front(), unseen});
  const size_t groups = run.groups.size();
  return for_each_name_match(run.db, run.workspace_id, narrowed, std::nullopt, [&](NameMatch&& m) {
    if (m.file_id <= after) return true;
    GroupMatch own{false, {}};
    for (size_t i = 0; i < groups; ++i) {
      own.via_variant = own.via_variant || m.match.forms[i] != run.groups[i].text;
      own.forms.push_back(std::move(m.match.forms[i]));
    }
    if (!own.via_variant) return true;
    run.note_synonym_forms(own);
    std::erase_if(unseen, [&](const std::string& v) { return run.synonym_forms.contains(v); });
    return !unseen.empty();
  });
}

// A name hit made from a match, counted for its document.
void add_name_hit(Run& run, NameMatch&& m) {
  if (m.match.via_variant) run.note_synonym_forms(m.match);
  KeywordHit hit;
  hit.file_id = std::move(m.file_id);
  hit.snippet = make_snippet(m.name, m.match.forms, kNoWidthLimit);
  hit.page = 1;
  hit.context = hit.snippet;
  hit.score = m.match.via_variant ? kScoreNameSynonym : kScoreName;
  hit.kind = m.match.via_variant ? MatchKind::Synonym : MatchKind::Name;
  ++run.per_file[hit.file_id];
  run.hits.push_back(std::move(hit));
}

// The match of a name that holds the whole query: its terms marked as any name
// hit marks them, or the whole query where they are not all found by their own text.
GroupMatch marked_by_terms(const Run& run, std::string_view normalized_name, std::string_view whole) {
  if (auto m = match_groups_in_name(normalized_name, run.groups); m && !m->via_variant) return std::move(*m);
  return GroupMatch{false, {std::string(whole)}};
}

// The names that hold the whole query, those equal to it first, each kind in
// file id order; `taken` receives their files. A person who types a file's
// exact name looks for that file: among thousands of names that hold the
// query's terms only apart ("014" is the start of "0147"), it must not fall
// behind the limit. Reads at most the limit's worth of such names, and past
// them looks for an equal name alone when the query has several terms.
// A name is equal to the query as it is or without its extension: a person
// types "budget" for budget.xlsx.
bool equal_name(std::string_view normalized, std::string_view whole) {
  if (normalized == whole) return true;
  return normalized.size() > whole.size() + 1 && normalized.starts_with(whole) && normalized[whole.size()] == '.' &&
         normalized.find('.', whole.size() + 1) == std::string_view::npos;
}

SearchResult<void> whole_name_pass(Run& run, std::string_view whole, std::unordered_set<std::string>& taken) {
  // No name holds a NUL, nor is one longer than this: such a query is no name.
  if (whole.size() > kLongestWholeName || whole.find('\0') != std::string_view::npos) return {};
  const std::vector<TermGroup> whole_group{TermGroup{std::string(whole), {std::string(whole)}}};
  std::vector<NameMatch> equal, holding;
  auto r = for_each_name_match(run.db, run.workspace_id, whole_group, std::nullopt, [&](NameMatch&& m) {
    // A group matches an English word by its form too; only the text itself counts here.
    const std::string normalized = normalize_search_text(m.name);
    if (normalized.find(whole) == std::string::npos) return true;
    m.match = marked_by_terms(run, normalized, whole);
    (equal_name(normalized, whole) ? equal : holding).push_back(std::move(m));
    return equal.size() + holding.size() < run.limit;
  }, std::optional<size_t>(run.limit));
  if (!r) return r;
  if (equal.empty() && equal.size() + holding.size() >= run.limit && run.groups.size() >= 2) {
    r = for_each_name_match(run.db, run.workspace_id, whole_group, std::nullopt, [&](NameMatch&& m) {
      const std::string normalized = normalize_search_text(m.name);
      if (!equal_name(normalized, whole)) return true;
      m.match = marked_by_terms(run, normalized, whole);
      equal.push_back(std::move(m));
      return true;
    });
    if (!r) return r;
    if (equal.size() + holding.size() > run.limit) holding.resize(run.limit - std::min<size_t>(equal.size(), run.limit));
  }
  for (auto* list : {&equal, &holding}) {
    for (auto& m : *list) {
      taken.insert(m.file_id);
      add_name_hit(run, std::move(m));
    }
  }
  return {};
}

SearchResult<void> name_pass(Run& run, std::string_view whole) {
  // Without synonyms every name hit is a direct one and comes first in the
  // final order, so once the limit's worth is found the names after them
  // (in file id order) could only be cut off: reading stops there.
  const bool any_synonyms =
      std::any_of(run.groups.begin(), run.groups.end(), [](const TermGroup& g) { return g.has_synonyms(); });
  // With synonyms, once the limit's worth of names hold every term by its own
  // text, they fill the answer and the content passes that could add to it
  // do not run: later names could add only synonym forms. Those are found
  // apart, when they are the variants themselves (no English variant).
  const bool stops_at_names = any_synonyms && !contains_english_variant(run.groups);
  std::unordered_set<std::string> taken;
  if (auto r = whole_name_pass(run, whole, taken); !r) return r;
  uint32_t names = static_cast<uint32_t>(run.hits.size());  // hits of kind Name
  std::string last;                                          // the file of the last name read
  auto r = for_each_name_match(run.db, run.workspace_id, run.groups, std::nullopt, [&](NameMatch&& m) {
    last = m.file_id;
    if (taken.contains(m.file_id)) return stops_at_names ? names < run.limit : any_synonyms || run.hits.size() < run.limit;
    if (!m.match.via_variant) ++names;
    add_name_hit(run, std::move(m));
    if (stops_at_names) return names < run.limit;
    return any_synonyms || run.hits.size() < run.limit;
  }, any_synonyms && !stops_at_names ? std::nullopt : std::optional<size_t>(run.limit));
  if (!r) return r;
  if (stops_at_names && names >= run.limit) return note_later_synonym_forms(run, last);
  return {};
}

SearchResult<void> content_pass(Run& run, const std::vector<TermGroup>& pass_groups, PassMode mode) {
  // Rows are read in chunk order straight from the table or the full-text
  // index (f.rowid is c.chunk_id), never gathered and sorted first, so a pass
  // that reaches its limit stops reading. The workspace's own index on the
  // chunks would return them in another order and force that sort.
  auto chosen = choose_chunk_statement(*run.index, pass_groups, run.groups, run.marked);
  if (!chosen) return std::unexpected(chosen.error());
  auto st = Stmt::prepare(run.db, chosen->sql);
  if (!st) return std::unexpected(st.error());
  if (!chosen->expr) {
    if (auto r = st->bind_text(1, run.workspace_id); !r) return r;
  } else {
    if (auto r = st->bind_text(1, *chosen->expr); !r) return r;
    if (auto r = st->bind_text(2, run.workspace_id); !r) return r;
  }

  const float score = mode == PassMode::Phrase ? kScorePhrase : mode == PassMode::AllTerms ? kScoreAllTerms : kScoreSynonyms;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto chunk_id = st->int64(0);
    if (!chunk_id) return std::unexpected(chunk_id.error());
    if (run.seen_chunks.contains(*chunk_id)) continue;
    auto file_id = st->text(1);
    if (!file_id) return std::unexpected(file_id.error());
    if (auto it = run.per_file.find(*file_id); it != run.per_file.end() && it->second >= kMaxHitsPerDocument) continue;
    auto page = st->u32(2);
    if (!page) return std::unexpected(page.error());
    auto content = st->text_view(3);
    if (!content) return std::unexpected(content.error());
    const std::string normalized = normalize_search_text(*content);

    std::optional<GroupMatch> m;
    if (mode == PassMode::Phrase) {
      if (auto form = find_term_form(normalized, pass_groups.front().text)) m = GroupMatch{false, {std::move(*form)}};
    } else {
      m = match_groups_in_content(normalized, pass_groups);
      if (m && mode == PassMode::AllVariants && !m->via_variant) m.reset();
    }
    if (!m) continue;

    run.seen_chunks.insert(*chunk_id);
    if (m->via_variant) {
      run.note_synonym_forms(*m);
    } else {
      ++run.direct;
    }
    KeywordHit hit;
    hit.file_id = std::move(*file_id);
    hit.page = *page;
    hit.snippet = make_snippet(*content, m->forms, kSnippetWidth);
    hit.context = make_snippet(*content, m->forms, kContextWidth);
    hit.score = score;
    hit.kind = m->via_variant ? MatchKind::Synonym : MatchKind::Keyword;
    ++run.per_file[hit.file_id];
    run.hits.push_back(std::move(hit));

    const size_t counter = mode == PassMode::AllVariants ? run.hits.size() : run.direct;
    if (counter >= run.limit) break;
  }
  return {};
}

bool synonyms_allowed(sqlite3* db, const std::string& workspace_id) {
  auto st = Stmt::prepare(db, "SELECT synonyms_enabled FROM search_workspace_config WHERE workspace_id = ?1;");
  if (!st || !st->bind_text(1, workspace_id)) return true;
  auto row = st->step();
  if (!row || !*row) return true;
  auto v = st->i32(0);
  return !v || *v == 1;
}

}  // namespace

namespace {

bool hit_before(const KeywordHit& a, const KeywordHit& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.score > b.score;
}

// The hits in their final order, cut to the limit; the first `name_hits` of
// them (the name pass's) get their context on the way.
std::vector<KeywordHit> final_hits(const Run& run, std::vector<KeywordHit> hits, size_t name_hits) {
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hit_before(hits[a], hits[b]); });
  if (order.size() > run.limit) order.resize(run.limit);
  std::vector<KeywordHit> out;
  out.reserve(order.size());
  for (size_t i : order) {
    if (i < name_hits) add_name_context(run, hits[i]);
    out.push_back(std::move(hits[i]));
  }
  return out;
}

}  // namespace

void sort_hits(std::vector<KeywordHit>& hits) { std::stable_sort(hits.begin(), hits.end(), hit_before); }

SearchResult<KeywordRun> keyword_search_once(SearchIndex& index, const KeywordQuery& query) {
  const auto start = std::chrono::steady_clock::now();
  const std::string normalized = normalize_query(query.query);
  if (normalized.empty()) return std::unexpected(SearchError{SearchError::Kind::BadQuery, {}});

  std::lock_guard guard(index.lock());
  Run run{&index, index.db(), query.workspace_id, query.limit == 0 ? kDefaultSearchLimit : query.limit};
  const bool use_synonyms = query.use_synonyms && synonyms_allowed(run.db, run.workspace_id);
  auto groups = build_term_groups(run.db, run.workspace_id, normalized, use_synonyms);
  if (!groups) return std::unexpected(groups.error());
  run.groups = std::move(*groups);

  if (auto r = name_pass(run, normalized); !r) return std::unexpected(r.error());
  const size_t name_hits = run.hits.size();
  run.direct = static_cast<uint32_t>(
      std::count_if(run.hits.begin(), run.hits.end(), [](const KeywordHit& h) { return h.kind == MatchKind::Name; }));

  std::string phrase;
  for (char32_t c : decode_utf8(normalized)) {
    if (!is_white_space(c)) append_utf8(phrase, c);
  }
  if (run.groups.size() >= 2 && char_count(phrase) >= 2) {
    const std::vector<TermGroup> phrase_group{TermGroup{phrase, {phrase}}};
    if (auto r = content_pass(run, phrase_group, PassMode::Phrase); !r) return std::unexpected(r.error());
  }
  if (run.direct < run.limit) {
    if (auto r = content_pass(run, own_text_groups(run.groups), PassMode::AllTerms); !r) return std::unexpected(r.error());
  }
  const bool any_synonyms =
      std::any_of(run.groups.begin(), run.groups.end(), [](const TermGroup& g) { return g.has_synonyms(); });
  if (run.direct < run.limit && run.hits.size() < run.limit && any_synonyms) {
    if (auto r = content_pass(run, run.groups, PassMode::AllVariants); !r) return std::unexpected(r.error());
  }

  run.hits = final_hits(run, std::move(run.hits), name_hits);

  KeywordRun out;
  if (run.hits.empty() && run.groups.size() >= 2) {
    std::string shorter;
    size_t kept = 0;
    for (const auto& g : run.groups) {
      if (char_count(g.text) < 2) continue;
      if (!shorter.empty()) shorter.push_back(' ');
      shorter += g.text;
      ++kept;
    }
    if (kept > 0 && kept < run.groups.size()) out.proposed_query = std::move(shorter);
  }
  std::set<std::string> expanded;
  for (const auto& g : run.groups) expanded.insert(g.variants.begin(), g.variants.end());
  out.result.hits = std::move(run.hits);
  out.result.expanded.assign(expanded.begin(), expanded.end());
  out.result.synonyms_used.assign(run.synonym_forms.begin(), run.synonym_forms.end());
  out.result.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

SearchResult<KeywordResult> keyword_search(SearchIndex& index, const KeywordQuery& query) {
  auto first = keyword_search_once(index, query);
  if (!first) return std::unexpected(first.error());
  if (!first->proposed_query) return std::move(first->result);
  KeywordQuery shorter = query;
  shorter.query = *first->proposed_query;
  auto second = keyword_search_once(index, shorter);
  if (!second) return std::unexpected(second.error());
  second->result.elapsed_ms += first->result.elapsed_ms;
  return std::move(second->result);
}

}  // namespace qv::search
