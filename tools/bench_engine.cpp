// AI engine benchmark. Reports:
//   meaning_p50_ms, meaning_p95_ms  search by meaning over 100,000 vectors of
//                    1,024 dimensions in 10,000 documents, warm cache (goal: p95 under 100)
//   cache_rebuild_ms, cache_MB       the first search's cache build and the cache's size
//   first_search_ms, whole_read_ms  the first search after an indexing run of
//                    2,400 documents (240,000 vectors of 256 dimensions) with the cache
//                    kept current as the rows were written (goal: under 3 s), and the
//                    read of every row that search would otherwise wait for
//   embed_chunks_per_s               embed_file of 10,000 chunks through the scripted
//                    peer (goal: the whole file under 5 s); with QV_BENCH_REAL_ENGINE=1
//                    also through the real engine program
//   reset_ms         the reset of a running engine that ends at the polite end, and
//                    of one that ignores it and is ended after the grace (goal:
//                    each under 3 s)
// The engine is the scripted peer answering precomputed vectors; QV_BENCH_DOCS
// sets a smaller document count for a quick run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/listed_files.h"
#include "qv-search/indexing.h"
#include "qv-search/search_index.h"
#include "tools/bench_common.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A core on a scratch folder with the engine "installed" and played by `runtime`.
std::shared_ptr<qv::CoreState> make_core(const fs::path& dir, const fs::path& runtime, const std::string& scenario,
                                         const fs::path& program_dir) {
  auto core = std::make_shared<qv::CoreState>();
  core->data_dir = dir;
  auto db = qv::open_library_db(dir / "library.db");
  if (!db || !qv::migrate_library(*db)) std::abort();
  qv::LibraryLock(*core).db() = std::move(*db);
  auto idx = qv::search::search_index_open((dir / "library.db").string());
  if (!idx) std::abort();
  core->keyword_index = std::move(idx->index);
  core->engine.get().program_dir = program_dir;
  const qv::EnginePaths p = qv::engine_paths(dir, program_dir);
  fs::create_directories(p.python_exe.parent_path());
  fs::create_directories(p.models_dir / "ocr");
  fs::create_directories(program_dir / "engine" / "qv_engine");
  if (!fs::exists(program_dir / "engine" / "qv_engine" / "main.mjs")) write(program_dir / "engine" / "qv_engine" / "main.mjs", "");
  write(p.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx", "");
  write(p.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx", "");
  write(p.models_dir / "scenario.json", scenario);
  fs::create_symlink(runtime, p.python_exe);
  if (!qv::write_install_marker(p.root)) std::abort();
  // The stand-ins are the package and models the start check trusts.
  // The source tree's package is checked against the list the program carries.
  if (program_dir != fs::path(QV_SOURCE_DIR))
    core->engine.get().trusted_package_list = qv::testing::list_of(program_dir / "engine", {"qv_engine/main.mjs"});
  core->engine.get().trusted_kit_manifest = qv::testing::list_of(p.root, qv::testing::files_under(p.root, "models/ocr"));
  return core;
}

void fill_vectors(qv::CoreState& core, size_t docs, size_t per_doc, std::mt19937& rng) {
  qv::LibraryLock lk(core);
  qv::Db& db = lk.db();
  (void)qv::db_execute(db, "BEGIN");
  for (size_t d = 0; d < docs; ++d) {
    const std::string id = "f" + std::to_string(d);
    (void)qv::db_execute(db,
                         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,"
                         "updated_at) VALUES(?1,'ws_personal','s',?1,?1,'txt',1,1,'semantic',0,1,1)",
                         {id});
    for (size_t c = 0; c < per_doc; ++c) {
      const qv::DbBlob blob = qv::bench::random_unit_vector_blob(rng, kDim);
      (void)qv::db_execute(db,
                           "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES("
                           "'ws_personal',?1,1,?2,'一段用于测试的正文内容，长度超过二十个字符。',?3,1024,?4)",
                           {id, static_cast<int64_t>(c), qv::kVectorRowModel, blob});
    }
  }
  (void)qv::db_execute(db, "COMMIT");
  core.engine.get().vector_generation.fetch_add(1);
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_SearchByMeaning(benchmark::State& state) {
  const size_t docs = std::getenv("QV_BENCH_DOCS") ? std::stoul(std::getenv("QV_BENCH_DOCS")) : 10000;
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-engine-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The query vector: one fixed unit vector answered for every query.
  std::string q = "[";
  for (size_t i = 0; i < kDim; ++i) q += (i ? "," : "") + std::string(i == 0 ? "1" : "0");
  q += "]";
  auto core = make_core(dir, fs::path(QV_SOURCE_DIR) / "qv-core/tests/engine/engine_peer.mjs",
                        R"({"embed_dim":1024,"vector_for":{"":)" + q + "}}", dir / "prog");
  std::mt19937 rng(7);
  fill_vectors(*core, docs, 10, rng);
  const long before = rss_kb();
  auto t0 = Clock::now();
  if (!qv::search_by_meaning(*core, "预算", 20, 1)) std::abort();
  const double rebuild = ms_since(t0);
  const long after = rss_kb();
  std::vector<double> times;
  for (auto _ : state) {
    auto t = Clock::now();
    auto hits = qv::search_by_meaning(*core, "预算", 20, 1);
    benchmark::DoNotOptimize(hits);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  state.counters["vectors"] = static_cast<double>(docs * 10);
  state.counters["cache_rebuild_ms"] = rebuild;
  state.counters["cache_MB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["meaning_p50_ms"] = times[times.size() / 2];
  state.counters["meaning_p95_ms"] = times[std::min(times.size() - 1, times.size() * 95 / 100)];
  qv::reset_engine_process(*core);
  core.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SearchByMeaning)->Iterations(50)->Unit(benchmark::kMillisecond);

// The first search by meaning after an indexing run that stored `docs`
// documents of 100 rows of 256 dimensions through the embed step's own write
// (store_document_vectors), the cache having been read once before the run
// (as the warm-up at start reads it). Beside it, in the same run, the read of
// every row once the vector counter moved without a change the cache can
// follow: what a first search after indexing waited for while the cache was
// read again whole after any change.
void BM_FirstSearchAfterIndexing(benchmark::State& state) {
  constexpr size_t kRunDim = 256;
  constexpr size_t kRowsPerDoc = 100;
  const size_t docs = std::getenv("QV_BENCH_DOCS") ? std::stoul(std::getenv("QV_BENCH_DOCS")) : 2400;
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-first-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string q = "[";
  for (size_t i = 0; i < kRunDim; ++i) q += (i ? "," : "") + std::string(i == 0 ? "1" : "0");
  q += "]";
  auto core = make_core(dir, fs::path(QV_SOURCE_DIR) / "qv-core/tests/engine/engine_peer.mjs",
                        R"({"embed_dim":256,"vector_for":{"":)" + q + "}}", dir / "prog");
  if (!qv::search_by_meaning(*core, "预算", 20, 1)) std::abort();
  {
    qv::LibraryLock lk(*core);
    (void)qv::db_execute(lk.db(), "BEGIN");
    for (size_t d = 0; d < docs; ++d)
      (void)qv::db_execute(lk.db(),
                           "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,"
                           "updated_at) VALUES(?1,'ws_personal','s',?1,?1,'txt',1,1,'keyword',0,1,1)",
                           {"f" + std::to_string(d)});
    (void)qv::db_execute(lk.db(), "COMMIT");
  }
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0, 1);
  auto t_index = Clock::now();
  for (size_t d = 0; d < docs; ++d) {
    qv::DocumentVectors v;
    for (size_t r = 0; r < kRowsPerDoc; ++r) {
      std::vector<float> x(kRunDim);
      float norm = 0;
      for (auto& c : x) {
        c = normal(rng);
        norm += c * c;
      }
      for (auto& c : x) c /= std::sqrt(norm);
      v.rows.push_back({static_cast<uint32_t>(r / 10 + 1), "一段用于测试的正文内容，长度超过二十个字符。", std::move(x)});
    }
    if (!qv::store_document_vectors(*core, "f" + std::to_string(d), v)) std::abort();
  }
  const double index_ms = ms_since(t_index);
  double first = 0, whole = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    if (!qv::search_by_meaning(*core, "预算", 20, 1)) std::abort();
    first = ms_since(t);
    // A search of a cache this large reads the rows again on a thread of its
    // own; the read itself, timed here, is what a first search waited for
    // when the cache had been read while the library was still small.
    core->engine.get().vector_generation.fetch_add(1);
    t = Clock::now();
    if (!qv::warm_vector_cache(*core)) std::abort();
    whole = ms_since(t);
  }
  state.counters["vectors"] = static_cast<double>(docs * kRowsPerDoc);
  state.counters["index_run_ms"] = index_ms;
  state.counters["first_search_ms"] = first;
  state.counters["whole_read_ms"] = whole;
  state.counters["whole_read_over_first"] = first > 0 ? whole / first : 0;
  qv::reset_engine_process(*core);
  core.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_FirstSearchAfterIndexing)->Iterations(1)->Unit(benchmark::kMillisecond);

void embed_run(benchmark::State& state, bool real) {
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-embed-" + std::to_string(getpid()) + (real ? "r" : "p"));
  fs::create_directories(dir);
  auto core = real ? make_core(dir, "/usr/bin/node", "{}", QV_SOURCE_DIR)
                   : make_core(dir, fs::path(QV_SOURCE_DIR) / "qv-core/tests/engine/engine_peer.mjs",
                               R"({"embed_dim":1024})", dir / "prog");
  // 10,000 chunks: pages of about 120 characters each.
  qv::search::DocumentInput doc{"ws_personal", "big", "big.txt", {}};
  for (uint32_t i = 0; i < 10000; ++i)
    doc.pages.push_back({"第" + std::to_string(i) + "页：年度预算与执行情况说明，收入支出明细，quarterly budget review and invoices " +
                             std::to_string(i * 7919),
                         i + 1});
  if (!qv::search::index_document(*core->keyword_index, doc)) std::abort();
  uint64_t rows = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto n = qv::embed_file(*core, "big");
    secs = ms_since(t) / 1000;
    if (!n) std::abort();
    rows = *n;
  }
  state.counters["chunks"] = static_cast<double>(rows);
  state.counters["embed_s"] = secs;
  state.counters["embed_chunks_per_s"] = static_cast<double>(rows) / secs;
  qv::reset_engine_process(*core);
  core.reset();
  fs::remove_all(dir);
}

void BM_EmbedFilePeer(benchmark::State& state) { embed_run(state, false); }
BENCHMARK(BM_EmbedFilePeer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EmbedFileRealEngine(benchmark::State& state) {
  if (!std::getenv("QV_BENCH_REAL_ENGINE")) {
    state.SkipWithError("set QV_BENCH_REAL_ENGINE=1");
    return;
  }
  embed_run(state, true);
}
BENCHMARK(BM_EmbedFileRealEngine)->Iterations(1)->Unit(benchmark::kSecond);

// The reset of a started, idle engine: one that ends at the polite end, and
// one that ignores it and is killed once the grace has passed.
void reset_run(benchmark::State& state, const std::string& scenario, const char* name) {
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-reset-" + std::to_string(getpid()) + name);
  fs::create_directories(dir);
  auto core = make_core(dir, fs::path(QV_SOURCE_DIR) / "qv-core/tests/engine/engine_peer.mjs", scenario, dir / "prog");
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!qv::engine_request(*core, "health", qv::Json::object(), std::chrono::seconds(60), 0)) std::abort();
    state.ResumeTiming();
    const auto t = Clock::now();
    qv::reset_engine_process(*core);
    total_ms += ms_since(t);
  }
  state.counters["reset_ms"] = total_ms / static_cast<double>(state.iterations());
  core.reset();
  fs::remove_all(dir);
}

void BM_ResetEngineThatEnds(benchmark::State& state) { reset_run(state, "{}", "e"); }
BENCHMARK(BM_ResetEngineThatEnds)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ResetEngineThatIgnoresTheEnd(benchmark::State& state) { reset_run(state, R"({"ignore_bye":true})", "i"); }
BENCHMARK(BM_ResetEngineThatIgnoresTheEnd)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
