// The passage choice of a cited answer on a large library: 10,000 generated
// bilingual documents in the keyword index with about 5 vectors each, the
// question's vector answered at once by the scripted engine peer, 200
// questions through `pick_answer_passages` in the mode "semantic" (no LLM
// call). Goal: p95 under 200 ms with the vector cache warm. Prints the first
// (cold) call, p50 and p95, and the p95 of the same questions keyword-only.
//
//   bench_answer [--docs N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qv-core/ai/search_run.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/listed_files.h"
#include "qv-search/indexing.h"
#include "tools/bench_common.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

// Shared by the stored vectors, the scripted question vector and the scenario's embed_dim. The
// vec_chunk insert writes 1024 as a literal, so the two must change together.
constexpr size_t kDim = 1024;
constexpr int kVectorsPerDoc = 5;
constexpr int kQuestions = 200;
constexpr uint32_t kPassages = 5;

void must(bool ok, const char* what) { bench::must(ok, "bench_answer", what); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The temporary stream is flushed and closed at the end of the statement, so the file is on disk
// for whatever reads it next.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

const char* const kWords[] = {"合同", "发票", "会议", "报告", "预算", "项目", "客户", "付款", "采购", "季度",
                              "总结", "违约金", "invoice", "contract", "meeting", "budget", "report",
                              "project", "client", "review", "payment", "quarterly", "schedule", "risk"};
constexpr size_t kWordCount = std::size(kWords);

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  // Separators alternate by position: words 0 and 1 are followed by a space and a "，", and so on,
  // which mixes both kinds of word break.
  for (int w = 0; w < words; ++w) out += std::string(kWords[rng() % kWordCount]) + (w % 2 ? "，" : " ");
  return out + "。";
}

