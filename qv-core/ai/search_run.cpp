/*
 * Runs a library search in a keyword phase and an optional meaning phase, and chooses passages for
 * a cited answer from its hits. Both phases give bare ids, which TargetLookup resolves against the
 * database; ids that stand for nothing there are dropped. pick_answer_passages starts from
 * run_search, asks the engine again for several passages per file, and mixes them with the keyword
 * passages. A failed meaning call is logged and costs only its own results, while a failed keyword
 * search or lookup ends the whole call.
 */
#include "qv-core/ai/search_run.h"

#include <chrono>
#include <set>

#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-search/keyword_search.h"
#include "qv-search/synonyms.h"

namespace qv {
namespace {

// What one id stands for in the library: a live file, a searchable mail part, or nothing.
struct FoundTarget {
  // For a mail part this is its display name; path then stays empty and offline false.
  std::string name;
  std::string path;
  bool offline = false;
  // Set only for a mail part, so its presence tells the two kinds apart.
  std::optional<SearchHitMail> mail;
};

// Looks ids up on one read-only connection with the file statement prepared once.
class TargetLookup {
 public:
  // A factory instead of a public constructor, because opening the database and preparing the
  // statement can both fail.
  static Answer<TargetLookup> open(const std::filesystem::path& data_dir) {
    auto db = open_library_db_readonly(data_dir);
    if (!db) return std::unexpected(db.error());
    TargetLookup t(std::move(*db));
    auto st = db_prepare(t.db_, kFileNamePathStatusSql);
    if (!st) return std::unexpected(db_error_to_api_error(st.error()));
    t.file_ = std::move(*st);
    return t;
  }

  // Files are tried first, and mail is asked only when no file row matches. An empty optional
  // means the id is neither; an error means the database failed.
  Answer<std::optional<FoundTarget>> find(const std::string& id) {
    // The one prepared statement serves every id, so the previous run is reset before new values
    // are bound.
    file_.reset();
    const DbValue params[] = {id, kWorkspaceId};
    if (auto b = file_.bind(params); !b) return std::unexpected(db_error_to_api_error(b.error()));
    auto has = file_.step();
    if (!has) return std::unexpected(db_error_to_api_error(has.error()));
    if (*has) {
      DbRow row(file_);
      FoundTarget f{row.text(0), row.text(1), row.text(2) == "offline", std::nullopt};
      // Checked once after the three column reads, before the values are handed out.
      if (!row.ok()) return std::unexpected(db_error_to_api_error(*row.error()));
      return f;
    }
    auto mail = read_mail_target_open_info(db_, id);
    if (!mail) return std::unexpected(db_error_to_api_error(mail.error()));
    if (!*mail) return std::nullopt;
    const MailTargetOpenInfo& m = **mail;
    return FoundTarget{m.display_name, "", false,
                       SearchHitMail{m.source_id, m.target_id, m.kind, m.account_id, m.original_available}};
  }

