// bench_pipeline: indexes one folder the way the program does (a source row,
// its scan job, then the parse jobs on N worker threads) into a fresh library
// in a temporary data folder, and waits until no job is queued or running.
//
//   bench_pipeline DIR [--workers N] [--baseline SCRIPT]   (N from 1 to 4, default 4)
//
// Prints the files and input megabytes found, files/s and MB/s over the wall
// time, CPU time (the document readers' included), peak resident memory (of
// this process, and of it and its document readers together), the keyword
// documents written and the
// transactions that wrote them, and the number of files in each state.
// With --baseline, SCRIPT FOLDER is run right after (a reference indexer
// timing itself on the same folder, printing one line "...: W s wall, U s user,
// S s system, K KB peak"), its figures are printed beside ours with the
// ratios: the machines are shared, so only figures of one run compare.
// A timeline of the run follows: for each slice of the wall time, how many
// workers were inside a step and how many were reading a document, then the
// slowest reads, the step, read and keyword-write seconds in all (the writes
// split into the documents' rows, the full-text rows, the commits and the
// follow-ups after them), and the
// worker time spent outside any step (claiming, waiting for locks, idle),
// and when the first file's text could be found (seen every 50 ms).
// Exit code 0, 1 on a failure, 2 on a usage error.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/platform/platform_process_stats.h"
#include "qv-parser/pdf.h"
#include "qv-parser/reader_process.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Resident bytes of a process; 0 when unknown.
uint64_t resident_bytes(pid_t pid) {
  const auto reading = qv::read_process(pid);
  return reading ? reading->rss_bytes : 0;
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

int64_t count(Db& db, std::string_view sql) {
  auto n = query_count_dynamic(db, sql, {});
  return n ? *n : -1;
}

// One indexer's figures over the same folder.
struct RunFigures {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mb = 0;
};

// Runs the baseline script on the folder and reads its last line of figures.
std::optional<RunFigures> run_baseline(const std::string& script, const fs::path& folder) {
  // The folder is handed over as an argument, never pasted into a command text.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/bin/bash", "bash", script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "baseline failed:\n%s", text.c_str());
    return std::nullopt;
  }
  const auto colon = text.rfind(": ");
  if (colon == std::string::npos) return std::nullopt;
  double wall = 0, user = 0, sys = 0, kb = 0;
  if (std::sscanf(text.c_str() + colon + 2, "%lf s wall, %lf s user, %lf s system, %lf KB peak", &wall, &user, &sys,
                  &kb) != 4)
    return std::nullopt;
  return RunFigures{wall, user + sys, kb / 1024.0};
}

using Clock = std::chrono::steady_clock;

// One stretch of work on one thread, in seconds from the start of the run.
struct Span {
  double from = 0, to = 0;
  std::string what;
};

// The spans the wrapped services record, from every worker thread.
class Recorder {
 public:
  void start(Clock::time_point t0) { t0_ = t0; }
  double now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  void add(std::vector<Span>& into, Span s) {
    std::lock_guard lock(mu_);
    into.push_back(std::move(s));
  }
  std::vector<Span> steps, reads;

 private:
  Clock::time_point t0_ = Clock::now();
  std::mutex mu_;
};

// Seconds of the spans that overlap [a, b).
double overlap(const std::vector<Span>& spans, double a, double b) {
  double sum = 0;
  for (const auto& s : spans) sum += std::max(0.0, std::min(s.to, b) - std::max(s.from, a));
  return sum;
}

double total(const std::vector<Span>& spans) {
  double sum = 0;
  for (const auto& s : spans) sum += s.to - s.from;
  return sum;
}