// The engine "installed" in the data folder and played by the scripted peer,
// which answers every question with the same unit vector.
void install_scripted_engine(CoreState& core, const fs::path& program_dir) {
  // Builds the JSON array [1,0,0,...] with kDim entries; a single 1 among zeros gives it length
  // one without any scaling.
  std::string q = "[";
  for (size_t i = 0; i < kDim; ++i) q += (i ? "," : "") + std::string(i == 0 ? "1" : "0");
  q += "]";
  core.engine.get().program_dir = program_dir;
  const EnginePaths p = engine_paths(core.data_dir, program_dir);
  fs::create_directories(p.python_exe.parent_path());
  fs::create_directories(p.models_dir / "ocr");
  fs::create_directories(program_dir / "engine" / "qv_engine");
  write(program_dir / "engine" / "qv_engine" / "main.mjs", "");
  write(p.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx", "");
  write(p.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx", "");
  write(p.models_dir / "scenario.json", R"({"embed_dim":1024,"vector_for":{"":)" + q + "}}");
  // The peer script sits under the interpreter's path, so starting the engine's Python runs the
  // script instead. The parent folder made above has to exist first.
  fs::create_symlink(fs::path(QV_SOURCE_DIR) / "qv-core/tests/engine/engine_peer.mjs", p.python_exe);
  must(write_install_marker(p.root).has_value(), "install marker");
  // The stand-ins are the package and models the start check trusts.
  core.engine.get().trusted_package_list = qv::testing::list_of(program_dir / "engine", {"qv_engine/main.mjs"});
  // Both lists are made last, once the files they name have been written.
  core.engine.get().trusted_kit_manifest = qv::testing::list_of(p.root, qv::testing::files_under(p.root, "models/ocr"));
}

// Files, their keyword index entries and vector rows.
void fill_library(CoreState& core, int docs) {
  // The fixed seed repeats the same draws on each run. One generator feeds the vector rows first
  // and the keyword pages after, so reordering the two steps changes the library.
  std::mt19937 rng(11);
  {
    // The lock covers the SQL rows only; the enclosing block releases it before the keyword
    // indexing starts.
    LibraryLock lk(core);
    Db& db = lk.db();
    // One transaction for all rows: 10,000 files and 50,000 vectors by default would otherwise
    // each be a commit of their own.
    must(db_execute(db, "BEGIN").has_value(), "begin");
    must(db_execute(db, "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at)"
                        " VALUES('s','ws_personal','S','/s','ok','local_user',1)")
             .has_value(),
         "source");
    // The id fills three columns: "f7" gives the path /s/f7.txt and the name f7.txt.
    auto file = db_prepare(db,
                           "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,"
                           "updated_at) VALUES(?1,'ws_personal','s','/s/'||?1||'.txt',?1||'.txt','txt',1,1,"
                           "'semantic',1,1)");
    auto vec = db_prepare(db,
                          "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec)"
                          " VALUES('ws_personal',?1,?2,?3,?4,?5,1024,?6)");
    must(file.has_value() && vec.has_value(), "prepare");
    for (int d = 0; d < docs; ++d) {
      const std::string id = "f" + std::to_string(d);
      std::vector<DbValue> fp{id};
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before each bind. On the first round it does nothing.
      sqlite3_reset(file->handle());
      must(file->bind(DbParams(fp.data(), fp.size())).has_value() && file->step().has_value(), "file");
      for (int c = 0; c < kVectorsPerDoc; ++c) {
        // Values follow the order ?1 to ?6. Pages count from 1 and ord from 0, so the third vector
        // of a file has page 3 and ord 2.
        std::vector<DbValue> vp{id, int64_t{c + 1}, int64_t{c}, sentence(rng, 10), std::string(kVectorRowModel),
                                 bench::random_unit_vector_blob(rng, kDim)};
        sqlite3_reset(vec->handle());
        must(vec->bind(DbParams(vp.data(), vp.size())).has_value() && vec->step().has_value(), "vector");
      }
    }
    must(db_execute(db, "COMMIT").has_value(), "commit");
  }
  for (int d = 0; d < docs; ++d) {
    const std::string id = "f" + std::to_string(d);
    search::DocumentInput doc{"ws_personal", id, id + ".txt", {}};
    // The page numbers match those of the file's vector rows, but the text is drawn anew and
    // differs from theirs.
    for (uint32_t page = 1; page <= kVectorsPerDoc; ++page) doc.pages.push_back({sentence(rng, 30), page});
    must(search::index_document(*core.keyword_index, doc).has_value(), "index");
  }
  // The vector rows went in through plain SQL, so the generation is raised by hand, after they are
  // committed.
  core.engine.get().vector_generation.fetch_add(1);
}

struct Figures {
  double first = 0, p50 = 0, p95 = 0;
};

// Times the questions one after another in the given order. The list must not be empty, since the
// first time is read from it.
Figures run(CoreState& core, const CommandServices& svc, const std::vector<std::string>& questions,
            const std::string& mode) {
  std::vector<double> times;
  for (const auto& q : questions) {
    const auto t = Clock::now();
    auto hits = pick_answer_passages(core, svc, q, mode, kPassages);
    // The time is taken before the result is checked; a failed call ends the program, so no figure
    // includes one.
    times.push_back(ms_since(t));
    must(hits.has_value(), "pick_answer_passages");
  }
  Figures f;
  // Read before the sort, which would otherwise put the fastest call here.
  f.first = times.front();
  std::sort(times.begin(), times.end());
  f.p50 = times[times.size() / 2];
  // With 200 questions p50 is times[100] and p95 is times[190], the 191st smallest.
  f.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 10'000;
  // The bound makes sure a value follows the option: a trailing "--docs" is ignored, and the last
  // of several wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::atoi(argv[i + 1]);

  bench::ScratchLibrary lib("answer");
  // Must come before fill_library, which writes its documents through core.keyword_index.
  lib.open_keyword_index();
  lib.core->services = assemble_core_services();
  lib.core->ai_on = true;
  install_scripted_engine(*lib.core, lib.dir / "prog");
  auto t = Clock::now();
  fill_library(*lib.core, docs);
  std::printf("library: %d documents, %d vectors, made in %.0f ms\n", docs, docs * kVectorsPerDoc, ms_since(t));

  // A generator of its own keeps the questions the same whatever --docs is. They are pairs from
  // the word list the documents are made of, and a pair may repeat.
  std::mt19937 rng(5);
  std::vector<std::string> questions;
  for (int i = 0; i < kQuestions; ++i)
    questions.push_back(std::string(kWords[rng() % kWordCount]) + " " + kWords[rng() % kWordCount]);

  const CommandServices& svc = core_services(*lib.core).command;
  // Checked before any timing, so the figures are not taken with an engine that counts as not
  // installed.
  must(svc.engine_installed(*lib.core), "engine installed");
  // The semantic run goes first so that its first call meets the cold state; the keyword run
  // follows on the warmed-up core, and its first call is not printed.
  const Figures meaning = run(*lib.core, svc, questions, "semantic");
  const Figures keyword = run(*lib.core, svc, questions, "keyword");
  std::printf("semantic, first call (cold cache and engine start): %.1f ms\n", meaning.first);
  std::printf("semantic, %d questions: p50 %.1f ms, p95 %.1f ms (goal: p95 under 200 ms)\n", kQuestions, meaning.p50,
              meaning.p95);
  std::printf("keyword only, %d questions: p50 %.1f ms, p95 %.1f ms\n", kQuestions, keyword.p50, keyword.p95);
  // Done while the core and its folder still exist; lib's destructor removes both on return.
  reset_engine_process(*lib.core);
  return 0;
}
