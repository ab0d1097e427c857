// bench_remove_source: adds two folders of N small text files each to a fresh
// library the way the program does (its scan, then the reads on the workers),
// then removes them, and prints side by side for each: the first add's
// comparison (from the scan's own log line), the removal's answer, and the
// time until its keyword documents are all gone, with that time's ratio to
// the comparison (the goal: within 2x). The first folder goes through the
// removal command (its documents removed by the source's own batches); the
// second as before them: the same row transaction, its documents left to the
// workers' sweep between their jobs.
//
//   bench_remove_source [--files N] [--workers N]   (default 100000 files, 4 workers)
//
// The machines are shared: only figures of one run compare.
// Exit code 0, 1 on a failure, 2 on a usage error.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/state/threads.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

int64_t count(Db& db, std::string_view sql) {
  auto r = query_count_dynamic(db, sql, {});
  return r ? *r : -1;
}

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The keyword documents of a source's files.
int64_t documents_of(CoreState& core, const std::string& source_id) {
  LibraryLock lk(core);
  auto r = query_count_dynamic(
      lk.db(), "SELECT COUNT(*) FROM search_docs d JOIN file f ON f.id=d.file_id WHERE f.source_id=?1", {source_id});
  return r ? *r : -1;
}

// Waits until no keyword document of the source is left; the seconds since `from`.
double wait_for_documents_gone(CoreState& core, const std::string& source_id, Clock::time_point from) {
  while (documents_of(core, source_id) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return seconds_since(from);
}

// Waits until no job is queued or running.
void wait_for_quiet(CoreState& core) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LibraryLock lk(core);
    if (count(lk.db(), "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')") == 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t files = 100'000;
  unsigned workers = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--workers" && i + 1 < argc) {
      workers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: bench_remove_source [--files N] [--workers N]\n");
      return 2;
    }
  }
  if (files == 0 || workers == 0 || workers > 16) {
    std::fprintf(stderr, "usage: bench_remove_source [--files N] [--workers N]\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-remove-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  const fs::path data = base / "data";
  const std::vector<std::string> labels = {"batched", "swept"};
  for (const auto& label : labels) {
    const fs::path folder = base / label;
    for (uint64_t i = 0; i < files; ++i) {
      const fs::path sub = folder / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(sub);
      std::ofstream(sub / ("note" + std::to_string(i) + ".txt"))
          << "budget note " << i << " kangaroo " << (i * 7919 % 100'003) << "\n";
    }
  }

  auto services = assemble_core_services();
  auto opened = open_core(data, services);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().msg.c_str());
    return 1;
  }
  std::shared_ptr<CoreState> core = *opened;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([core] { run_next_job(core); });
  threads.emplace_back([core] { run_keyword_writer(core); });
  // One folder after the other, so each comparison is its own scan's.
  std::vector<std::string> sources;
  std::vector<double> compare_s;
  const std::regex compared("(?:比对|compare) ([0-9]+) (?:毫秒|ms)");
  for (const auto& label : labels) {
    const std::string id = new_id();
    {
      LibraryLock lk(*core);
      auto r = db_execute(lk.db(),
                          "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES(?1,?2,?3,?4,?5,0)",
                          {id, kWorkspaceId, label, (base / label).string(), kLocalUserId});
      if (!r || !enqueue_scan(lk.db(), id, new_keyed_text("msg.batch.rescan", "bench"))) return 1;
    }
    core->stop.ring(kWakeOnJob);
    wait_for_quiet(*core);
    double seen = -1;
    for (const auto& e : core->log.entries()) {
      std::smatch m;
      if (std::regex_search(e.msg, m, compared)) seen = std::stod(m[1]) / 1000.0;
    }
    sources.push_back(id);
    compare_s.push_back(seen);
  }
  int64_t documents = 0;
  {
    LibraryLock lk(*core);
    documents = count(lk.db(), "SELECT COUNT(*) FROM search_docs");
  }

  // The removal command: its answer, then its documents gone in its batches.
  auto asked = Clock::now();
  auto r = dispatch_command(core, services->command, "index.remove_source", Json::object({{"id", Json(sources[0])}}));
  const double batched_answer_s = seconds_since(asked);
  if (!r) {
    std::fprintf(stderr, "remove failed: %s\n", r.error().msg.c_str());
    return 1;
  }
  const double batched_s = wait_for_documents_gone(*core, sources[0], asked);

  // As before: the command's row transaction, then the workers' sweep.
  asked = Clock::now();
  {
    LibraryLock lk(*core);
    for (std::string_view sql : {
             "BEGIN IMMEDIATE",
             "UPDATE source SET deleted_at=1, generation=generation+1 WHERE workspace_id=?1 AND id=?2",
             "UPDATE file SET deleted_at=1 WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL",
             "DELETE FROM job WHERE workspace_id=?1 AND source_id=?2 AND status='queued'",
             "COMMIT",
         }) {
      const bool bare = sql == "BEGIN IMMEDIATE" || sql == "COMMIT";
      auto x = bare ? db_execute(lk.db(), sql) : db_execute(lk.db(), sql, {kWorkspaceId, sources[1]});
      if (!x) {
        std::fprintf(stderr, "remove failed: %s\n", x.error().msg.c_str());
        return 1;
      }
    }
  }
  const double swept_answer_s = seconds_since(asked);
  ask_keyword_sweep(*core);
  const double swept_s = wait_for_documents_gone(*core, sources[1], asked);
  core->stop.store(true);
  for (auto& t : threads) t.join();
  wait_for_on_demand_threads(std::chrono::seconds(30));

  auto ratio = [](double s, double c) { return c > 0 ? s / c : -1.0; };
  std::printf("files_per_folder %llu\nkeyword_documents %lld\n", static_cast<unsigned long long>(files),
              static_cast<long long>(documents));
  std::printf("%-28s %10s %10s\n", "", "batched", "swept");
  std::printf("%-28s %10.3f %10.3f\n", "first_add_compare_s", compare_s[0], compare_s[1]);
  std::printf("%-28s %10.3f %10.3f\n", "remove_answer_s", batched_answer_s, swept_answer_s);
  std::printf("%-28s %10.3f %10.3f\n", "remove_documents_s", batched_s, swept_s);
  std::printf("%-28s %10.2f %10.2f\n", "remove_over_compare", ratio(batched_s, compare_s[0]),
              ratio(swept_s, compare_s[1]));
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
