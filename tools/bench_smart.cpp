// Smart folders on generated libraries, timed:
//  - the first fill and the start-up recompute (members already current, after
//    one file was edited, after 1% of the files were, and beside it every
//    folder worked out over every file) of 12 folders of mixed rules over a
//    library of bilingual files;
//  - the folder-list statement every UI snapshot runs, with 50 folders of
//    10,000 members each;
//  - "Sort for me" on files of 8 chunks × 1,024 dimensions, and the clustering
//    alone on the same vectors.
// Run it under `taskset -c 0` for the one-core figures.
//
//   bench_smart [--files N] [--suggest-files N] [--skip-suggest]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/records/smart_rules.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"
#include "qv-core/smart/suggest.h"
#include "qv-search/indexing.h"
#include "qv-search/search_index.h"
#include "tools/bench_common.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_smart: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Library : bench::ScratchLibrary {
  Library() : ScratchLibrary("smart") {
    {
      LibraryLock lk(*core);
      must(db_execute_batch(lk.db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
                                     "VALUES('s1','ws_personal','a','/a','ok','local_user',1),"
                                     "('s2','ws_personal','b','/b','ok','local_user',1)")
               .has_value(),
           "sources");
    }
    open_keyword_index();
  }
  // The connection is used only while the returned lock lives.
  LibraryLock lock() { return LibraryLock(*core); }
};

const char* kWords[] = {"合同", "发票", "会议", "报告", "预算", "项目", "客户", "invoice", "contract", "meeting",
                        "budget",  "report", "project", "client", "季度", "总结", "plan", "review", "付款", "采购"};
const char* kExts[] = {"pdf", "docx", "txt", "xlsx", "md"};

void fill_files(Library& lib, int n) {
  std::mt19937 rng(1);
  {
    LibraryLock lk = lib.lock();
    Db& db = lk.db();
    must(db_execute(db, "BEGIN").has_value(), "begin");
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < n; ++i) {
      const std::string id = "f" + std::to_string(i);
      const char* ext = kExts[i % 5];
      const int64_t mtime = now - static_cast<int64_t>(rng() % 400) * 86'400'000;
      must(db_execute(db,
                      "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
                      "VALUES(?1,'ws_personal',?2,'/a/'||?1,?1||'.'||?3,?3,10,?4,'keyword',?5,?5)",
                      {id, i % 2 ? "s1" : "s2", ext, mtime, mtime})
               .has_value(),
           "file");
    }
    must(db_execute(db, "COMMIT").has_value(), "commit");
  }
  for (int i = 0; i < n; ++i) {
    std::string text;
    for (int w = 0; w < 12; ++w) text += std::string(kWords[rng() % 20]) + " ";
    search::DocumentInput doc{"ws_personal", "f" + std::to_string(i), "f" + std::to_string(i), {{text, 1}}};
    must(search::index_document(*lib.core->keyword_index, doc).has_value(), "index");
  }
}

void bench_folders(int files) {
  Library lib;
  auto t = Clock::now();
  fill_files(lib, files);
  std::printf("library: %d files generated and indexed in %.0f ms\n", files, ms_since(t));
  const char* rules[] = {
      R"({"words":["合同"]})",
      R"({"words":["invoice","发票"],"exts":["pdf"]})",
      R"({"words":["meeting"],"syn":false})",
      R"({"exts":["docx","xlsx"]})",
      R"({"sources":["s1"],"time":{"kind":"modified_days","days":30}})",
      R"({"time":{"kind":"this_year"}})",
      R"({"words":["budget"],"exclude":["review"]})",
      R"({"words":["报告"],"onlyName":true})",
      R"({"time":{"kind":"added_days","days":7}})",
      R"({"words":["project","项目"],"sources":["s2"]})",
      // Single characters: one in many texts (inside 合同), one in none.
      R"({"words":["合"]})",
      R"({"words":["约"]})",
  };
  t = Clock::now();
  int k = 0;
  for (const char* r : rules) {
    auto v = json_value_from_str(r);
    auto rule = rule_from_json_value(*v);
    must(rule.has_value(), "rule");
    must(create_smart_folder(*lib.core, "folder " + std::to_string(k++), "blue", *rule).has_value(), "create");
  }
  std::printf("first fill of %d folders: %.0f ms\n", k, ms_since(t));
  // Files edited since the last start: a new time in the file row and a new
  // text in the keyword index, as a scan after the change writes them.
  std::mt19937 edit_rng(7);
  auto edit = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "f" + std::to_string((i * 7919) % files);
      must(db_execute(lib.lock().db(), "UPDATE file SET mtime=mtime+1 WHERE id=?1", {id}).has_value(), "change");
      std::string text;
      for (int w = 0; w < 12; ++w) text += std::string(kWords[edit_rng() % 20]) + " ";
      search::DocumentInput doc{"ws_personal", id, id, {{text, 1}}};
      must(search::index_document(*lib.core->keyword_index, doc).has_value(), "index");
    }
  };
  auto timed_start = [&](const char* what) {
    auto started = Clock::now();
    auto folders_now = recompute_smart_folders_on_start(*lib.core);
    must(folders_now.has_value(), "recompute");
    std::printf("start-up recompute of %lld folders %s: %.0f ms\n", static_cast<long long>(*folders_now), what,
                ms_since(started));
  };
  // The first start after the library was filled also forgets the records of
  // every file's arrival; the second is the plain "nothing changed" start.
  timed_start("(members current, first start after the fill)");
  timed_start("(members current)");
  edit(1);
  timed_start("after one change");
  edit(files / 100);
  timed_start("after 1% changed");
  // The peer: every folder worked out over every file, as when no folder's
  // basis can be used.
  must(db_execute(lib.lock().db(), "DELETE FROM smart_folder_basis").has_value(), "forget");
  timed_start("worked out over every file");
  // The share of it that is rule evaluation (keyword index and candidates).
  auto folders = load_smart_folders(*lib.core);
  must(folders.has_value(), "load");
  double words_ms = 0, candidates_ms = 0;
  for (const auto& f : *folders) {
    t = Clock::now();
    must(evaluate_smart_rule(*lib.core, f.rule, std::nullopt).has_value(), "evaluate");
    words_ms += ms_since(t);
    t = Clock::now();
    must(query_rule_candidates(*lib.core, f.rule, std::nullopt).has_value(), "candidates");
    candidates_ms += ms_since(t);
  }
  std::printf("  of which evaluation: %.0f ms (candidate statements alone: %.0f ms)\n", words_ms, candidates_ms);
}

