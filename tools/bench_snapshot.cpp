// The UI snapshot build on a large library: 100,000 live files in 50 sources,
// 1,000 jobs, a few storage locations with copies, and the smart folders as a
// first indexing leaves them: the preset "added in the last 7 days" folder
// holding every file, never opened, and two folders by extension. The status broadcaster
// rebuilds it up to four times a second, so one build should stay well under
// 20 ms. The ":with_index" / ":without_index" pairs show what the three file
// indexes serving the recent files, the per-source counts and the look-up of a
// legacy document's newer sibling are worth.
//
//   bench_snapshot [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "qv-core/assembly/core_services.h"
#include "qv-core/jobs/task_list.h"
#include "qv-core/smart/smart_install.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/state/snapshot.h"
#include "qv-search/search_index.h"
#include "tools/bench_common.h"

namespace {

using namespace qv;

constexpr int kFiles = 100'000;
constexpr int kSources = 50;
constexpr int kJobs = 1'000;

// The indexes the snapshot's file queries lean on.
constexpr std::string_view kSnapshotIndexes =
    "CREATE INDEX IF NOT EXISTS idx_file_recent ON file(workspace_id, mtime DESC, id DESC) WHERE deleted_at IS NULL;"
    "CREATE INDEX IF NOT EXISTS idx_file_source_state ON file(workspace_id, source_id, state, retries)"
    " WHERE deleted_at IS NULL;"
    "CREATE INDEX IF NOT EXISTS idx_file_path_lower ON file(workspace_id, LOWER(path)) WHERE deleted_at IS NULL;";

constexpr std::string_view kDropSnapshotIndexes =
    "DROP INDEX IF EXISTS idx_file_recent; DROP INDEX IF EXISTS idx_file_source_state;"
    "DROP INDEX IF EXISTS idx_file_path_lower;";

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_snapshot: %s failed\n", what);
    std::abort();
  }
}

void exec(Db& db, std::string_view sql) { must(db_execute_batch(db, sql).has_value(), "statement"); }

struct Library : bench::ScratchLibrary {
  explicit Library(bool with_index) : ScratchLibrary("snapshot") {
    {
      LibraryLock lk(*core);
      Db& db = lk.db();
      // The library's own opening may already have made these indexes, so the case
      // without them drops them rather than only leaving them out.
      exec(db, with_index ? kSnapshotIndexes : kDropSnapshotIndexes);
      seed(db);
    }
    open_keyword_index();
  }

