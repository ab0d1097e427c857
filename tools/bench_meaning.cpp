// Quality and cost of search by meaning and "Sort for me" on a real library.
//
//   bench_meaning --data DIR --questions FILE [--corpus DIR] [--recoll CONFDIR]
//                 [--program-dir DIR] [--repeat N] [--wait] [--cache-only]
//
// With --corpus the folder is added to the library in DIR (AI features on, the
// engine installed there beforehand, for example with the program's
// --install-engine) and the tool waits until every parse, OCR and embed job has
// ended. Then, in one run:
// - each question of FILE (lines "lang<TAB>question<TAB>name[|name...]": the
//   names of the files that answer it) is asked by keyword, by meaning and, with
//   --recoll, through Recoll's any-word query (recollq -o) over the same files;
//   the share of questions with a right file among the first five distinct
//   files is printed side by side;
// - the passages of a cited answer (`pick_answer_passages`) are timed;
// - "Sort for me" runs at each level: the share of files grouped, the share in
//   clusters of two or more before naming, and how pure the groups are by two
//   labels derived from each file (its folder with the manual section, and the
//   first three letters of its name);
// - the library's size on disk, the vector cache's memory, the time from
//   "engine.warm" (as the page sends it at start) until the cache is built,
//   the first search by meaning after it and the p50/p95 of later ones.
// --wait waits for the library's pending jobs without adding a folder;
// --cache-only stops after the start and cache figures;
// --program-dir names the folder the engine package is looked for beside.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/command_target.h"
#include "qv-base/json.h"
#include "qv-core/ai/search_run.h"
#include "qv-core/core/core.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/db.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/smart/suggest.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_meaning: %s\n", what.c_str());
  std::exit(1);
}

struct Question {
  std::string lang, text;
  std::set<std::string> answers;  // file names
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<Question> read_questions(const fs::path& p) {
  std::ifstream in(p);
  if (!in) fail("cannot read " + p.string());
  std::vector<Question> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, '\t');
    if (f.size() != 3) fail("bad question line: " + line);
    Question q{f[0], f[1], {}};
    for (auto& n : split(f[2], '|')) q.answers.insert(n);
    out.push_back(std::move(q));
  }
  return out;
}

int64_t count(CoreState& core, const char* sql) {
  LibraryLock lk(core);
  auto n = query_count_dynamic(lk.db(), sql, {});
  return n ? *n : -1;
}

std::string file_name(CoreState& core, const std::string& id) {
  LibraryLock lk(core);
  auto n = db_query_row(lk.db(), "SELECT name FROM file WHERE id=?1", {id}, [](DbRow& r) { return r.text(0); });
  return n && *n ? **n : std::string();
}

std::string file_path(CoreState& core, const std::string& id) {
  LibraryLock lk(core);
  auto n = db_query_row(lk.db(), "SELECT path FROM file WHERE id=?1", {id}, [](DbRow& r) { return r.text(0); });
  return n && *n ? **n : std::string();
}

bool right_in_first_five(const std::vector<std::string>& names, const Question& q) {
  std::vector<std::string> seen;
  for (const auto& n : names) {
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(n);
    if (seen.size() > 5) break;
    if (q.answers.count(n)) return true;
  }
  return false;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Recoll's any-word query: the base names of its first hits, best first.
std::vector<std::string> recoll_names(const std::string& conf, const std::string& q) {
  const std::string cmd = "recollq -c " + shell_quote(conf) + " -o -b -n 10 " + shell_quote(q) + " 2>/dev/null";
  std::vector<std::string> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("file://", 0) != 0) continue;
    out.push_back(fs::path(line.substr(7)).filename().string());
  }
  pclose(f);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

// The labels "Sort for me" is judged by: the folder with the manual section
// (md-en/8, txt-zh/1, pdf, docx, xlsx) and the name's first three letters.
std::string folder_label(const std::string& path) {
  const fs::path p(path);
  std::string folder = p.parent_path().filename().string();
  if (folder == "md-en" || folder == "txt-zh") {
    std::string stem = p.stem().string();  // name.8 from name.8.md
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) folder += "/" + stem.substr(dot + 1, 1);
  }
  return folder;
}

