// The job queue at the scale of a first scan of a large library: claiming jobs
// one by one from 200,000 queued parse jobs, and queuing the follow-up jobs of
// 20,000 parsed files. The follow-up case times the queue's statements under a
// rule written here in the benchmark (enqueue_follow_up), not the job step's own
// code. The ":with_index" / ":without_index" pairs show what the
// queue's own indexes (idx_job_claim; idx_job_batch_status and idx_batch_kind)
// are worth.
//
//   bench_jobs [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/db/db.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/db/queries_core.h"

namespace {

using namespace qv;

constexpr int64_t kQueuedJobs = 200'000;
constexpr int64_t kFollowUpFiles = 20'000;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_jobs: %s failed\n", what);
    std::abort();
  }
}

struct Library {
  std::filesystem::path dir;
  Db db;

  Library() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-jobs-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto opened = open_library_db(dir / "library.db");
    must(opened.has_value(), "open");
    db = std::move(*opened);
    must(migrate_library(db).has_value(), "migrate");
  }
  ~Library() {
    db = Db{};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void exec(std::string_view sql) { must(db_execute_batch(db, sql).has_value(), "statement"); }
};

// The first scan of a large library: one parse batch holding `n` queued jobs,
// created one millisecond apart, plus a handful of other kinds.
void queue_parse_jobs(Library& lib, int64_t n) {
  lib.exec("BEGIN IMMEDIATE");
  must(db_execute(lib.db, "INSERT INTO batch(id,workspace_id,kind,title,created_at) VALUES('parse-batch',?1,'parse','解析',1)",
                  {kWorkspaceId})
           .has_value(),
       "batch");
  const int64_t t0 = now_ms() - n - 10;
  for (int64_t i = 0; i < n; ++i) {
    must(db_execute(lib.db,
                    "INSERT INTO job(id,workspace_id,batch,kind,file_id,source_id,location_id,status,created_at,updated_at) "
                    "VALUES(?1,?2,'parse-batch','parse',?3,NULL,NULL,'queued',?4,?4)",
                    {new_id(), kWorkspaceId, "file-" + std::to_string(i), t0 + i})
             .has_value(),
         "job");
  }
  must(db_commit(lib.db).has_value(), "commit");
}

void BM_ClaimNextJob(benchmark::State& state) {
  const bool with_index = state.range(0) != 0;
  Library lib;
  if (!with_index) lib.exec("DROP INDEX idx_job_claim");
  queue_parse_jobs(lib, kQueuedJobs);
  const int64_t now = now_ms();
  for (auto _ : state) {
    auto job = claim_next_job(lib.db, now);
    must(job.has_value() && job->has_value(), "claim");
    benchmark::DoNotOptimize(job);
  }
  state.counters["queued_jobs"] = static_cast<double>(kQueuedJobs);
  state.SetLabel(with_index ? "with_index" : "without_index");
}
BENCHMARK(BM_ClaimNextJob)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimNextJob)->Arg(0)->Iterations(20)->Unit(benchmark::kMicrosecond);

// The follow-up rule for one file, written here for the benchmark: no second
// unfinished job of the kind, join the newest active batch of the kind or open
// one, queue the job.
void enqueue_follow_up(Db& db, std::string_view kind, const std::string& file_id, int64_t now) {
  auto active = count_active_jobs_for_file(db, kind, file_id);
  must(active.has_value(), "count_active_jobs_for_file");
  if (*active > 0) return;
  auto batch = find_active_batch(db, kind);
  must(batch.has_value(), "find_active_batch");
  std::string batch_id;
  if (*batch) {
    batch_id = **batch;
  } else {
    batch_id = new_id();
    must(db_execute(db, "INSERT INTO batch(id,workspace_id,kind,source_id,title,created_at) VALUES(?1,?2,?3,?4,?5,?6)",
                    {batch_id, kWorkspaceId, kind, std::nullopt, "生成语义向量", now})
             .has_value(),
         "insert_batch");
  }
  must(db_execute(db,
                  "INSERT INTO job(id,workspace_id,batch,kind,file_id,source_id,location_id,status,created_at,updated_at) "
                  "VALUES(?1,?2,?3,?4,?5,?6,?7,'queued',?8,?8)",
                  {new_id(), kWorkspaceId, batch_id, kind, file_id, std::nullopt, std::nullopt, now})
           .has_value(),
       "insert_job");
}

// Each parsed file queues its follow-up in its own transaction, as the parse
// step does; the batch of follow-ups grows to 20,000 jobs beside the queue.
void BM_QueueFollowUps(benchmark::State& state) {
  const bool with_index = state.range(0) != 0;
  Library lib;
  if (!with_index) lib.exec("DROP INDEX idx_job_batch_status; DROP INDEX idx_batch_kind;");
  queue_parse_jobs(lib, kQueuedJobs);
  for (auto _ : state) {
    const int64_t now = now_ms();
    for (int64_t i = 0; i < kFollowUpFiles; ++i) {
      lib.exec("BEGIN IMMEDIATE");
      enqueue_follow_up(lib.db, "embed", "file-" + std::to_string(i), now);
      must(db_commit(lib.db).has_value(), "commit");
    }
    state.PauseTiming();
    lib.exec("DELETE FROM job WHERE kind='embed'; DELETE FROM batch WHERE kind='embed';");
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(kFollowUpFiles);
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(kFollowUpFiles),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(with_index ? "with_index" : "without_index");
}
BENCHMARK(BM_QueueFollowUps)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueFollowUps)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
