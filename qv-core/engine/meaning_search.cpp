// The vector cache, its scoring and the choice of passages.
#include "qv-core/engine/meaning_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/state/threads.h"

namespace qv {
namespace {

// A document whose best passage falls more than this below the best document
// is noise for this query; below the floor nothing is near enough at all.
constexpr float kScoreWindow = 0.12f;
constexpr float kScoreFloor = 0.5f;
// Passages shorter than this many visible characters carry little meaning.
constexpr int kShortPassageChars = 20;
constexpr float kShortPassageStep = 0.004f;
constexpr float kEmptyPassagePenalty = 0.08f;
// Below this many entries one thread scores them all; above it, one helper
// thread per this many entries, at most kMaxScoringThreads in all.
constexpr size_t kEntriesPerScoringThread = 100'000;
constexpr size_t kMaxScoringThreads = 4;

size_t scoring_threads(size_t entries) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(entries / kEntriesPerScoringThread, 1, std::min(kMaxScoringThreads, cores));
}

// Up to this many rows a changed cache is read again within the search (a
// fraction of a second); beyond it the search uses the cache as it is while a
// thread refreshes it.
constexpr size_t kInlineRebuildRows = 50'000;

constexpr const char* kCacheRowsSql =
    "SELECT v.id, v.file_id, v.page, v.content, v.vec FROM vec_chunk v "
    "WHERE v.workspace_id=?1 AND v.model IN (?2, ?3) "
    "ORDER BY v.file_id, v.id";
// Whether a document's rows count: a live file, or a live indexed mail part of
// a live message. Asked once per document, not once per row: a large library
// has hundreds of rows per document.
constexpr const char* kLiveDocumentSql =
    "SELECT EXISTS(SELECT 1 FROM file f WHERE f.id=?2 AND f.deleted_at IS NULL)"
    " OR EXISTS(SELECT 1 FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id AND s.workspace_id=t.workspace_id"
    "  WHERE t.id=?2 AND t.workspace_id=?1 AND t.deleted_at IS NULL AND t.state IN ('keyword','semantic')"
    "  AND s.deleted_at IS NULL)";

struct Scored {
  size_t entry;
  float score;
};

// Highest first in IEEE-754 total order; equal scores by row id, smaller first.
bool better(const Scored& a, const Scored& b, const VectorCache& c) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? i ^ 0x7fffffff : i;
  };
  const int32_t ka = key(a.score), kb = key(b.score);
  if (ka != kb) return ka > kb;
  return c.entries[a.entry].row_id < c.entries[b.entry].row_id;
}

// A cache's content read from the library, not yet in place.
struct CacheRows {
  std::vector<std::string> file_ids;
  std::vector<VectorCache::Entry> entries;
  std::vector<int8_t> matrix;
};

// Reads every live row of length `dim`; takes no lock of the core or the cache.
Answer<CacheRows> read_cache_rows(CoreState& core, size_t dim) {
  auto db = open_library_db_readonly(core.data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = db_prepare(*db, kCacheRowsSql);
  if (!st) return std::unexpected(db_error_to_api_error(std::move(st.error())));
  const DbValue params[] = {"ws_personal", kVectorRowModelBare, kVectorRowModel};
  if (auto b = st->bind(params); !b) return std::unexpected(db_error_to_api_error(std::move(b.error())));
  auto live_st = db_prepare(*db, kLiveDocumentSql);
  if (!live_st) return std::unexpected(db_error_to_api_error(std::move(live_st.error())));
  std::string last_id;
  bool last_live = false;
  auto live = [&](const std::string& file_id) -> DbResult<bool> {
    if (file_id == last_id) return last_live;
    sqlite3_reset(live_st->handle());
    const DbValue p[] = {"ws_personal", file_id};
    if (auto b = live_st->bind(p); !b) return std::unexpected(std::move(b.error()));
    auto h = live_st->step();
    if (!h) return std::unexpected(std::move(h.error()));
    DbRow r(*live_st);
    last_live = *h && r.i64(0) != 0;
    if (!r.ok()) return std::unexpected(*r.error());
    last_id = file_id;
    return last_live;
  };
  std::vector<std::string> file_ids;
  std::vector<VectorCache::Entry> entries;
  std::vector<int8_t> matrix;
  std::vector<float> v(dim);
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db_error_to_api_error(std::move(has.error())));
    if (!*has) break;
    // A build of a large library takes seconds: the close does not wait for it.
    if ((entries.size() & 4095) == 0 && core.stop.load())
      return std::unexpected(api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"));
    DbRow row(*st);
    const int64_t id = row.i64(0);
    std::string file_id = row.text(1);
    const uint32_t page = row.u32_low(2);
    const std::string content = row.text(3);
    const DbBlob blob = row.blob(4);
    if (!row.ok()) return std::unexpected(db_error_to_api_error(*row.error()));
    if (blob.size() / 4 != dim) continue;
    auto is_live = live(file_id);
    if (!is_live) return std::unexpected(db_error_to_api_error(std::move(is_live.error())));
    if (!*is_live) continue;
    if (file_ids.empty() || file_ids.back() != file_id) file_ids.push_back(std::move(file_id));
    float m = 0;
    bool finite = true;
    for (size_t i = 0; i < dim; ++i) {
      uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(blob[i * 4 + k]) << (8 * k);
      v[i] = std::bit_cast<float>(bits);
      if (std::isnan(v[i])) continue;
      if (std::isinf(v[i])) finite = false;
      m = std::max(m, std::fabs(v[i]));
    }
    VectorCache::Entry e{id, static_cast<uint32_t>(file_ids.size() - 1), page, 0.0f, short_passage_penalty(content)};
    const size_t at = matrix.size();
    matrix.resize(at + dim, 0);
    if (finite && m != 0) {
      e.scale = m / 127.0f;
      for (size_t i = 0; i < dim; ++i) {
        if (std::isnan(v[i])) continue;
        matrix[at + i] = static_cast<int8_t>(std::clamp(std::round(v[i] / e.scale), -127.0f, 127.0f));
      }
    }
    entries.push_back(e);
  }
  file_ids.shrink_to_fit();
  entries.shrink_to_fit();
  matrix.shrink_to_fit();
  return CacheRows{std::move(file_ids), std::move(entries), std::move(matrix)};
}