void print_timeline(Recorder& rec, double wall, unsigned workers, double write_s) {
  constexpr int kSlices = 20;
  const double slice = wall / kSlices;
  std::printf("timeline (slice %.2f s): from_s busy_workers reading\n", slice);
  for (int i = 0; i < kSlices; ++i) {
    const double a = i * slice, b = a + slice;
    std::printf("  %6.1f %4.2f %4.2f\n", a, overlap(rec.steps, a, b) / slice, overlap(rec.reads, a, b) / slice);
  }
  std::vector<Span> slow = rec.reads;
  std::sort(slow.begin(), slow.end(), [](const Span& x, const Span& y) { return x.to - x.from > y.to - y.from; });
  for (size_t i = 0; i < slow.size() && i < 5; ++i)
    std::printf("slow_read %.2f s at %.1f s: %s\n", slow[i].to - slow[i].from, slow[i].from, slow[i].what.c_str());
  const double steps = total(rec.steps);
  std::printf("step_s %.2f\nread_s %.2f\nkeyword_write_s %.2f\noutside_steps_s %.2f\n", steps, total(rec.reads),
              write_s, workers * wall - steps);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pipeline DIR [--workers N] [--baseline SCRIPT]\n");
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  unsigned workers = 4;
  std::string baseline;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_pipeline DIR [--workers N] [--baseline SCRIPT]\n");
      return 2;
    }
  }
  workers = worker_count(workers);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "not a folder: %s\n", folder.c_str());
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path data = tmpl;

  // The services of the program, with the steps and the reads timed.
  Recorder rec;
  auto services = assemble_core_services();
  {
    auto step = services->jobs.run_step;
    services->jobs.run_step = [step, &rec](const std::shared_ptr<CoreState>& core, const ClaimedJob& job) {
      const double from = rec.now();
      auto r = step(core, job);
      rec.add(rec.steps, {from, rec.now(), job.kind});
      return r;
    };
    auto parse = services->jobs.parse_document;
    services->jobs.parse_document = [parse, &rec](const std::string& path) {
      const double from = rec.now();
      auto r = parse(path);
      rec.add(rec.reads, {from, rec.now(), path});
      return r;
    };
  }
  auto opened = open_core(data, services);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().msg.c_str());
    return 1;
  }
  std::shared_ptr<CoreState> core = *opened;
  const std::string source_id = new_id();
  {
    LibraryLock lk(*core);
    auto r = db_execute(lk.db(),
                        "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                        "VALUES(?1,?2,?3,?4,?5,0)",
                        {source_id, kWorkspaceId, folder.filename().string(), folder.string(), kLocalUserId});
    if (!r) {
      std::fprintf(stderr, "source row: %s\n", r.error().msg.c_str());
      return 1;
    }
    if (!enqueue_scan(lk.db(), source_id, new_keyed_text("msg.batch.rescan", "bench"))) return 1;
  }

  rusage before{}, before_readers{};
  getrusage(RUSAGE_SELF, &before);
  getrusage(RUSAGE_CHILDREN, &before_readers);
  // Documents are read in reader processes: their memory counts with ours,
  // summed as it stands at each look.
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> family_peak{0};
  std::thread sampler([&] {
    qv::parser::DocumentReaders* readers = qv::parser::process_document_readers();
    while (sampling.load()) {
      uint64_t total = resident_bytes(getpid());
      if (readers)
        for (pid_t pid : readers->live_processes()) total += resident_bytes(pid);
      family_peak.store(std::max(family_peak.load(), total));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  rec.start(started);
  // The workers' readers share the page helper threads as the program's do.
  if (auto* readers = qv::parser::process_document_readers())
    readers->set_page_helpers(
        qv::parser::page_helpers_per_reader(workers, qv::parser::default_page_helper_limit()));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([core] { run_next_job(core); });
  // Started after the workers and joined after them, as the program does.
  threads.emplace_back([core] { run_keyword_writer(core); });
  // When the first file's text became searchable, while the rest indexes.
  double first_searchable = -1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LibraryLock lk(*core);
    if (first_searchable < 0 && count(lk.db(), "SELECT COUNT(*) FROM file WHERE state='keyword' LIMIT 1") > 0)
      first_searchable = rec.now();
    if (count(lk.db(), "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')") == 0) break;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  core->stop.store(true);
  for (auto& t : threads) t.join();
  sampling.store(false);
  sampler.join();
  // Ended and reaped, the readers' processor time joins the children's.
  if (auto* readers = qv::parser::process_document_readers()) readers->end_idle();
  rusage after{}, after_readers{};
  getrusage(RUSAGE_SELF, &after);
  getrusage(RUSAGE_CHILDREN, &after_readers);
  const double readers_cpu = cpu_seconds(after_readers) - cpu_seconds(before_readers);

  LibraryLock lk(*core);
  const int64_t files = count(lk.db(), "SELECT COUNT(*) FROM file WHERE deleted_at IS NULL");
  const int64_t bytes = count(lk.db(), "SELECT COALESCE(SUM(size),0) FROM file WHERE deleted_at IS NULL");
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("files %lld\ninput_mb %.1f\nworkers %u\nwall_s %.2f\nfiles_per_s %.1f\nmb_per_s %.1f\ncpu_s %.2f\n"
              "readers_cpu_s %.2f\npeak_rss_mb %.1f\npeak_with_readers_mb %.1f\n",
              static_cast<long long>(files), mb, workers, wall, static_cast<double>(files) / wall, mb / wall,
              cpu_seconds(after) - cpu_seconds(before) + readers_cpu, readers_cpu,
              static_cast<double>(after.ru_maxrss) / 1024.0, static_cast<double>(family_peak.load()) / (1 << 20));
  const KeywordWriter::Counts written = core->jobs.get().keyword_writer.counts();
  std::printf("keyword_documents %llu\nkeyword_transactions %llu\n",
              static_cast<unsigned long long>(written.documents),
              static_cast<unsigned long long>(written.transactions));
  std::printf(
      "keyword_rows_s %.2f\nkeyword_full_text_s %.2f\nkeyword_commit_s %.2f\nkeyword_checkpoint_s %.2f\n"
      "keyword_follow_ups_s %.2f\n",
      static_cast<double>(written.batch.rows_us) / 1e6, static_cast<double>(written.batch.full_text_us) / 1e6,
      static_cast<double>(written.batch.commit_us) / 1e6, static_cast<double>(written.checkpoint_us) / 1e6,
      static_cast<double>(written.follow_up_us) / 1e6);
  std::printf("first_searchable_s %.2f\n", first_searchable);
  print_timeline(rec, wall, workers, static_cast<double>(written.write_us) / 1e6);
  auto states = db_query_list(lk.db(), "SELECT state, COUNT(*) FROM file WHERE deleted_at IS NULL GROUP BY state ORDER BY state",
                              {}, [](DbRow& r) { return std::pair(r.text(0), r.i64(1)); });
  if (states)
    for (const auto& [s, n] : *states) std::printf("state %s %lld\n", s.c_str(), static_cast<long long>(n));
  // Every failure is named: a file lost to speed shows here.
  auto failed = db_query_list(lk.db(), "SELECT path, COALESCE(error,'') FROM file WHERE deleted_at IS NULL AND state='failed'",
                              {}, [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
  if (failed)
    for (const auto& [path, why] : *failed) std::printf("failed %s: %s\n", path.c_str(), why.c_str());
  std::fflush(stdout);
  fs::remove_all(data, ec);
  if (baseline.empty()) return 0;
  auto base = run_baseline(baseline, folder);
  if (!base) return 1;
  const RunFigures ours{wall, cpu_seconds(after) - cpu_seconds(before) + readers_cpu,
                        static_cast<double>(family_peak.load()) / (1 << 20)};
  std::printf("baseline_wall_s %.2f\nbaseline_cpu_s %.2f\nbaseline_peak_rss_mb %.1f\n", base->wall_s, base->cpu_s,
              base->peak_mb);
  // Throughput over the same files: the baseline's wall time over ours.
  std::printf("throughput_ratio %.2f\ncpu_ratio %.2f\n", base->wall_s / ours.wall_s, ours.cpu_s / base->cpu_s);
  return 0;
}