std::string prefix_label(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string out;
  for (char c : name) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.size() == 3) break;
  }
  return out;
}

// Members whose label is their group's most common one, over all members.
double purity(const std::vector<std::vector<std::string>>& groups,
              const std::unordered_map<std::string, std::string>& label) {
  size_t members = 0, majority = 0;
  for (const auto& g : groups) {
    std::map<std::string, size_t> n;
    for (const auto& id : g) ++n[label.at(id)];
    size_t top = 0;
    for (const auto& [_, c] : n) top = std::max(top, c);
    majority += top;
    members += g.size();
  }
  return members ? 100.0 * majority / members : 0;
}

// The per-file vectors "Sort for me" clusters: the unit sum of a file's rows.
std::vector<std::pair<std::string, std::vector<float>>> file_vectors(CoreState& core) {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  LibraryLock lk(core);
  auto st = db_prepare(lk.db(),
                       "SELECT v.file_id, v.vec FROM vec_chunk v JOIN file f ON f.id=v.file_id "
                       "WHERE v.workspace_id='ws_personal' AND f.deleted_at IS NULL AND v.model IN (?1,?2) "
                       "ORDER BY f.created_at, f.id, v.id");
  if (!st) fail("vector statement");
  const DbValue params[] = {kVectorRowModelBare, kVectorRowModel};
  if (!st->bind(params)) fail("vector bind");
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    DbRow row(*st);
    std::string id = row.text(0);
    const DbBlob blob = row.blob(1);
    std::vector<float> v(blob.size() / 4);
    std::memcpy(v.data(), blob.data(), v.size() * 4);
    if (out.empty() || out.back().first != id) {
      out.emplace_back(std::move(id), std::move(v));
    } else {
      auto& s = out.back().second;
      for (size_t i = 0; i < std::min(s.size(), v.size()); ++i) s[i] += v[i];
    }
  }
  return out;
}

void run_sort_for_me(app::CommandTarget& target, CoreState& core) {
  const auto vectors = file_vectors(core);
  std::unordered_map<std::string, std::string> by_folder, by_prefix;
  std::vector<std::vector<float>> only;
  for (const auto& [id, v] : vectors) {
    const std::string path = file_path(core, id);
    by_folder[id] = folder_label(path);
    by_prefix[id] = prefix_label(path);
    only.push_back(v);
  }
  std::printf("\n\"Sort for me\" over %zu files with vectors\n", vectors.size());
  std::printf("%-7s %9s %9s %9s %12s %12s %9s\n", "level", "grouped", "groups", "clustered", "pure:folder",
              "pure:prefix", "ms");
  for (const char* level : {"coarse", "medium", "fine"}) {
    const auto t = Clock::now();
    auto answer = target.call("smart.suggest", Json::object({{"level", Json(level)}}));
    const double ms = ms_since(t);
    if (!answer) fail(std::string("smart.suggest: ") + json_write(answer.error().to_json()));
    std::vector<std::vector<std::string>> groups;
    size_t grouped = 0;
    if (const Json* gs = answer->find("groups"); gs && gs->is_array()) {
      for (const Json& g : *gs->as_array()) {
        std::vector<std::string> ids;
        if (const Json* fs = g.find("files"); fs && fs->is_array())
          for (const Json& f : *fs->as_array()) ids.push_back(f.as_string() ? *f.as_string() : std::string());
        grouped += ids.size();
        groups.push_back(std::move(ids));
      }
    }
    // The clusters before naming: how much of the grouping the vectors alone give.
    const float threshold = suggest_level(Json::object({{"level", Json(level)}})).threshold;
    const auto clusters = cluster_vectors(only, threshold, kSuggestSampleCap);
    size_t clustered = 0;
    for (const auto& c : clusters)
      if (c.size() >= 2) clustered += c.size();
    const double total = static_cast<double>(std::max<size_t>(1, vectors.size()));
    std::printf("%-7s %8.1f%% %9zu %8.1f%% %11.1f%% %11.1f%% %9.0f\n", level, 100.0 * grouped / total, groups.size(),
                100.0 * clustered / total, purity(groups, by_folder), purity(groups, by_prefix), ms);
    // The same purity over the unnamed clusters of two or more files.
    std::vector<std::vector<std::string>> multi;
    for (const auto& c : clusters) {
      if (c.size() < 2) continue;
      std::vector<std::string> ids;
      for (size_t p : c) ids.push_back(vectors[p].first);
      multi.push_back(std::move(ids));
    }
    std::printf("        clusters of 2+: %zu, purity by folder %.1f%%, by prefix %.1f%%\n", multi.size(),
                purity(multi, by_folder), purity(multi, by_prefix));
  }
}