void put_in_place(VectorCache& cache, CacheRows&& rows, size_t dim, uint64_t generation) {
  cache.file_ids = std::move(rows.file_ids);
  cache.entries = std::move(rows.entries);
  cache.matrix = std::move(rows.matrix);
  cache.dim = dim;
  cache.generation = generation;
}

// Rebuilds the cache in place; the caller holds its lock. The old content
// stays on failure.
Answer<void> rebuild(CoreState& core, VectorCache& cache, size_t dim, uint64_t generation) {
  auto rows = read_cache_rows(core, dim);
  if (!rows) return std::unexpected(std::move(rows.error()));
  put_in_place(cache, std::move(*rows), dim, generation);
  return {};
}

// The vector length of the current model's rows: that of the first live row.
std::optional<size_t> stored_vector_dim(CoreState& core) {
  auto db = open_library_db_readonly(core.data_dir);
  if (!db) return std::nullopt;
  auto n = db_query_row(*db, "SELECT length(vec) FROM vec_chunk WHERE workspace_id=?1 AND model IN (?2, ?3) LIMIT 1",
                        {"ws_personal", kVectorRowModelBare, kVectorRowModel}, [](DbRow& r) { return r.i64(0); });
  if (!n || !*n || **n < 4) return std::nullopt;
  return static_cast<size_t>(**n / 4);
}

}  // namespace

bool warm_vector_cache(CoreState& core) {
  const auto dim = stored_vector_dim(core);
  if (!dim) return false;
  EngineState& st = core.engine.get();
  const uint64_t generation = st.vector_generation.load();
  VectorCache& cache = st.vectors;
  {
    std::lock_guard lk(cache.mu);
    if (cache.generation == generation && !cache.entries.empty() && cache.dim == *dim) return true;
  }
  // Read without the cache lock, so searches go on with the cache as it was.
  auto rows = read_cache_rows(core, *dim);
  if (!rows) return false;
  std::lock_guard lk(cache.mu);
  // A search may have rebuilt it meanwhile from a later generation.
  if (cache.entries.empty() || cache.dim != *dim || cache.generation < generation)
    put_in_place(cache, std::move(*rows), *dim, generation);
  return true;
}

void start_vector_cache_warmup(CoreState& core) {
  EngineState& st = core.engine.get();
  if (st.vectors.warming.exchange(true)) return;
  // On-demand threads are waited for by the orderly shutdown before the core goes.
  const bool started = spawn_on_demand(kVectorCacheWarmThread, [&core] {
    (void)warm_vector_cache(core);
    core.engine.get().vectors.warming.store(false);
  });
  if (!started) st.vectors.warming.store(false);
}

float short_passage_penalty(std::string_view content) {
  if (content.empty()) return kEmptyPassagePenalty;
  int n = 0;
  for (size_t pos = 0; pos < content.size() && n < kShortPassageChars;) {
    if (!is_unicode_white_space(utf8_next(content, pos))) ++n;
  }
  return n < kShortPassageChars ? static_cast<float>(kShortPassageChars - n) * kShortPassageStep : 0.0f;
}