 private:
  explicit TargetLookup(Db db) : db_(std::move(db)) {}
  Db db_;
  // Declared after db_, so it is destroyed before the connection it was prepared on.
  DbStmt file_;
};

// Fills in what the library knows of the target; page, snippet, context, via and score are left to
// the caller, as they differ by phase.
SearchHit hit_of(const std::string& id, FoundTarget found) {
  SearchHit h;
  h.file_id = id;
  h.name = std::move(found.name);
  h.path = std::move(found.path);
  h.offline = found.offline;
  h.mail = std::move(found.mail);
  return h;
}

// Every kind other than a name or keyword match is shown as "synonym".
std::string_view via_of(search::MatchKind kind) {
  switch (kind) {
    case search::MatchKind::Name: return "name";
    case search::MatchKind::Keyword: return "keyword";
    default: return "synonym";
  }
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The English text of an error: its key translated when the catalogue knows it, else its text.
std::string english_text(const ApiError& e) { return api_error_text_en(e); }

}  // namespace

Answer<SearchResult> run_search(CoreState& core, const CommandServices& svc, const std::string& q,
                                const std::string& mode) {
  const auto started = std::chrono::steady_clock::now();
  if (!core.keyword_index) return std::unexpected(not_available_error());
  search::SearchIndex& index = *core.keyword_index;
  const bool synonyms = search::synonyms_enabled(index, kWorkspaceId);
  auto keyword = search::keyword_search(index, {std::string(kWorkspaceId), q, kSearchKeywordLimit, synonyms});
  if (!keyword) return std::unexpected(search_error_to_api_error(keyword.error()));

  SearchResult out;
  out.q = q;
  // The mode reported is the one that really ran: it becomes "semantic" only after the meaning
  // call succeeds, whatever the caller asked for.
  out.mode = "keyword";
  out.expanded = keyword->expanded;
  out.syn_used = keyword->synonyms_used;
  {
    auto lookup = TargetLookup::open(core.data_dir);
    if (!lookup) return std::unexpected(lookup.error());
    for (const search::KeywordHit& k : keyword->hits) {
      auto found = lookup->find(k.file_id);
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;  // neither a live file nor a searchable mail part
      SearchHit h = hit_of(k.file_id, std::move(**found));
      h.page = k.page;
      h.snippet = k.snippet;
      h.context = k.context;
      h.via = via_of(k.kind);
      h.score = k.score;
      out.hits.push_back(std::move(h));
    }
  }

  if (mode == "semantic" && core.ai_on.load() && svc.engine_installed(core)) {
    auto meaning = svc.search_by_meaning(core, q, kSearchMeaningFiles, 1);
    if (!meaning) {
      const ApiError& e = meaning.error();
      log_activity(core, "warn", "engine", std::string_view(e.code),
                   bilingual_text(fill_template("按意思搜没成功，先给关键词结果：{}", {e.msg}),
                                  fill_template("Search by meaning failed; showing keyword results first: {}",
                                                {english_text(e)})));
    } else {
      std::set<std::string> known;
      // Keyword hits win: a file already found keeps its keyword passage and position. The set is
      // not extended below; the engine was asked for one passage per file.
      for (const SearchHit& h : out.hits) known.insert(h.file_id);
      // The first lookup ended with its block, so no database connection of this function stays
      // open during the engine call.
      auto lookup = TargetLookup::open(core.data_dir);
      if (!lookup) return std::unexpected(lookup.error());
      for (const MeaningHit& m : *meaning) {
        if (known.contains(m.file_id)) continue;
        auto found = lookup->find(m.file_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) continue;
        SearchHit h = hit_of(m.file_id, std::move(**found));
        h.page = m.page;
        h.snippet = std::string(utf8_prefix(m.content, kMeaningSnippetChars));
        h.context = m.content;
        h.via = "semantic";
        h.score = m.score;
        out.hits.push_back(std::move(h));
      }
      // Set even when every meaning hit was already known or dropped.
      out.mode = "semantic";
    }
  }
  // Covers both phases and the lookups, on a clock that does not jump when the system time is
  // changed.
  out.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return out;
}

// "a 【b】…" becomes "ab", so passages that differ only in spacing or these marks compare as equal.
std::string passage_compare_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    if (is_unicode_white_space(c) || c == U'【' || c == U'】' || c == U'…') continue;
    // Copies the character's own bytes from the source, from start to the position utf8_next moved
    // to.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

Answer<std::vector<SearchHit>> pick_answer_passages(CoreState& core, const CommandServices& svc,
                                                    const std::string& question, const std::string& mode,
                                                    uint32_t n) {
  auto result = run_search(core, svc, question, mode);
  if (!result) return std::unexpected(result.error());
  const std::vector<SearchHit>& hits = result->hits;

  // Pointers into result->hits, which must not change until the choice is done.
  std::vector<const SearchHit*> by_keyword;
  for (const SearchHit& h : hits)
    if (h.via != "semantic" && !is_blank(h.context)) by_keyword.push_back(&h);

  std::vector<SearchHit> by_meaning;
  if (mode == "semantic" && core.ai_on.load()) {
    auto meaning = svc.search_by_meaning(core, question, kAnswerMeaningFiles, kAnswerMeaningPerFile);
    if (!meaning) {
      const ApiError& e = meaning.error();
      log_activity(core, "warn", "llm", std::nullopt,
                   bilingual_text(fill_template("按意思挑段落失败，只用关键词结果：{}", {e.msg}),
                                  fill_template("Picking passages by meaning failed; using keyword results only: {}",
                                                {english_text(e)})));
    } else {
      for (const MeaningHit& m : *meaning) {
        // Only files that run_search returned can supply a meaning passage. The copy keeps the
        // hit's name, path and mail data and swaps in the passage, its page and its score.
        auto it = std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.file_id == m.file_id; });
        if (it == hits.end()) continue;
        SearchHit c = *it;
        c.page = m.page;
        c.context = m.content;
        c.via = "semantic";
        c.score = m.score;
        by_meaning.push_back(std::move(c));
      }
    }
  }

  std::vector<SearchHit> chosen;
  // Without meaning passages the first n hits with text are taken in search order, and no repeat
  // test is made.
  if (by_meaning.empty()) {
    for (const SearchHit& h : hits) {
      if (chosen.size() >= n) break;
      if (!is_blank(h.context)) chosen.push_back(h);
    }
    return chosen;
  }

  struct Seen {
    std::string file_id;
    uint32_t page;
    std::string text;
  };
  std::vector<Seen> seen;
  size_t next_keyword = 0, next_meaning = 0;
  while (chosen.size() < n) {
    const SearchHit* candidate = nullptr;
    const bool keyword_left = next_keyword < by_keyword.size();
    if (next_meaning >= by_meaning.size()) {
      if (!keyword_left) break;
      candidate = by_keyword[next_keyword++];
    } else if (keyword_left && chosen.size() % 3 == 2) {
      candidate = by_keyword[next_keyword++];
    } else {
      candidate = &by_meaning[next_meaning++];
    }
    std::string text = passage_compare_text(candidate->context);
    // Either text containing the other makes a repeat, so a shorter cut of a chosen passage is
    // dropped, and so is a longer one. The same words on another page or in another file are kept.
    const bool repeat = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.file_id == candidate->file_id && s.page == candidate->page &&
             (s.text.find(text) != std::string::npos || text.find(s.text) != std::string::npos);
    });
    // The candidate's index has already moved on, so skipping it cannot loop forever.
    if (repeat) continue;
    seen.push_back({candidate->file_id, candidate->page, std::move(text)});
    chosen.push_back(*candidate);
  }
  return chosen;
}

}  // namespace qv
