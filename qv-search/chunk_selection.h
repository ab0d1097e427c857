// Which chunks a test of term groups in code has to read: the statement that
// selects them, in chunk order, and its full-text expression. Every choice
// selects at least the chunks the test in code accepts, so the keyword search
// and keyword matching find the same chunks whichever is taken. Runs under the
// index lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv-search/search_index.h"
#include "qv-search/terms.h"

namespace qv::search {

// Whether every full-text row carries each marker, asked at most once per
// caller (per RowMarker).
struct MarkerAnswers {
  std::optional<bool> known[2];
};

// The statement (columns chunk_id, file_id, page, content) and its
// expression. With an expression it binds the expression as ?1 and the
// workspace as ?2; without one (every chunk of the workspace) the workspace
// as ?1.
struct ChunkStatement {
  const char* sql;
  std::optional<std::string> expr;
};

// The cheapest statement that selects every chunk that can hold
// `pass_groups`; `all_groups` (the whole query) decides whether rows without
// the English marker must be read as well.
SearchResult<ChunkStatement> choose_chunk_statement(SearchIndex& index, const std::vector<TermGroup>& pass_groups,
                                                    const std::vector<TermGroup>& all_groups, MarkerAnswers& marked);

}  // namespace qv::search
