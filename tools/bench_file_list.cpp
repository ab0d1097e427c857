// The first page of "files.list" over a library of 1,000,000 files in 10
// sources, plus a small eleventh source holding the oldest 1,000 files (so its
// newest files sit at the far end of the list): no filter, one source, state
// filters, and name searches: rare names, a name no file has, a wildcard,
// pieces of two and three characters, and Chinese words of one and two
// characters, which about one name in a hundred holds (a short piece is
// looked up by the index terms it begins, unless those are in too many names). The totals are to come within 100 ms, and a name
// search within 50 ms at the 95th percentile.
//
//   bench_file_list [FILES] [--plans] [--keep] [--library FILE] [--pragmas "PRAGMA ...;"]...
// Each set of connection settings is measured on a connection of its own,
// opened as the program opens the library: first SQLite's own page cache and
// no memory map (what the connection had before it was given settings of its
// own), then the connection exactly as the program opens it, then each
// --pragmas text applied on top of that, so the figures compare in one run.
// "first" is the first request on a freshly opened connection (the list after
// the program starts; "first cpu" its processor time); "changed" the best of
// five requests each after a one-row change, which makes the totals count
// afresh (the page asks every 3 s while a scan writes); "elsewhere" the same
// with the change committed on a second connection, as the keyword index
// writes while files are indexed (SQLite then drops the whole page cache of
// the list's connection); "again" the best of five repeats on an unchanged
// library; "p95" the 95th percentile of twenty requests each after a one-row
// change (a name search is to answer within 50 ms there); "file p95" the same
// with the change made to a file row instead (one file's state flips between
// "keyword" and "failed" through the program's connection, as a worker's
// step does), which a name search judges again by itself; "writer p95" the
// same with 64 files' states changed in each of twenty commits of a third
// connection that reports the rows it changed, as the keyword writer does
// while files are indexed. Run at 250000, 500000, 750000 and 1000000 files to
// see that no size between is slow.
// --plans prints the query plan of every list statement of each request;
// --keep leaves the seeded library in place (its path is printed); --library
// measures such a kept library again instead of seeding a new one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "qv-base/id.h"
#include "qv-base/json_read.h"
#include "qv-core/core/core.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/sources/file_list.h"
#include "qv-core/sources/name_search_members.h"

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
  std::filesystem::path kept;
  // SQLite's own defaults: a 2,000 KiB page cache and no memory map.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"SQLite's defaults", "PRAGMA cache_size=-2000; PRAGMA mmap_size=0;"}, {"as the program opens it", ""}};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep") keep = true;
    else if (std::string_view(argv[i]) == "--plans") plans = true;
    else if (std::string_view(argv[i]) == "--library" && i + 1 < argc) kept = argv[++i];
    else if (std::string_view(argv[i]) == "--pragmas" && i + 1 < argc) settings.emplace_back("with", argv[++i]);
    else files = std::atoll(argv[i]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-list-XXXXXX").string();
  const std::filesystem::path dir = kept.empty() ? std::filesystem::path(mkdtemp(tmpl.data())) : kept.parent_path();
  auto core = std::make_shared<CoreState>();
  std::vector<std::string> source_ids;
  core->data_dir = dir;
  if (!kept.empty()) {
    keep = true;
    LibraryLock lk(*core);
    auto db = open_library_db(kept);
    must(db.has_value(), "open");
    auto ids = db_query_list(*db, "SELECT id FROM source ORDER BY rowid", {}, [](DbRow& r) { return r.text(0); });
    must(ids.has_value() && ids->size() == 11, "sources");
    source_ids = std::move(*ids);
  } else {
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
                      {new_id(), kWorkspaceId, source_ids[i < 1000 ? 10 : i % 10], "/lib/" + n + ".pdf", (i % 97 == 0 ? "季度报告 " : "Report ") + n, i,
                       kStates[i % 6]})
               .has_value(),
           "file");
    }
    must(db_execute_batch(d, "COMMIT").has_value(), "commit");
  }
  {
    // The seeding connection goes, so every setting starts on a cold connection.
    LibraryLock lk(*core);
    lk.db() = Db();
  }
  const std::string cases[] = {"{}",
                               R"({"sourceId":")" + source_ids[3] + R"("})",
                               R"({"sourceId":")" + source_ids[10] + R"("})",
                               R"({"stateFilter":"failed"})",
                               R"({"stateFilter":"content"})",
                               R"({"stateFilter":"attention"})",
                               R"({"q":"report f99999"})",
                               R"({"q":"report"})",
                               R"({"q":"f123456"})",
                               R"({"q":"REPORT F5%9"})",
                               R"({"q":"nothing by this name"})",
                               R"({"q":"f12"})",
                               R"({"q":"f1"})",
                               R"({"q":"报告"})",
                               R"({"q":"季"})"};
  for (const auto& [title, pragmas] : settings) {
    {
      LibraryLock lk(*core);
      auto db = open_library_db(dir / "library.db");
      must(db.has_value(), "reopen");
      lk.db() = std::move(*db);
      must(pragmas.empty() || db_execute_batch(lk.db(), pragmas).has_value(), "settings");
    }
    std::printf("\n%s%s%s\n", title.c_str(), pragmas.empty() ? "" : ": ", pragmas.c_str());
    auto other = open_library_db(dir / "library.db");
    must(other.has_value(), "second connection");
    auto writer = open_library_db(dir / "library.db");
    must(writer.has_value(), "writer connection");
    watch_file_changes(writer->handle());
    std::printf("%-60s %10s %10s %10s %10s %10s %10s %10s %10s\n", "arguments", "first", "first cpu", "changed",
                "elsewhere", "again", "p95", "file p95", "writer p95");
    for (const std::string& args : cases) {
      const Json parsed = *json_value_from_str(args);
      const double c0 = thread_cpu_ms();
      auto t0 = Clock::now();
      must(list_files(*core, parsed).has_value(), "list");
      const double first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double first_cpu = thread_cpu_ms() - c0;
      double changed = 1e9, elsewhere = 1e9, again = 1e9;
      for (int i = 0; i < 5; ++i) {
        {
          LibraryLock lk(*core);
          must(db_execute(lk.db(), "UPDATE source SET created_at=created_at+1 WHERE id=?1", {source_ids[0]}).has_value(), "change");
        }
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        changed = std::min(changed, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      for (int i = 0; i < 5; ++i) {
        must(db_execute(*other, "UPDATE source SET created_at=created_at+1 WHERE id=?1", {source_ids[0]}).has_value(), "change");
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        elsewhere = std::min(elsewhere, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      for (int i = 0; i < 5; ++i) {
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        again = std::min(again, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::vector<double> after_change;
      for (int i = 0; i < 20; ++i) {
        {
          LibraryLock lk(*core);
          must(db_execute(lk.db(), "UPDATE source SET created_at=created_at+1 WHERE id=?1", {source_ids[0]}).has_value(), "change");
        }
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        after_change.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(after_change.begin(), after_change.end());
      const double p95 = after_change[after_change.size() * 95 / 100 - 1];
      std::vector<double> after_file_change;
      for (int i = 0; i < 20; ++i) {
        {
          LibraryLock lk(*core);
          must(db_execute(lk.db(),
                          "UPDATE file SET state=CASE state WHEN 'failed' THEN 'keyword' ELSE 'failed' END "
                          "WHERE rowid=(SELECT max(rowid) FROM file)",
                          {})
                   .has_value(),
               "file change");
        }
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        after_file_change.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(after_file_change.begin(), after_file_change.end());
      const double file_p95 = after_file_change[after_file_change.size() * 95 / 100 - 1];
      std::vector<double> after_writer;
      for (int64_t i = 0; i < 20; ++i) {
        must(db_execute(*writer,
                        "UPDATE file SET state=CASE state WHEN 'keyword' THEN 'semantic' ELSE 'keyword' END "
                        "WHERE rowid>(SELECT max(rowid) FROM file)-64*(?1+1) AND rowid<=(SELECT max(rowid) FROM file)-64*?1",
                        {i})
                 .has_value(),
             "writer change");
        report_file_changes(writer->handle());
        t0 = Clock::now();
        must(list_files(*core, parsed).has_value(), "list");
        after_writer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(after_writer.begin(), after_writer.end());
      const double writer_p95 = after_writer[after_writer.size() * 95 / 100 - 1];
      std::printf("%-60s %7.1f ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms %7.1f ms\n", args.c_str(), first,
                  first_cpu, changed, elsewhere, again, p95, file_p95, writer_p95);
      if (plans && &pragmas == &settings.front().second) {
        std::vector<std::string> statements;
        {
          LibraryLock lk(*core);
          sqlite3_trace_v2(lk.db().handle(), SQLITE_TRACE_STMT, collect_statement, &statements);
        }
        must(list_files(*core, parsed).has_value(), "list");
        LibraryLock lk(*core);
        sqlite3_trace_v2(lk.db().handle(), 0, nullptr, nullptr);
        std::printf("%s\n", args.c_str());
        print_plans(lk.db(), statements);
      }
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
