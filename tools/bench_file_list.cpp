// The first page of "files.list" over a library of 1,000,000 files in 10
// sources: no filter, one source, a state filter, and a name search (which
// reads every name). The first three are to answer within 100 ms.
//
//   bench_file_list [FILES] [--keep]
// With --keep the seeded library is left in place (its path is printed) so
// that its query plans can be looked at with the sqlite3 shell.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 1'000'000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep") keep = true;
    else files = std::atoll(argv[i]);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-list-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(tmpl.data());
  auto core = std::make_shared<CoreState>();
  core->data_dir = dir;
  {
    LibraryLock lk(*core);
    auto db = open_library_db(dir / "library.db");
    must(db.has_value(), "open");
    lk.db() = std::move(*db);
    must(migrate_library(lk.db()).has_value(), "migrate");
    Db& d = lk.db();
    must(db_execute_batch(d, "BEGIN").has_value(), "begin");
    for (int s = 0; s < 10; ++s)
      must(db_execute(d, "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) VALUES(?1,?2,?1,?3,'ok','local_user',1)",
                      {"s" + std::to_string(s), kWorkspaceId, "/lib/s" + std::to_string(s)})
               .has_value(),
           "source");
    static const char* kStates[] = {"keyword", "keyword", "semantic", "failed", "needs_ocr", "queued"};
    for (int64_t i = 0; i < files; ++i) {
      const std::string id = "f" + std::to_string(i);
      must(db_execute(d,
                      "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                      "VALUES(?1,?2,?3,?4,?5,'pdf',1000,?6,?7,1,1)",
                      {id, kWorkspaceId, "s" + std::to_string(i % 10), "/lib/" + id + ".pdf", "Report " + id, i,
                       kStates[i % 6]})
               .has_value(),
           "file");
    }
    must(db_execute_batch(d, "COMMIT").has_value(), "commit");
  }
  for (const char* args : {"{}", R"({"sourceId":"s3"})", R"({"stateFilter":"failed"})", R"({"stateFilter":"attention"})",
                           R"({"q":"report f99999"})"}) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      auto r = list_files(*core, *json_value_from_str(args));
      must(r.has_value(), "list");
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%-28s %8.1f ms\n", args, best);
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
