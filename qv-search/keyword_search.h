// Keyword search over one workspace: a pass over document names, then up to
// three passes over chunk texts (the whole query as a phrase, every term by its
// own text, every term with its synonyms), each narrowed by the full-text table
// and confirmed in memory. Hits carry the pass's fixed score and match kind and
// are ordered by kind, then score. A query that finds nothing and has terms of
// one character is searched once more without them. Runs under the index lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv-search/search_index.h"

namespace qv::search {

// Hits returned when a query asks for 0.
inline constexpr uint32_t kDefaultSearchLimit = 50;
// Hits one document may give, its name hit included, so one long document
// cannot fill the whole list.
inline constexpr uint32_t kMaxHitsPerDocument = 3;
// Characters of a name hit's context taken from the document's first chunk.
inline constexpr size_t kNameContextChars = 300;

enum class MatchKind : uint8_t { Name = 0, Keyword = 1, Synonym = 2 };

struct KeywordQuery {
  std::string workspace_id;
  std::string query;
  uint32_t limit = 0;  // 0 means kDefaultSearchLimit
  bool use_synonyms = true;
};

struct KeywordHit {
  std::string file_id;
  uint32_t page = 1;
  std::string snippet;
  std::string context;
  float score = 0;
  MatchKind kind = MatchKind::Keyword;
};

struct KeywordResult {
  std::vector<KeywordHit> hits;
  std::vector<std::string> expanded;       // every variant of every term group, byte-ascending
  std::vector<std::string> synonyms_used;  // forms found through synonyms, byte-ascending
  uint64_t elapsed_ms = 0;
};

// One complete search, with the shorter query to try when it found nothing.
struct KeywordRun {
  KeywordResult result;
  std::optional<std::string> proposed_query;
};

// Searches, and once more with the proposed shorter query when the first run
// found nothing. BadQuery for a query with nothing but white space.
SearchResult<KeywordResult> keyword_search(SearchIndex& index, const KeywordQuery& query);
// One run without the retry.
SearchResult<KeywordRun> keyword_search_once(SearchIndex& index, const KeywordQuery& query);
// Stable order: smaller kind first, then higher score.
void sort_hits(std::vector<KeywordHit>& hits);

}  // namespace qv::search
