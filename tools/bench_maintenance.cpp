// Maintenance figures on a large library: 100,000 live files, 1,000,000 vector
// rows and 200,000 jobs. The performance sample runs once a second under the
// library lock (its four counts), so an uncached sample should stay under
// 10 ms (and the perf.get command, which takes one, answer well within a
// second); the read-only library check is measured on the same library.
//
//   bench_maintenance [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "qv-base/clock.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/maintenance/library_diagnosis.h"
#include "qv-core/maintenance/performance.h"
#include "tools/bench_common.h"

namespace {

using namespace qv;

constexpr int kFiles = 100'000;
constexpr int kVectors = 1'000'000;
constexpr int kJobs = 200'000;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_maintenance: %s failed\n", what);
    std::abort();
  }
}

void exec(Db& db, std::string_view sql) { must(db_execute_batch(db, sql).has_value(), "statement"); }

void insert_many(Db& db, std::string_view sql, int n, const std::function<std::vector<DbValue>(int)>& row) {
  auto st = db_prepare(db, sql);
  must(st.has_value(), "prepare");
  for (int i = 0; i < n; ++i) {
    std::vector<DbValue> params = row(i);
    sqlite3_reset(st->handle());
    must(st->bind(DbParams(params.data(), params.size())).has_value(), "bind");
    must(st->step().has_value(), "insert");
  }
}

struct Library : bench::ScratchLibrary {
  Library() : ScratchLibrary("maintenance") {
    LibraryLock lk(*core);
    Db& db = lk.db();
    const int64_t now = now_ms();
    exec(db, "BEGIN IMMEDIATE");
    exec(db, "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at)"
             " VALUES('s','ws_personal','S','/s','ok','local_user',1)");
    insert_many(db,
                "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at)"
                " VALUES(?1,'ws_personal','s',?2,?2,'pdf',1,1,'semantic',1,1)",
                kFiles, [](int i) {
                  return std::vector<DbValue>{"f-" + std::to_string(i), "/s/" + std::to_string(i) + ".pdf"};
                });
    insert_many(db,
                "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec)"
                " VALUES('ws_personal',?1,1,?2,'text','m',384,x'00000000')",
                kVectors, [](int i) {
                  return std::vector<DbValue>{"f-" + std::to_string(i % kFiles), int64_t{i / kFiles}};
                });
    static const char* kKinds[] = {"parse", "ocr", "embed", "scan"};
    static const char* kStatus[] = {"done", "done", "failed", "queued"};
    insert_many(db,
                "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,created_at,updated_at)"
                " VALUES(?1,'ws_personal','b',?2,?3,?4,1,?5)",
                kJobs, [now](int i) {
                  return std::vector<DbValue>{"j-" + std::to_string(i), kKinds[i % 4], "f-" + std::to_string(i % kFiles),
                                              kStatus[(i / 4) % 4], now - int64_t{i} * 10};
                });
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_SamplePerformanceUncached(benchmark::State& state) {
  Library& lib = library();
  PerfProbes probes = system_perf_probes();
  // Each sample a second after the last: the cache never answers.
  auto t = std::chrono::steady_clock::now();
  probes.monotonic_now = [&t] { return t; };
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    benchmark::DoNotOptimize(sample_performance(*lib.core, probes));
  }
}
BENCHMARK(BM_SamplePerformanceUncached)->Unit(benchmark::kMillisecond);

// The same after an index that serves the one-minute rate counts directly:
// what such an index would be worth in the schema.
void BM_SamplePerformanceUncachedWithRateIndex(benchmark::State& state) {
  Library& lib = library();
  {
    LibraryLock lk(*lib.core);
    exec(lk.db(), "CREATE INDEX IF NOT EXISTS bench_job_done ON job(workspace_id, kind, status, updated_at)");
  }
  BM_SamplePerformanceUncached(state);
}
BENCHMARK(BM_SamplePerformanceUncachedWithRateIndex)->Unit(benchmark::kMillisecond);

// The vector count alone: a full pass over the vector index.
void BM_VectorCount(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    LibraryLock lk(*lib.core);
    benchmark::DoNotOptimize(count_vec_chunks(lk.db()));
  }
}
BENCHMARK(BM_VectorCount)->Unit(benchmark::kMillisecond);

void BM_LibraryCheck(benchmark::State& state) {
  Library& lib = library();
  {
    LibraryLock lk(*lib.core);
    exec(lk.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (auto _ : state) benchmark::DoNotOptimize(check_library_db(lib.dir));
}
BENCHMARK(BM_LibraryCheck)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
