// The vector cache, its scoring and the choice of passages.
#include "qv-core/engine/meaning_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/state/threads.h"

namespace qv {
namespace {

// A query is held as 16-bit numbers, its largest part at this value: exact to
// about 1/65,000 of it, far inside the 8-bit rows' own rounding.
constexpr float kQueryLevels = 32767.0f;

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

// The rows of one band of row ids, in id order: a range scan of the table
// itself ("+" keeps the planner off the workspace index, which would visit the
// rows in file order, one random page read each).
constexpr const char* kCacheRowsSql =
    "SELECT v.id, v.file_id, v.page, v.content, v.vec FROM vec_chunk v "
    "WHERE v.id BETWEEN ?4 AND ?5 AND +v.workspace_id=?1 AND v.model IN (?2, ?3) "
    "ORDER BY v.id";
constexpr const char* kCacheIdRangeSql = "SELECT min(id), max(id) FROM vec_chunk";
// The cache is read in bands of row ids on this many connections at once at
// most: reading, checking and quantising rows is nearly all of a build, and
// each band needs nothing of the others.
constexpr size_t kMaxCacheReadBands = 6;
// Fewer rows than this per band are not worth a thread.
constexpr int64_t kMinRowsPerBand = 20'000;
// Whether a document's rows count: a live file, or a live indexed mail part of
// a live message. Asked once per document, not once per row: a large library
// has hundreds of rows per document.
constexpr const char* kLiveDocumentSql =
    "SELECT EXISTS(SELECT 1 FROM file f WHERE f.id=?2 AND f.deleted_at IS NULL)"
    " OR EXISTS(SELECT 1 FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id AND s.workspace_id=t.workspace_id"
    "  WHERE t.id=?2 AND t.workspace_id=?1 AND t.deleted_at IS NULL AND t.state IN ('keyword','semantic')"
    "  AND s.deleted_at IS NULL)";

// Changes waiting for the cache may hold this many bytes (8-bit rows and
// their entries); past it they are dropped, and the cache, finding the
// generations it missed, is read again whole.
constexpr size_t kMaxQueuedChangeBytes = 64u << 20;
// Dead entries are squeezed out once there are more of them than live ones
// (and at least this many): scoring skips them, but they still cost memory
// and a pass.
constexpr size_t kMinDeadToCompact = 4096;

struct Scored {
  size_t entry;
  float score;
};

// What a queued change holds, as counted against kMaxQueuedChangeBytes.
size_t change_bytes(const VectorCache::Change& c) {
  return sizeof(c) + c.file_id.size() + c.entries.size() * sizeof(VectorCache::Entry) + c.matrix.size();
}

// A vector as an 8-bit row of the cache: its scale, and the row in `out`
// (dim values). All zeros and scale 0 when it has no finite largest component.
float quantize_row(const float* v, size_t dim, int8_t* out) {
  float m = 0;
  bool finite = true;
  for (size_t i = 0; i < dim; ++i) {
    if (std::isnan(v[i])) continue;
    if (std::isinf(v[i])) finite = false;
    m = std::max(m, std::fabs(v[i]));
  }
  std::fill(out, out + dim, int8_t{0});
  if (!finite || m == 0) return 0.0f;
  const float inv = 127.0f / m;
  for (size_t i = 0; i < dim; ++i) {
    if (std::isnan(v[i])) continue;
    // Rounded half away from zero, as std::round, without its library call.
    const float x = std::clamp(v[i] * inv, -127.0f, 127.0f);
    out[i] = static_cast<int8_t>(x + (x < 0 ? -0.5f : 0.5f));
  }
  return m / 127.0f;
}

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

// Reads the live rows of length `dim` with ids in [from, to], in id order;
// `file_slot` of each entry indexes the band's own `file_ids`, which lists a
// document once per run of its rows. Takes no lock of the core or the cache.
Answer<CacheRows> read_cache_band(CoreState& core, size_t dim, int64_t from, int64_t to) {
  auto db = open_library_db_readonly(core.data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto st = db_prepare(*db, kCacheRowsSql);
  if (!st) return std::unexpected(db_error_to_api_error(std::move(st.error())));
  const DbValue params[] = {"ws_personal", kVectorRowModelBare, kVectorRowModel, from, to};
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
  CacheRows out;
  // Row ids are dense, so the band's span bounds its rows: reserving it spares
  // the copies and page faults of growing a vector of a hundred megabytes.
  const size_t expected = static_cast<size_t>(std::max<int64_t>(to - from + 1, 0));
  out.entries.reserve(expected);
  out.matrix.reserve(expected * dim);
  std::vector<float> v(dim);
  sqlite3_stmt* raw = st->handle();
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db_error_to_api_error(std::move(has.error())));
    if (!*has) break;
    // A build of a large library takes seconds: the close does not wait for it.
    if ((out.entries.size() & 4095) == 0 && core.stop.load())
      return std::unexpected(program_stopping_error());
    // The vector and the passage are read in place: copying every blob and
    // text out would cost more than the rest of the row's work.
    if (sqlite3_column_type(raw, 4) != SQLITE_BLOB || static_cast<size_t>(sqlite3_column_bytes(raw, 4)) / 4 != dim)
      continue;
    DbRow row(*st);
    const int64_t id = row.i64(0);
    std::string file_id = row.text(1);
    const uint32_t page = row.u32_low(2);
    if (!row.ok()) return std::unexpected(db_error_to_api_error(*row.error()));
    auto is_live = live(file_id);
    if (!is_live) return std::unexpected(db_error_to_api_error(std::move(is_live.error())));
    if (!*is_live) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
    const std::string_view content(text ? text : "", text ? static_cast<size_t>(sqlite3_column_bytes(raw, 3)) : 0);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(raw, 4));
    if (out.file_ids.empty() || out.file_ids.back() != file_id) out.file_ids.push_back(std::move(file_id));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(v.data(), blob, dim * 4);
    } else {
      for (size_t i = 0; i < dim; ++i) {
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(blob[i * 4 + k]) << (8 * k);
        v[i] = std::bit_cast<float>(bits);
      }
    }
    VectorCache::Entry e{id, static_cast<uint32_t>(out.file_ids.size() - 1), page, 0.0f, short_passage_penalty(content)};
    const size_t at = out.matrix.size();
    out.matrix.resize(at + dim, 0);
    e.scale = quantize_row(v.data(), dim, out.matrix.data() + at);
    out.entries.push_back(e);
  }
  return out;
}