uint64_t size_on_disk(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data, questions_file, corpus, program_dir;
  std::string recoll;
  int repeat = 3;
  bool wait = false, cache_only = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--wait" || a == "--cache-only") {
      (a == "--wait" ? wait : cache_only) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) fail("option " + a + " needs a value");
    if (a == "--data") data = argv[i + 1];
    else if (a == "--questions") questions_file = argv[i + 1];
    else if (a == "--corpus") corpus = argv[i + 1];
    else if (a == "--recoll") recoll = argv[i + 1];
    else if (a == "--program-dir") program_dir = argv[i + 1];
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else fail("unknown option " + a);
  }
  if (data.empty() || questions_file.empty()) fail("usage: bench_meaning --data DIR --questions FILE [...]");
  const auto questions = read_questions(questions_file);
  if (!acquire_single_instance(data, false)) fail("the program is running on " + data.string());
  auto target = app::open_command_target(data);
  if (!target) fail("open: " + json_write(target.error().to_json()));
  auto core_ptr = (*target)->core();
  CoreState& core = *core_ptr;
  if (!program_dir.empty()) core.engine.get().program_dir = program_dir;
  const CommandServices& svc = core_services(core).command;
  if (!svc.engine_installed(core)) fail("the AI engine is not installed in " + data.string());
  if (auto on = (*target)->call("ai.set_enabled", Json::object({{"on", Json(true)}})); !on) fail("ai.set_enabled");
  (*target)->start_background();

  if (!corpus.empty() || wait) {
    const auto t = Clock::now();
    if (!corpus.empty()) {
      auto added = (*target)->call("fs.add_folder", Json::object({{"path", Json(fs::absolute(corpus).string())}}));
      if (!added) fail("fs.add_folder: " + json_write(added.error().to_json()));
    }
    int64_t last = -1;
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const int64_t pending = count(core, "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')");
      if (pending != last) {
        std::fprintf(stderr, "  %.0f s: %lld jobs pending, %lld vector rows\n", ms_since(t) / 1000,
                     static_cast<long long>(pending), static_cast<long long>(count(core, "SELECT COUNT(*) FROM vec_chunk")));
        last = pending;
      }
      quiet = pending == 0 ? quiet + 1 : 0;
    }
    std::printf("indexing with AI on: %.0f s\n", ms_since(t) / 1000);
  }

  const int64_t files = count(core, "SELECT COUNT(*) FROM file WHERE deleted_at IS NULL");
  const int64_t rows = count(core, "SELECT COUNT(*) FROM vec_chunk");
  std::printf("model %s: %lld files, %lld vector rows\n", std::string(kVectorRowModel).c_str(),
              static_cast<long long>(files), static_cast<long long>(rows));
  std::printf("library: library.db %.1f MB, WAL %.1f MB\n", size_on_disk(data / "library.db") / 1e6,
              size_on_disk(data / "library.db-wal") / 1e6);

  // The start as the page makes it: "engine.warm" starts the engine and builds
  // the vector cache on its thread; then the first search by meaning.
  auto t = Clock::now();
  if (auto w = (*target)->call("engine.warm", Json::object()); !w) fail("engine.warm");
  double cache_ms = -1;
  for (int i = 0; i < 6000 && cache_ms < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VectorCache& c = core.engine.get().vectors;
    std::lock_guard lk(c.mu);
    if (!c.entries.empty()) cache_ms = ms_since(t);
  }
  std::printf("warm-up at start: vector cache ready %.0f ms after \"engine.warm\"\n", cache_ms);
  t = Clock::now();
  if (auto r = search_by_meaning(core, questions.front().text, kSearchMeaningFiles, 1); !r) fail("search_by_meaning");
  const double first_ms = ms_since(t);
  size_t cache_bytes = 0;
  {
    VectorCache& c = core.engine.get().vectors;
    std::lock_guard lk(c.mu);
    cache_bytes = c.matrix.capacity() + c.entries.capacity() * sizeof(VectorCache::Entry);
    for (const auto& id : c.file_ids) cache_bytes += sizeof(std::string) + id.capacity();
  }
  std::printf("first search by meaning after the warm-up: %.0f ms; vector cache %.1f MB\n", first_ms, cache_bytes / 1e6);
  // The cache's own build, without the engine: after a change of the rows.
  core.engine.get().vector_generation.fetch_add(1);
  t = Clock::now();
  if (!warm_vector_cache(core)) fail("warm_vector_cache");
  std::printf("vector cache built again after a change: %.0f ms\n", ms_since(t));
  if (cache_only) {
    (*target)->shutdown();
    stop_instance_listener();
    return 0;
  }

  struct Score {
    int hit = 0, n = 0;
  };
  std::map<std::string, Score> keyword, meaning, recoll_score;
  std::vector<double> meaning_ms, answer_ms;
  for (const Question& q : questions) {
    auto kw = run_search(core, svc, q.text, "keyword");
    if (!kw) fail("run_search");
    std::vector<std::string> names;
    for (const auto& h : kw->hits) names.push_back(h.name);
    const bool k_ok = right_in_first_five(names, q);
    std::vector<std::string> mnames;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = Clock::now();
      auto m = search_by_meaning(core, q.text, kSearchMeaningFiles, 1);
      meaning_ms.push_back(ms_since(t0));
      if (!m) fail("search_by_meaning");
      if (r == 0)
        for (const auto& h : *m) mnames.push_back(file_name(core, h.file_id));
    }
    const bool m_ok = right_in_first_five(mnames, q);
    const auto t1 = Clock::now();
    if (auto p = pick_answer_passages(core, svc, q.text, "semantic", 5); !p) fail("pick_answer_passages");
    answer_ms.push_back(ms_since(t1));
    bool r_ok = false;
    if (!recoll.empty()) r_ok = right_in_first_five(recoll_names(recoll, q.text), q);
    for (const std::string& lang : {q.lang, std::string("all")}) {
      keyword[lang].n++, meaning[lang].n++, recoll_score[lang].n++;
      keyword[lang].hit += k_ok, meaning[lang].hit += m_ok, recoll_score[lang].hit += r_ok;
    }
    std::printf("  %s %s %s %s  %s\n", k_ok ? "K" : "-", m_ok ? "M" : "-", recoll.empty() ? " " : r_ok ? "R" : "-",
                q.lang.c_str(), q.text.c_str());
    if (!m_ok && !mnames.empty()) {
      std::printf("        meaning gave:");
      for (size_t i = 0; i < std::min<size_t>(5, mnames.size()); ++i) std::printf(" %s", mnames[i].c_str());
      std::printf("\n");
    }
  }
  std::printf("\nright file in the first five (share of questions)\n%-5s %9s %9s %9s\n", "lang", "keyword", "meaning",
              "recoll");
  for (const auto& [lang, k] : keyword) {
    auto pct = [](const Score& s) { return s.n ? 100.0 * s.hit / s.n : 0.0; };
    std::printf("%-5s %8.0f%% %8.0f%% ", lang.c_str(), pct(k), pct(meaning[lang]));
    if (recoll.empty()) std::printf("%9s\n", "-");
    else std::printf("%8.0f%%\n", pct(recoll_score[lang]));
  }
  std::printf("search by meaning, warm: p50 %.1f ms, p95 %.1f ms over %zu searches\n", percentile(meaning_ms, 0.5),
              percentile(meaning_ms, 0.95), meaning_ms.size());
  std::printf("answer passages (pick_answer_passages, 5): p50 %.0f ms, p95 %.0f ms\n", percentile(answer_ms, 0.5),
              percentile(answer_ms, 0.95));

  run_sort_for_me(**target, core);
  (*target)->shutdown();
  stop_instance_listener();
  return 0;
}
