// Search by meaning: the query's vector scored against every live vector row
// held in an in-memory cache of 8-bit rows, the best passage of each document,
// documents too far below the best dropped, extra passages of the kept ones.
//
// Runs on command threads; searches share the cache one after another. The
// library connection is never used: the cache is read through its own
// read-only connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/engine_state.h"

namespace qv {

struct CoreState;

// The passages closest to `query`, best first: at most `max_files` documents,
// up to `passages_per_file` passages each.
Answer<std::vector<MeaningHit>> search_by_meaning(CoreState& core, const std::string& query, uint32_t max_files,
                                                  uint32_t passages_per_file);

// Builds the cache from the stored rows of the current model ahead of the first
// search (their vector length standing for the query's); false when there is
// nothing to build from or the read failed. Takes the cache lock.
bool warm_vector_cache(CoreState& core);
// Runs warm_vector_cache on an on-demand thread "qv-vector-warm", at most one
// at a time, so the first search after a start finds the cache ready.
inline constexpr const char* kVectorCacheWarmThread = "qv-vector-warm";
void start_vector_cache_warmup(CoreState& core);

// Keeping the cache current as rows are written, so that the first search
// after a large indexing run does not read every row again:
// `add_vector_change_row` adds a row just inserted (its id, page, passage and
// vector) to a document's change; `record_vector_change`, called under the
// library lock right after the rows changed (a document's rows replaced, or
// removed with an empty change), moves the vector generation and queues the
// change; `record_vector_gap`, for rows changed in a transaction not yet
// committed, moves the generation with no change, so the cache is read again;
// `keep_vector_cache_current`, called with no lock held, places the
// queued changes in the cache unless a search holds it (that search places
// them); a cache never read, or one that missed a change, is left to be read
// by the warm-up or the next search.
void add_vector_change_row(VectorCache::Change& change, int64_t row_id, uint32_t page, std::string_view content,
                           const std::vector<float>& vec);
void record_vector_change(CoreState& core, VectorCache::Change&& change);
void record_vector_gap(CoreState& core);
void keep_vector_cache_current(CoreState& core);

// The penalty of a short passage: 0.004 for each non-blank character short of 20.
float short_passage_penalty(std::string_view content);
// The score of an 8-bit row against a float query: dot product × scale.
float score_row(const int8_t* row, const float* query, size_t dim, float scale);
// A query as 16-bit numbers and the scale that turns them back: the search
// scores the rows by integer dot products (`dot_row`), which take a fraction
// of the time of float ones; a row's score is dot_row × query scale × row
// scale, within about 1e-4 of score_row for unit vectors.
struct QueryVector {
  std::vector<int16_t> values;
  float scale = 0;
};
QueryVector quantize_query(const std::vector<float>& query);
int64_t dot_row(const int8_t* row, const int16_t* query, size_t dim);

}  // namespace qv