// Joins the bands into one cache whose documents each hold one run of
// entries, in row-id order within the document, and each appear once in
// `file_ids` (in the order of their first row).
CacheRows join_bands(std::vector<CacheRows>&& bands, size_t dim) {
  std::unordered_map<std::string_view, uint32_t> slot_of;
  std::vector<std::string> file_ids;
  std::vector<std::vector<uint32_t>> slots(bands.size());  // band's own slot -> joined slot
  bool in_runs = true;  // every document's rows form one run across the bands
  uint32_t last = 0;
  size_t total = 0;
  for (size_t b = 0; b < bands.size(); ++b) {
    total += bands[b].entries.size();
    for (size_t r = 0; r < bands[b].file_ids.size(); ++r) {
      const std::string& id = bands[b].file_ids[r];
      auto [it, fresh] = slot_of.try_emplace(id, static_cast<uint32_t>(file_ids.size()));
      if (fresh) {
        file_ids.push_back(id);
      } else if (!(r == 0 && it->second == last)) {
        // Seen before, and not a run carried over from the band before.
        in_runs = false;
      }
      slots[b].push_back(it->second);
      last = it->second;
    }
  }
  // The keys point into the bands' strings; the copies above own the names.
  slot_of.clear();
  CacheRows out;
  out.file_ids = std::move(file_ids);
  out.entries.reserve(total);
  if (in_runs) {
    out.matrix.reserve(total * dim);
    for (size_t b = 0; b < bands.size(); ++b) {
      for (auto e : bands[b].entries) {
        e.file_slot = slots[b][e.file_slot];
        out.entries.push_back(e);
      }
      out.matrix.insert(out.matrix.end(), bands[b].matrix.begin(), bands[b].matrix.end());
      bands[b] = CacheRows{};
    }
    return out;
  }
  // Rows of documents embedded side by side may interleave: place each entry
  // after the earlier entries of its document.
  std::vector<size_t> start(out.file_ids.size() + 1, 0);
  for (size_t b = 0; b < bands.size(); ++b)
    for (const auto& e : bands[b].entries) ++start[slots[b][e.file_slot] + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  out.entries.resize(total);
  out.matrix.assign(total * dim, 0);
  for (size_t b = 0; b < bands.size(); ++b) {
    for (size_t k = 0; k < bands[b].entries.size(); ++k) {
      auto e = bands[b].entries[k];
      e.file_slot = slots[b][e.file_slot];
      const size_t at = start[e.file_slot]++;
      out.entries[at] = e;
      std::copy_n(bands[b].matrix.begin() + static_cast<std::ptrdiff_t>(k * dim), dim,
                  out.matrix.begin() + static_cast<std::ptrdiff_t>(at * dim));
    }
  }
  return out;
}

// Reads every live row of length `dim`, in bands on parallel connections when
// there are many; takes no lock of the core or the cache.
Answer<CacheRows> read_cache_rows(CoreState& core, size_t dim) {
  auto db = open_library_db_readonly(core.data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  auto range = db_query_row(*db, kCacheIdRangeSql, {}, [](DbRow& r) {
    return std::pair<int64_t, int64_t>(r.opt_i64(0).value_or(0), r.opt_i64(1).value_or(-1));
  });
  if (!range) return std::unexpected(db_error_to_api_error(std::move(range.error())));
  const auto [lo, hi] = range->value_or(std::pair<int64_t, int64_t>(0, -1));
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const int64_t span = hi >= lo ? hi - lo + 1 : 0;
  const size_t count = std::clamp<size_t>(static_cast<size_t>(span / kMinRowsPerBand), 1,
                                          std::min(kMaxCacheReadBands, cores));
  std::vector<std::optional<Answer<CacheRows>>> bands(count);
  auto band = [&](size_t b) {
    const int64_t from = lo + span * static_cast<int64_t>(b) / static_cast<int64_t>(count);
    const int64_t to = lo + span * static_cast<int64_t>(b + 1) / static_cast<int64_t>(count) - 1;
    bands[b] = read_cache_band(core, dim, from, to);
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t b = 1; b < count; ++b) {
      helpers.emplace_back([&, b] {
        name_this_thread("qv-vector-read");
        band(b);
      });
    }
    band(0);
  }
  std::vector<CacheRows> rows;
  rows.reserve(count);
  for (auto& b : bands) {
    if (!*b) return std::unexpected(std::move(b->error()));
    rows.push_back(std::move(**b));
  }
  CacheRows out = join_bands(std::move(rows), dim);
  out.file_ids.shrink_to_fit();
  return out;
}

// Each file slot's run of entries, from entries whose documents each hold one run.
void find_runs(VectorCache& cache) {
  cache.runs.assign(cache.file_ids.size(), {0, 0});
  for (size_t i = 0; i < cache.entries.size();) {
    const uint32_t slot = cache.entries[i].file_slot;
    size_t j = i;
    while (j < cache.entries.size() && cache.entries[j].file_slot == slot) ++j;
    if (slot != VectorCache::kDeadSlot) cache.runs[slot] = {i, j};
    i = j;
  }
}

void put_in_place(VectorCache& cache, CacheRows&& rows, size_t dim, uint64_t generation) {
  cache.file_ids = std::move(rows.file_ids);
  cache.entries = std::move(rows.entries);
  cache.matrix = std::move(rows.matrix);
  cache.dim = dim;
  cache.generation = generation;
  cache.dead = 0;
  cache.check_live = false;
  cache.slot_of.clear();
  for (size_t i = 0; i < cache.file_ids.size(); ++i) cache.slot_of.emplace(cache.file_ids[i], static_cast<uint32_t>(i));
  find_runs(cache);
}

size_t live_entries(const VectorCache& cache) { return cache.entries.size() - cache.dead; }

// Drops the dead entries, keeping the order of the live ones and every
// document's slot: only the runs move.
void compact(VectorCache& cache) {
  const size_t dim = cache.dim;
  size_t to = 0;
  for (size_t from = 0; from < cache.entries.size(); ++from) {
    if (cache.entries[from].file_slot == VectorCache::kDeadSlot) continue;
    if (to != from) {
      cache.entries[to] = cache.entries[from];
      std::memmove(cache.matrix.data() + to * dim, cache.matrix.data() + from * dim, dim);
    }
    ++to;
  }
  cache.entries.resize(to);
  cache.matrix.resize(to * dim);
  // More than half of it was dead rows: the memory goes back.
  cache.matrix.shrink_to_fit();
  cache.dead = 0;
  find_runs(cache);
}

// One document's rows replaced by the change's, as a read of the rows now
// would find them; rows of another length than the cache's are left out, as
// that read leaves them out.
void apply_change(VectorCache& cache, VectorCache::Change& c) {
  auto found = cache.slot_of.find(c.file_id);
  if (found != cache.slot_of.end()) {
    auto& [first, last] = cache.runs[found->second];
    for (size_t i = first; i < last; ++i) cache.entries[i].file_slot = VectorCache::kDeadSlot;
    cache.dead += last - first;
    first = last = 0;
  }
  if (c.entries.empty() || c.dim != cache.dim) return;
  uint32_t slot;
  if (found != cache.slot_of.end()) {
    slot = found->second;
  } else {
    slot = static_cast<uint32_t>(cache.file_ids.size());
    cache.file_ids.push_back(c.file_id);
    cache.slot_of.emplace(c.file_id, slot);
    cache.runs.emplace_back(0, 0);
  }
  const size_t first = cache.entries.size();
  for (auto e : c.entries) {
    e.file_slot = slot;
    cache.entries.push_back(e);
  }
  cache.matrix.insert(cache.matrix.end(), c.matrix.begin(), c.matrix.end());
  cache.runs[slot] = {first, cache.entries.size()};
}

// Brings a read cache up to the changes written since, in order; the caller
// holds its lock. True when it is then current; false when a change it needs
// is missing (dropped, or the counter moved without one), in which case the
// changes it could not place stay queued for a read that catches up to them.
bool catch_up(CoreState& core, VectorCache& cache) {
  std::vector<VectorCache::Change> taken;
  uint64_t current;
  {
    std::lock_guard lk(cache.changes_mu);
    taken.swap(cache.changes);
    cache.changes_bytes = 0;
    current = core.engine.get().vector_generation.load();
  }
  size_t k = 0;
  for (; k < taken.size(); ++k) {
    VectorCache::Change& c = taken[k];
    if (c.generation <= cache.generation) continue;  // already in what was read
    if (c.generation != cache.generation + 1) break;
    apply_change(cache, c);
    cache.generation = c.generation;
    cache.check_live = true;
  }
  if (cache.dead >= kMinDeadToCompact && cache.dead > live_entries(cache)) compact(cache);
  if (k < taken.size()) {
    std::lock_guard lk(cache.changes_mu);
    std::vector<VectorCache::Change> rest;
    for (; k < taken.size(); ++k) {
      cache.changes_bytes += change_bytes(taken[k]);
      rest.push_back(std::move(taken[k]));
    }
    for (auto& c : cache.changes) rest.push_back(std::move(c));
    cache.changes = std::move(rest);
    return false;
  }
  return cache.generation == current;
}

// Marks dead the entries of documents no longer live (a file marked deleted, a
// mail part no longer searchable), as a read of the rows leaves them out; the
// caller holds the cache lock in `lk`. The documents are asked about one by
// one with the lock let go, as a large library has thousands of them, and
// only runs left as they were meanwhile are marked. Left for the next search
// when the library cannot be read.
void drop_documents_no_longer_live(CoreState& core, VectorCache& cache, std::unique_lock<std::mutex>& lk) {
  struct Run {
    uint32_t slot;
    std::string file_id;
    int64_t first_row;
    size_t rows;
  };
  std::vector<Run> runs;
  for (size_t slot = 0; slot < cache.runs.size(); ++slot) {
    const auto [first, last] = cache.runs[slot];
    if (first != last)
      runs.push_back({static_cast<uint32_t>(slot), cache.file_ids[slot], cache.entries[first].row_id, last - first});
  }
  // Changes placed while the lock is let go ask for a check of their own.
  cache.check_live = false;
  lk.unlock();
  std::vector<size_t> gone;  // indexes into `runs`
  auto ask = [&]() -> bool {
    auto db = open_library_db_readonly(core.data_dir);
    if (!db) return false;
    auto st = db_prepare(*db, kLiveDocumentSql);
    if (!st) return false;
    for (size_t k = 0; k < runs.size(); ++k) {
      sqlite3_reset(st->handle());
      const DbValue p[] = {"ws_personal", runs[k].file_id};
      if (!st->bind(p)) return false;
      auto has = st->step();
      if (!has) return false;
      DbRow r(*st);
      const bool live = *has && r.i64(0) != 0;
      if (!r.ok()) return false;
      if (!live) gone.push_back(k);
    }
    return true;
  };
  const bool asked = ask();
  lk.lock();
  if (!asked) {
    cache.check_live = true;
    return;
  }
  for (size_t k : gone) {
    const Run& g = runs[k];
    // The cache may have been read again meanwhile, or the document's rows replaced.
    if (g.slot >= cache.runs.size() || cache.file_ids[g.slot] != g.file_id) continue;
    auto& [first, last] = cache.runs[g.slot];
    if (last - first != g.rows || cache.entries[first].row_id != g.first_row) continue;
    for (size_t i = first; i < last; ++i) cache.entries[i].file_slot = VectorCache::kDeadSlot;
    cache.dead += last - first;
    first = last = 0;
  }
  if (cache.dead >= kMinDeadToCompact && cache.dead > live_entries(cache)) compact(cache);
}

// Rebuilds the cache in place; the caller holds its lock. The old content
// stays on failure.
Answer<void> rebuild(CoreState& core, VectorCache& cache, size_t dim, uint64_t generation) {
  auto rows = read_cache_rows(core, dim);
  if (!rows) return std::unexpected(std::move(rows.error()));
  put_in_place(cache, std::move(*rows), dim, generation);
  (void)catch_up(core, cache);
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
  VectorCache& cache = st.vectors;
  {
    std::lock_guard lk(cache.mu);
    if (cache.dim == *dim && live_entries(cache) > 0 && catch_up(core, cache)) return true;
  }
  // Counted as a read before the generation is taken, and until the rows are
  // in place: a cache never read keeps the changes recorded meanwhile, which
  // the rows read may lack.
  cache.reading.fetch_add(1);
  const uint64_t generation = st.vector_generation.load();
  // Read without the cache lock, so searches go on with the cache as it was.
  auto rows = read_cache_rows(core, *dim);
  std::lock_guard lk(cache.mu);
  cache.reading.fetch_sub(1);
  if (!rows) return false;
  // A search may have rebuilt it meanwhile from a later generation.
  if (live_entries(cache) == 0 || cache.dim != *dim || cache.generation < generation)
    put_in_place(cache, std::move(*rows), *dim, generation);
  (void)catch_up(core, cache);
  return true;
}

void add_vector_change_row(VectorCache::Change& change, int64_t row_id, uint32_t page, std::string_view content,
                           const std::vector<float>& vec) {
  if (change.entries.empty()) change.dim = vec.size();
  // A document's rows share one length; one of another is left out, as a read of the rows leaves it out.
  if (vec.size() != change.dim) return;
  const size_t at = change.matrix.size();
  change.matrix.resize(at + vec.size());
  const float scale = quantize_row(vec.data(), vec.size(), change.matrix.data() + at);
  change.entries.push_back({row_id, 0, page, scale, short_passage_penalty(content)});
}

void record_vector_change(CoreState& core, VectorCache::Change&& change) {
  EngineState& st = core.engine.get();
  VectorCache& cache = st.vectors;
  std::lock_guard lk(cache.changes_mu);
  change.generation = st.vector_generation.fetch_add(1) + 1;
  if (cache.changes_bytes + change_bytes(change) > kMaxQueuedChangeBytes) {
    cache.changes.clear();
    cache.changes_bytes = 0;
  }
  cache.changes_bytes += change_bytes(change);
  cache.changes.push_back(std::move(change));
}

void record_vector_gap(CoreState& core) {
  EngineState& st = core.engine.get();
  // Under the changes' lock, so that a catch-up taking the queue sees the
  // counter as it stood with it.
  std::lock_guard lk(st.vectors.changes_mu);
  st.vector_generation.fetch_add(1);
}

void keep_vector_cache_current(CoreState& core) {
  VectorCache& cache = core.engine.get().vectors;
  std::unique_lock lk(cache.mu, std::try_to_lock);
  // A search holding the cache catches up itself when it is done with it.
  if (!lk.owns_lock()) return;
  if (cache.dim != 0) {
    // A change that went missing is left to the next search, which reads the
    // rows again as it always has.
    (void)catch_up(core, cache);
    return;
  }
  // Never read: the first read finds these rows in the table. Unless a read
  // is under way (it needs the changes written after it began), they are
  // not kept.
  if (cache.reading.load() == 0) {
    std::lock_guard ck(cache.changes_mu);
    cache.changes.clear();
    cache.changes_bytes = 0;
  }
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

QueryVector quantize_query(const std::vector<float>& query) {
  QueryVector out;
  out.values.assign(query.size(), 0);
  float m = 0;
  for (float x : query)
    if (std::isfinite(x)) m = std::max(m, std::fabs(x));
  if (m == 0) return out;
  out.scale = m / kQueryLevels;
  const float inv = kQueryLevels / m;
  for (size_t i = 0; i < query.size(); ++i)
    if (std::isfinite(query[i])) out.values[i] = static_cast<int16_t>(std::lround(query[i] * inv));
  return out;
}

int64_t dot_row(const int8_t* row, const int16_t* query, size_t dim) {
  int64_t total = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen products a step, summed in pairs into four 32-bit lanes; with rows
  // in -127..127 a lane gains at most 4 × 127 × 32767 per step, so emptied
  // into the 64-bit total every 2048 values (128 steps) it stays below 2^31.
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= dim) {
    __m128i acc = zero;
    const size_t stop = std::min(dim - (dim - i) % 16, i + 2048);
    for (; i < stop; i += 16) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      const __m128i sign = _mm_cmpgt_epi8(zero, r);
      const __m128i lo = _mm_unpacklo_epi8(r, sign);
      const __m128i hi = _mm_unpackhi_epi8(r, sign);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i))));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i + 8))));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    total += int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
