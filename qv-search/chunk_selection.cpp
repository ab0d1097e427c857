// Choosing the chunks a content test reads.
#include "qv-search/chunk_selection.h"

namespace qv::search {
namespace {

SearchResult<bool> all_rows_marked(SearchIndex& index, MarkerAnswers& marked, RowMarker marker) {
  std::optional<bool>& known = marked.known[static_cast<size_t>(marker)];
  if (!known) {
    auto all = every_row_has_marker(index, marker);
    if (!all) return std::unexpected(all.error());
    known = *all;
  }
  return *known;
}

// Every chunk of the workspace, in chunk order, for the test in code alone.
constexpr const char* kEveryChunkSql =
    "SELECT chunk_id, file_id, page, content FROM search_chunks NOT INDEXED WHERE workspace_id = ?1 ORDER BY chunk_id;";
// The chunks the expression finds, in chunk order straight from the index.
constexpr const char* kFoundChunksSql =
    "SELECT c.chunk_id, c.file_id, c.page, c.content FROM search_fts f JOIN search_chunks c ON "
    "c.chunk_id = f.rowid\n"
    "WHERE search_fts MATCH ?1 AND c.workspace_id = ?2 ORDER BY f.rowid;";
// Those, and every chunk whose row lacks the format marker.
constexpr const char* kFoundOrUnmarkedSql =
    "SELECT c.chunk_id,c.file_id,c.page,c.content FROM search_chunks c NOT INDEXED WHERE c.workspace_id=?2\n"
    "AND (c.chunk_id IN (SELECT rowid FROM search_fts WHERE search_fts MATCH ?1)\n"
    "OR c.chunk_id NOT IN (SELECT rowid FROM search_fts WHERE search_fts MATCH 'qvenglishformat4')) "
    "ORDER BY c.chunk_id";
// Those, and every chunk whose row lacks the single characters.
constexpr const char* kFoundOrWithoutCharactersSql =
    "SELECT c.chunk_id,c.file_id,c.page,c.content FROM search_chunks c NOT INDEXED WHERE c.workspace_id=?2\n"
    "AND (c.chunk_id IN (SELECT rowid FROM search_fts WHERE search_fts MATCH ?1)\n"
    "OR c.chunk_id NOT IN (SELECT rowid FROM search_fts WHERE search_fts MATCH 'qvsinglecharacters')) "
    "ORDER BY c.chunk_id";

}  // namespace

SearchResult<ChunkStatement> choose_chunk_statement(SearchIndex& index, const std::vector<TermGroup>& pass_groups,
                                                    const std::vector<TermGroup>& all_groups, MarkerAnswers& marked) {
  auto expr = build_match_expression(pass_groups);
  auto with_characters = build_match_expression_with_characters(pass_groups);
  if (with_characters != expr) {
    // Some term has no pair; its characters narrow the selection where the
    // rows list them. Rows written before they did are read whole, unless the
    // pairs of the other terms narrow the selection already.
    auto all = all_rows_marked(index, marked, RowMarker::Characters);
    if (!all) return std::unexpected(all.error());
    if (*all) return ChunkStatement{kFoundChunksSql, std::move(with_characters)};
    if (!expr) return ChunkStatement{kFoundOrWithoutCharactersSql, std::move(with_characters)};
  }
  if (!expr) return ChunkStatement{kEveryChunkSql, std::nullopt};
  // Rows written before the English marker existed cannot be trusted to
  // hold "qveng" tokens; while any exists, an English query also reads them
  // and decides in code. When every row is marked (the usual case) the plain
  // statement selects the same chunks without scanning the whole table.
  if (contains_english_variant(all_groups)) {
    auto all = all_rows_marked(index, marked, RowMarker::English);
    if (!all) return std::unexpected(all.error());
    if (!*all) return ChunkStatement{kFoundOrUnmarkedSql, std::move(expr)};
  }
  return ChunkStatement{kFoundChunksSql, std::move(expr)};
}

}  // namespace qv::search