  static void seed(Db& db) {
    static const char* kStates[] = {"keyword", "semantic", "queued", "failed", "needs_ocr", "legacy", "cloud"};
    exec(db, "BEGIN IMMEDIATE");
    for (int s = 0; s < kSources; ++s) {
      std::string id = "src-" + std::to_string(s);
      must(db_execute(db,
                      "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at)"
                      " VALUES(?1,'ws_personal',?2,?3,?4,'local_user',?5)",
                      {id, "Folder " + std::to_string(s), "/data/" + id, s % 10 == 9 ? "offline" : "ok", s})
               .has_value(),
           "source");
    }
    auto st = db_prepare(db,
                         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,"
                         "updated_at,deleted_at) VALUES(?1,'ws_personal',?2,?3,?4,?5,?6,?7,?8,?9,1,1,?10)");
    must(st.has_value(), "prepare");
    for (int i = 0; i < kFiles + kFiles / 20; ++i) {
      // The last twentieth are deleted rows, as a library that lived a while has.
      const bool deleted = i >= kFiles;
      std::string src = "src-" + std::to_string(i % kSources);
      std::string name = "file-" + std::to_string(i) + (i % 7 == 5 ? ".doc" : ".pdf");
      const DbValue params[] = {"f-" + std::to_string(i),
                                src,
                                "/data/" + src + "/" + name,
                                name,
                                i % 7 == 5 ? "doc" : "pdf",
                                int64_t{1000} * (i % 5000),
                                int64_t{1'700'000'000'000} + (int64_t{i} * 7919) % 100'000'000,
                                kStates[i % 7],
                                i % 11 == 0 ? 1 : 0,
                                deleted ? DbValue(int64_t{5}) : DbValue(nullptr)};
      sqlite3_reset(st->handle());
      must(st->bind(params).has_value(), "bind");
      must(st->step().has_value(), "insert file");
    }
    for (int j = 0; j < kJobs; ++j) {
      static const char* kKinds[] = {"parse", "ocr", "embed", "scan", "copy"};
      static const char* kStatus[] = {"queued", "running", "done", "failed"};
      std::string batch = "b-" + std::to_string(j % 20);
      must(db_execute(db,
                      "INSERT INTO job(id,workspace_id,batch,kind,file_id,status,created_at,updated_at)"
                      " VALUES(?1,'ws_personal',?2,?3,?4,?5,?6,?6)",
                      {"j-" + std::to_string(j), batch, kKinds[j % 5], "f-" + std::to_string(j), kStatus[j % 4], j})
               .has_value(),
           "job");
    }
    for (int l = 0; l < 3; ++l) {
      std::string id = "loc-" + std::to_string(l);
      must(db_execute(db,
                      "INSERT INTO storage_location(id,workspace_id,kind,label,target,status,created_at)"
                      " VALUES(?1,'ws_personal','local',?1,?2,'ok',?3)",
                      {id, "/tmp/" + id, l})
               .has_value(),
           "location");
      for (int c = 0; c < 500; ++c) {
        must(db_execute(db,
                        "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status,progress)"
                        " VALUES(?1,'ws_personal',?2,?3,?4,0)",
                        {id + "-" + std::to_string(c), "f-" + std::to_string(c), id, c % 3 ? "saved" : "failed"})
                 .has_value(),
             "copy");
      }
    }
    // Folder, name, rule, and which files (by i % 7) are its members: all of them (-1).
    struct Folder {
      const char* id;
      const char* name;
      const char* rule;
      int of_seven;
    };
    static constexpr Folder kFolders[] = {
        {"sf-preset", "最近 7 天新增",
         R"({"exclude":[],"exts":[],"onlyName":false,"sources":[],"syn":true,"time":{"kind":"added_days","n":7},"words":[]})",
         -1},
        {"sf-doc", "Word", R"({"exclude":[],"exts":["doc"],"onlyName":false,"sources":[],"syn":true,"time":null,"words":[]})",
         5},
        {"sf-pdf", "PDF", R"({"exclude":[],"exts":["pdf"],"onlyName":false,"sources":[],"syn":true,"time":null,"words":[]})",
         0}};
    for (size_t f = 0; f < std::size(kFolders); ++f) {
      must(db_execute(db,
                      "INSERT INTO smart_folder(id,workspace_id,name,color,rule,sort,last_opened_at,created_by,"
                      "created_at,updated_at) VALUES(?1,'ws_personal',?2,'green',?3,?4,0,'local_user',1,1)",
                      {kFolders[f].id, kFolders[f].name, kFolders[f].rule, static_cast<int64_t>(f)})
               .has_value(),
           "folder");
      const bool every = kFolders[f].of_seven < 0;
      must(db_execute(db,
                      "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
                      "SELECT 'ws_personal',?1,id,'{}',1700000000000+rowid FROM file "
                      "WHERE ?2 OR (CAST(substr(id,3) AS INTEGER) % 7 = ?3)",
                      {kFolders[f].id, int64_t{every}, static_cast<int64_t>(kFolders[f].of_seven)})
               .has_value(),
           "members");
    }
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
  }
};

// The real task list over the 1,000 jobs and the real smart-folder list.
SnapshotServices real_parts() {
  SnapshotServices parts = default_snapshot_services();
  parts.build_task_list = build_task_list;
  CoreServices smart = default_core_services();
  install_smart(smart);
  parts.list_smart_folders = smart.snapshot.list_smart_folders;
  return parts;
}

// The first snapshot on the connection of a library just made.
void BM_FirstSnapshotOfALibrary(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>(true);
    CommandServices services = default_command_services();
    SnapshotServices parts = real_parts();
    state.ResumeTiming();
    auto s = build_gui_snapshot(*lib->core, services, parts);
    must(s.has_value(), "build");
    must(s->smart.size() == 3, "smart folders");
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
}

void BM_SnapshotBuild(benchmark::State& state, bool with_index) {
  Library lib(with_index);
  CommandServices services = default_command_services();
  SnapshotServices parts = real_parts();
  for (auto _ : state) {
    auto s = build_gui_snapshot(*lib.core, services, parts);
    must(s.has_value(), "build");
    must(s->file_summary.total == kFiles, "file count");
    must(s->smart.size() == 3, "smart folders");
    benchmark::DoNotOptimize(s);
  }
}

void BM_SnapshotBuildAndJson(benchmark::State& state) {
  Library lib(true);
  CommandServices services = default_command_services();
  SnapshotServices parts = real_parts();
  for (auto _ : state) {
    auto s = build_gui_snapshot(*lib.core, services, parts);
    must(s.has_value(), "build");
    std::string text = json_write(gui_snapshot_json(*s));
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK_CAPTURE(BM_SnapshotBuild, with_index, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotBuild, without_index, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotBuildAndJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSnapshotOfALibrary)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
