// bench_first_search: the first keyword searches after a start of the real
// program, as a person meets them: the window is up, and the first thing asked
// is a search.
//
//   bench_first_search PROGRAM [--starts N] [--settle S] [--data DIR]
//
// PROGRAM is the built program (build/release/app/quarvel); it runs with its
// web shell on 127.0.0.1 and a data folder of its own (--data, emptied first;
// default a new temporary folder). A first run adds a folder of 200 short
// Chinese and English text files and waits until a search finds them. Then,
// N times (default 5): a start, its first snapshot answer, S seconds more
// (default 2: the start has settled), and five `search.query` calls of
// different segmented words in a row, each timed from the asking to the
// answer; the stop. Reported per start: the 1st and the 5th query and their
// ratio (goal: the 1st within 3x of the 5th), and the medians over the starts.
// Exit code 0, 1 on a failure, 2 on a usage error.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/bench_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_first_search: %s\n", what.c_str());
  std::exit(1);
}

// Words the segmenter has to cut out of a run of Chinese characters.
const char* const kWords[] = {"合同", "到期", "续签", "会议", "纪要", "报销", "发票", "房租", "押金", "绩效",
                              "考核", "预算", "采购", "供应商", "体检", "保单", "理赔", "项目", "进度", "总结"};
// The queries of one start: each a different run of words, so no answer is
// one the program already holds.
const char* const kQueries[] = {"合同到期续签", "会议纪要报销", "房租押金发票", "绩效考核预算", "供应商采购进度"};

void make_corpus(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int j = 0; j < 40; ++j) text += kWords[(i * 7 + j * 3) % 20];
    text += "\nnotes number " + std::to_string(i) + "\n";
    std::ofstream(dir / ("note-" + std::to_string(i) + ".txt")) << text;
  }
}

class Program {
 public:
  Program(const std::string& program, const fs::path& data) {
    auto started = qv::bench::start_shell_program(program, data);
    if (!started) fail(started.error());
    shell_ = std::move(*started);
  }
  ~Program() {
    ::kill(shell_.pid, SIGTERM);
    int status = 0;
    ::waitpid(shell_.pid, &status, 0);
  }

  std::optional<std::string> call(const std::string& cmd, const std::string& args) {
    return qv::bench::shell_call(shell_, cmd, args, std::chrono::seconds(120));
  }
  // Waits for the first snapshot answer (60 s at most).
  void wait_first_answer() {
    const auto t = Clock::now();
    while (!call("snapshot.get", "{}")) {
      if (ms_since(t) > 60'000) fail("no answer after the start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::optional<std::string> search(const std::string& q) {
    return call("search.query", "{\"q\":\"" + q + "\",\"mode\":\"keyword\"}");
  }

 private:
  qv::bench::ShellProgram shell_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_first_search PROGRAM [--starts N] [--settle S] [--data DIR]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  int starts = 5;
  double settle = 2;
  std::optional<fs::path> data;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--starts") starts = std::stoi(argv[i + 1]);
    else if (a == "--settle") settle = std::stod(argv[i + 1]);
    else if (a == "--data") data = argv[i + 1];
    else {
      std::fprintf(stderr, "bench_first_search: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-first-search-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail("scratch folder");
  const fs::path scratch = tmpl;
  if (!data) data = scratch / "data";
  std::error_code ec;
  fs::remove_all(*data, ec);
  fs::create_directories(*data);
  const fs::path corpus = scratch / "notes";
  make_corpus(corpus);
  std::printf("program %s, data %s\n", program.c_str(), data->c_str());

  {  // the library: the folder added and read
    Program p(program, *data);
    p.wait_first_answer();
    if (!p.call("fs.add_folder", "{\"path\":\"" + corpus.string() + "\"}")) fail("fs.add_folder");
    const auto t = Clock::now();
    for (;;) {
      auto r = p.search("notes");
      if (r && r->find("\"hits\":[]") == std::string::npos && r->find("\"hits\":[") != std::string::npos) break;
      if (ms_since(t) > 120'000) fail("the added folder was not searchable after 120 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The rest of the 200 files are read meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }

  std::vector<double> firsts, fifths, ratios;
  for (int s = 0; s < starts; ++s) {
    Program p(program, *data);
    p.wait_first_answer();
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    std::vector<double> took;
    for (const char* q : kQueries) {
      const auto t = Clock::now();
      if (!p.search(q)) fail(std::string("search.query ") + q);
      took.push_back(ms_since(t));
    }
    firsts.push_back(took.front());
    fifths.push_back(took.back());
    ratios.push_back(took.front() / std::max(took.back(), 0.001));
    std::printf("start %d  1st query %8.1f ms  2nd %7.1f ms  5th %7.1f ms  1st/5th %6.1fx\n", s + 1, took[0], took[1],
                took[4], ratios.back());
    std::fflush(stdout);
  }
  std::printf("median  1st query %8.1f ms  5th %7.1f ms  1st/5th %6.1fx (goal: at most 3x)\n", median(firsts),
              median(fifths), median(ratios));
  fs::remove_all(scratch, ec);
  return 0;
}