void bench_folder_list() {
  Library lib;
  LibraryLock lk = lib.lock();
  Db& db = lk.db();
  must(db_execute(db, "BEGIN").has_value(), "begin");
  for (int f = 0; f < 50; ++f) {
    const std::string id = "sf" + std::to_string(f);
    must(db_execute(db,
                    "INSERT INTO smart_folder(id,workspace_id,name,color,rule,sort,last_opened_at,created_by,"
                    "created_at,updated_at) VALUES(?1,'ws_personal',?1,'blue','{}',?2,5000,'u',1,1)",
                    {id, f})
             .has_value(),
         "folder");
    for (int m = 0; m < 10'000; ++m) {
      must(db_execute(db,
                      "INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
                      "VALUES('ws_personal',?1,?2,'{}',?3)",
                      {id, "f" + std::to_string(m), m})
               .has_value(),
           "member");
    }
  }
  for (int i = 0; i < 10'000; ++i) {
    must(db_execute(db,
                    "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at,"
                    "deleted_at) VALUES(?1,'ws_personal','s1','/a/'||?1,?1,'txt',1,1,1,1,?2)",
                    {"f" + std::to_string(i), i % 100 == 0 ? DbValue(int64_t{5}) : DbValue()})
             .has_value(),
         "file");
  }
  must(db_execute(db, "COMMIT").has_value(), "commit");
  auto t = Clock::now();
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) must(list_smart_folders(db).has_value(), "list");
  std::printf("folder list, 50 folders x 10000 members: %.2f ms per statement\n", ms_since(t) / kRuns);
}

void bench_suggest(int files) {
  Library lib;
  constexpr int kChunks = 8, kDim = 1024, kTopics = 40;
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> topics(kTopics, std::vector<float>(kDim));
  for (auto& t : topics) {
    for (auto& x : t) x = noise(rng);
  }
  {
    LibraryLock lk = lib.lock();
    Db& db = lk.db();
    must(db_execute(db, "BEGIN").has_value(), "begin");
    std::vector<float> v(kDim);
    DbBlob blob(kDim * 4);
    for (int i = 0; i < files; ++i) {
      const std::string id = "f" + std::to_string(i);
      must(db_execute(db,
                      "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) "
                      "VALUES(?1,'ws_personal','s1','/a/'||?1,?1,'txt',1,1,?2,1)",
                      {id, i})
               .has_value(),
           "file");
      const auto& topic = topics[static_cast<size_t>(i % kTopics)];
      for (int c = 0; c < kChunks; ++c) {
        for (int d = 0; d < kDim; ++d) v[d] = topic[d] + 0.8f * noise(rng);
        std::memcpy(blob.data(), v.data(), blob.size());
        must(db_execute(db,
                        "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
                        "VALUES('ws_personal',?1,1,?2,'','bge-m3-int8',?3,?4)",
                        {id, c, kDim, blob})
                 .has_value(),
             "chunk");
      }
    }
    must(db_execute(db, "COMMIT").has_value(), "commit");
  }
  auto t = Clock::now();
  auto r = suggest_groups(*lib.core, Json::object());
  must(r.has_value(), "suggest");
  const double total = ms_since(t);
  std::printf("Sort for me, %d files x %d chunks x %d dims: %.0f ms (%zu groups)\n", files, kChunks, kDim, total,
              r->find("groups")->size());

  // The clustering alone on vectors of the same shape: the rest of the total is
  // reading the chunks and naming.
  std::vector<std::vector<float>> plain(static_cast<size_t>(files), std::vector<float>(kDim));
  for (int i = 0; i < files; ++i) {
    for (int d = 0; d < kDim; ++d) plain[i][d] = topics[i % kTopics][d] + 0.3f * noise(rng);
  }
  t = Clock::now();
  auto clusters = cluster_vectors(plain, 0.62f, kSuggestSampleCap);
  std::printf("  clustering alone (matrix and merging): %.0f ms, %zu clusters\n", ms_since(t), clusters.size());
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000, suggest_files = 10'000;
  bool skip_suggest = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--files") && i + 1 < argc) files = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--suggest-files") && i + 1 < argc) suggest_files = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--skip-suggest")) skip_suggest = true;
  }
  bench_folders(files);
  bench_folder_list();
  if (!skip_suggest) bench_suggest(suggest_files);
  return 0;
}
