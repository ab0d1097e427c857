// The first page of "files.list" over a library of 1,000,000 files in 10
// sources, plus a small eleventh source holding the oldest 1,000 files (so its
// newest files sit at the far end of the list): no filter, one source, state
// filters, and a name search (which reads every name). All but the name search
// are to answer within 100 ms.
//
//   bench_file_list [FILES] [--plans] [--keep]
// "first" is a request on an unchanged library's first look with these
// arguments ("first cpu" its processor time); "again" the best of five repeats
// (the page asks again every 3 s).
// --plans prints the query plan of every list statement of each request;
// --keep leaves the seeded library in place (its path is printed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>

#include <sqlite3.h>
#include <vector>

#include "qv-base/id.h"
#include "qv-base/json_read.h"
#include "qv-core/core/core.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/sources/file_list.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_file_list: %s failed\n", what);
    std::abort();
  }
}

// Processor time of this thread: on a busy machine it shows what the request
// itself costs, without the waits for a processor.
double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The statements list_files prepares, as their text.
int collect_statement(unsigned, void* ctx, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
  return 0;
}

void print_plans(Db& db, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) {
    if (!sql.starts_with("SELECT") || sql.find("file f") == std::string::npos) continue;
    std::printf("  %s\n", sql.c_str());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(st) == SQLITE_ROW)
      std::printf("    %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 1'000'000;
  bool keep = false, plans = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep") keep = true;
    else if (std::string_view(argv[i]) == "--plans") plans = true;
    else files = std::atoll(argv[i]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-list-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  auto core = std::make_shared<CoreState>();
  std::vector<std::string> source_ids;
  core->data_dir = dir;
  {
    LibraryLock lk(*core);
    auto db = open_library_db(dir / "library.db");
    must(db.has_value(), "open");
    lk.db() = std::move(*db);
    must(migrate_library(lk.db()).has_value(), "migrate");
    Db& d = lk.db();
    must(db_execute_batch(d, "BEGIN").has_value(), "begin");
    // Ids are as long as the program's own (UUIDv7 text), so the indexes are as
    // large as a real library's.
    for (int s = 0; s <= 10; ++s) {
      source_ids.push_back(new_id());
      must(db_execute(d, "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES(?1,?2,?1,?3,'ok','local_user',1)",
                      {source_ids.back(), kWorkspaceId, "/lib/s" + std::to_string(s)})
               .has_value(),
           "source");
    }
    static const char* kStates[] = {"keyword", "keyword", "semantic", "failed", "needs_ocr", "queued"};
    for (int64_t i = 0; i < files; ++i) {
      const std::string n = "f" + std::to_string(i);
      must(db_execute(d,
                      "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                      "VALUES(?1,?2,?3,?4,?5,'pdf',1000,?6,?7,1,1)",
                      {new_id(), kWorkspaceId, source_ids[i < 1000 ? 10 : i % 10], "/lib/" + n + ".pdf", "Report " + n, i,
                       kStates[i % 6]})
               .has_value(),
           "file");
    }
    must(db_execute_batch(d, "COMMIT").has_value(), "commit");
  }
  const std::string cases[] = {"{}",
                               R"({"sourceId":")" + source_ids[3] + R"("})",
                               R"({"sourceId":")" + source_ids[10] + R"("})",
                               R"({"stateFilter":"failed"})",
                               R"({"stateFilter":"content"})",
                               R"({"stateFilter":"attention"})",
                               R"({"q":"report f99999"})"};
  std::printf("%-60s %10s %10s %10s\n", "arguments", "first", "first cpu", "again");
  for (const std::string& args : cases) {
    double first = 0, first_cpu = 0, best = 1e9;
    for (int i = 0; i < 6; ++i) {
      const double c0 = thread_cpu_ms();
      auto t0 = Clock::now();
      auto r = list_files(*core, *json_value_from_str(args));
      must(r.has_value(), "list");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (i == 0) {
        first = ms;
        first_cpu = thread_cpu_ms() - c0;
      } else {
        best = std::min(best, ms);
      }
    }
    std::printf("%-60s %7.1f ms %7.1f ms %7.1f ms\n", args.c_str(), first, first_cpu, best);
    if (plans) {
      std::vector<std::string> statements;
      {
        LibraryLock lk(*core);
        sqlite3_trace_v2(lk.db().handle(), SQLITE_TRACE_STMT, collect_statement, &statements);
      }
      must(list_files(*core, *json_value_from_str(args)).has_value(), "list");
      LibraryLock lk(*core);
      sqlite3_trace_v2(lk.db().handle(), 0, nullptr, nullptr);
      std::printf("%s\n", args.c_str());
      print_plans(lk.db(), statements);
    }
  }
  core.reset();
  if (keep) {
    std::printf("library kept: %s\n", (dir / "library.db").c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