#endif
  for (; i < dim; ++i) total += int32_t{row[i]} * query[i];
  return total;
}

Answer<std::vector<MeaningHit>> search_by_meaning(CoreState& core, const std::string& query, uint32_t max_files,
                                                  uint32_t passages_per_file) {
  auto vectors = embed_texts(core, {query}, "query");
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty() || vectors->front().empty()) return std::vector<MeaningHit>{};
  const std::vector<float>& q = vectors->front();
  EngineState& st = core.engine.get();
  VectorCache& cache = st.vectors;
  std::unique_lock lk(cache.mu);
  auto make_current = [&]() -> Answer<void> {
    // Taken under the cache lock: no catch-up can take the changes after it
    // before a read here has them in place.
    const uint64_t generation = st.vector_generation.load();
    // The rows written since the cache was read are placed in it as written.
    const bool current = cache.dim == q.size() && live_entries(cache) > 0 && catch_up(core, cache);
    // A query of another length than the cached rows needs rows of its own length.
    if (live_entries(cache) == 0 || cache.dim != q.size()) return rebuild(core, cache, q.size(), generation);
    if (!current) {
      // The rows changed in a way the cache could not follow. Reading them all
      // again would make a search of a large library wait seconds: a large
      // cache is read again on a thread of its own, and this search reads the
      // rows as they were a moment ago.
      if (live_entries(cache) < kInlineRebuildRows) return rebuild(core, cache, q.size(), generation);
      start_vector_cache_warmup(core);
    }
    return {};
  };
  if (auto r = make_current(); !r) return std::unexpected(std::move(r.error()));
  if (cache.check_live) {
    drop_documents_no_longer_live(core, cache, lk);
    // Another search may have read rows of another length while the lock was let go.
    if (cache.dim != q.size()) {
      if (auto r = make_current(); !r) return std::unexpected(std::move(r.error()));
    }
  }
  const size_t dim = cache.dim;
  const QueryVector qi = quantize_query(q);
  std::vector<float> scores(cache.entries.size());
  auto score_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& e = cache.entries[i];
      scores[i] = static_cast<float>(dot_row(cache.matrix.data() + i * dim, qi.values.data(), dim)) * qi.scale *
                      e.scale - e.penalty;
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
    if (cache.entries[i].file_slot == VectorCache::kDeadSlot) found = false;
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
