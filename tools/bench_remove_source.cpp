// bench_remove_source: adds a folder of N small text files to a fresh library
// the way the program does (its scan, then the reads on the workers), then
// removes it, and prints side by side: the first add's comparison (from the
// scan's own log line), the removal command's answer, and the removal of its
// keyword documents by the workers' sweep, with the sweep's ratio to the
// comparison (the goal: within 2x).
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

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

int64_t count(Db& db, std::string_view sql) {
  auto r = query_count_dynamic(db, sql, {});
  return r ? *r : -1;
}

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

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
  const fs::path folder = base / "docs";
  const fs::path data = base / "data";
  for (uint64_t i = 0; i < files; ++i) {
    const fs::path sub = folder / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(sub);
    std::ofstream(sub / ("note" + std::to_string(i) + ".txt"))
        << "budget note " << i << " kangaroo " << (i * 7919 % 100'003) << "\n";
  }

  auto services = assemble_core_services();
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
                        "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES(?1,?2,?3,?4,?5,0)",
                        {source_id, kWorkspaceId, std::string("docs"), folder.string(), kLocalUserId});
    if (!r || !enqueue_scan(lk.db(), source_id, new_keyed_text("msg.batch.rescan", "bench"))) return 1;
  }
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([core] { run_next_job(core); });
  threads.emplace_back([core] { run_keyword_writer(core); });
  wait_for_quiet(*core);

  // The first add's comparison, as the scan logged it.
  double compare_s = -1;
  const std::regex compared("比对 ([0-9]+) 毫秒");
  for (const auto& e : core->log.entries()) {
    std::smatch m;
    if (std::regex_search(e.msg, m, compared)) compare_s = std::stod(m[1]) / 1000.0;
  }
  int64_t documents = 0;
  {
    LibraryLock lk(*core);
    documents = count(lk.db(), "SELECT COUNT(*) FROM search_docs");
  }

  // The removal: its answer, then its documents gone, swept by the workers
  // between their jobs as in the program.
  const auto asked = Clock::now();
  auto r = dispatch_command(core, services->command, "index.remove_source", Json::object({{"id", Json(source_id)}}));
  const double answer_s = seconds_since(asked);
  if (!r) {
    std::fprintf(stderr, "remove failed: %s\n", r.error().msg.c_str());
    return 1;
  }
  int64_t left = -1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    LibraryLock lk(*core);
    left = count(lk.db(), "SELECT COUNT(*) FROM search_docs");
    if (left == 0) break;
  }
  const double swept_s = seconds_since(asked);
  core->stop.store(true);
  for (auto& t : threads) t.join();

  std::printf("files %llu\nkeyword_documents %lld\nfirst_add_compare_s %.3f\nremove_answer_s %.3f\n"
              "remove_documents_s %.3f\nremove_over_compare %.2f\n",
              static_cast<unsigned long long>(files), static_cast<long long>(documents), compare_s, answer_s, swept_s,
              compare_s > 0 ? swept_s / compare_s : -1.0);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