float score_row(const int8_t* row, const float* query, size_t dim, float scale) {
  // Eight independent sums let the compiler keep them in vector lanes; the
  // order of summation only moves the last bits.
  float lanes[8] = {};
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (size_t k = 0; k < 8; ++k) lanes[k] += static_cast<float>(row[i + k]) * query[i + k];
  }
  float sum = 0;
  for (; i < dim; ++i) sum += static_cast<float>(row[i]) * query[i];
  for (float l : lanes) sum += l;
  return sum * scale;
}

Answer<std::vector<MeaningHit>> search_by_meaning(CoreState& core, const std::string& query, uint32_t max_files,
                                                  uint32_t passages_per_file) {
  auto vectors = embed_texts(core, {query}, "query");
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty() || vectors->front().empty()) return std::vector<MeaningHit>{};
  const std::vector<float>& q = vectors->front();
  EngineState& st = core.engine.get();
  const uint64_t generation = st.vector_generation.load();
  VectorCache& cache = st.vectors;
  std::lock_guard lk(cache.mu);
  // A query of another length than the cached rows needs rows of its own length.
  if (cache.entries.empty() || cache.dim != q.size()) {
    if (auto r = rebuild(core, cache, q.size(), generation); !r) return std::unexpected(std::move(r.error()));
  } else if (cache.generation != generation) {
    // While a large library is being embedded the rows change every few
    // seconds; reading them all again for every search would make each one
    // wait seconds. A large cache is refreshed on a thread of its own, and
    // this search reads the rows as they were a moment ago.
    if (cache.entries.size() < kInlineRebuildRows) {
      if (auto r = rebuild(core, cache, q.size(), generation); !r) return std::unexpected(std::move(r.error()));
    } else {
      start_vector_cache_warmup(core);
    }
  }
  const size_t dim = cache.dim;
  std::vector<float> scores(cache.entries.size());
  auto score_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& e = cache.entries[i];
      scores[i] = score_row(cache.matrix.data() + i * dim, q.data(), dim, e.scale) - e.penalty;
    }
  };
  // Every entry is scored on its own, so bands on a few threads give the same
  // scores as one pass; a large library is scored in a fraction of the time.
  const size_t bands = scoring_threads(cache.entries.size());
  if (bands <= 1) {
    score_range(0, cache.entries.size());
  } else {
    const size_t per = (cache.entries.size() + bands - 1) / bands;
    std::vector<std::jthread> helpers;
    for (size_t b = 1; b < bands; ++b) {
      helpers.emplace_back([&, b] {
        name_this_thread("qv-meaning-score");
        score_range(b * per, std::min(cache.entries.size(), (b + 1) * per));
      });
    }
    score_range(0, std::min(cache.entries.size(), per));
  }
  // Best passage of each document; entries of one document are adjacent.
  std::vector<Scored> best;
  std::vector<std::pair<size_t, size_t>> runs;  // entry range of each best's document
  for (size_t i = 0; i < cache.entries.size();) {
    size_t j = i;
    Scored top{0, std::numeric_limits<float>::lowest()};
    bool found = false;
    for (; j < cache.entries.size() && cache.entries[j].file_slot == cache.entries[i].file_slot; ++j) {
      if (scores[j] > top.score) {
        top = {j, scores[j]};
        found = true;
      }
    }
    if (found) {
      best.push_back(top);
      runs.emplace_back(i, j);
    }
    i = j;
  }
  std::vector<size_t> order(best.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return better(best[a], best[b], cache); });
  const float threshold = order.empty() ? kScoreFloor : std::max(best[order[0]].score - kScoreWindow, kScoreFloor);
  std::vector<Scored> chosen;
  std::vector<size_t> kept_docs;
  for (size_t k : order) {
    if (kept_docs.size() >= max_files) break;
    if (best[k].score >= threshold) {
      chosen.push_back(best[k]);
      kept_docs.push_back(k);
    }
  }
  if (passages_per_file > 1) {
    for (size_t k : kept_docs) {
      std::vector<Scored> extra;
      for (size_t e = runs[k].first; e < runs[k].second; ++e) {
        if (e != best[k].entry && scores[e] >= threshold) extra.push_back({e, scores[e]});
      }
      std::sort(extra.begin(), extra.end(), [&](const Scored& a, const Scored& b) { return better(a, b, cache); });
      if (extra.size() > passages_per_file - 1) extra.resize(passages_per_file - 1);
      chosen.insert(chosen.end(), extra.begin(), extra.end());
    }
    std::sort(chosen.begin(), chosen.end(), [&](const Scored& a, const Scored& b) { return better(a, b, cache); });
  }
  std::vector<MeaningHit> hits;
  if (chosen.empty()) return hits;
  auto db = open_library_db_readonly(core.data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  for (const Scored& s : chosen) {
    const auto& e = cache.entries[s.entry];
    MeaningHit h{cache.file_ids[e.file_slot], "", e.page, s.score};
    if (auto c = read_chunk_content(*db, e.row_id); c && *c) h.content = std::move(**c);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace qv
