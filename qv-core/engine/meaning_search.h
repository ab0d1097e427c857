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

// The penalty of a short passage: 0.004 for each non-blank character short of 20.
float short_passage_penalty(std::string_view content);
// The score of an 8-bit row against a query: dot product × scale.
float score_row(const int8_t* row, const float* query, size_t dim, float scale);

}  // namespace qv
