// The scan walk against find(1) over the same tree, in the same run, with a
// warm cache: 200,000 files in 10,000 folders (by default), each program run
// twice and the better time kept. The walk is to stay within twice find's time.
//
//   bench_walk [ROOT] [FOLDERS] [FILES_PER_FOLDER]
// ROOT is made (and left in place) when it does not exist yet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv-core/sources/walk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(auto&& f) {
  double best = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qv-bench-walk";
  const int folders = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int per_folder = argc > 3 ? std::atoi(argv[3]) : 20;
  static const char* kExt[] = {".pdf", ".txt", ".docx", ".png", ".zip"};
  if (!fs::exists(root)) {
    for (int d = 0; d < folders; ++d) {
      const fs::path dir = root / ("g" + std::to_string(d / 100)) / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < per_folder; ++f) std::ofstream(dir / ("f" + std::to_string(f) + kExt[f % 5])) << "x";
    }
  }
  size_t entries = 0;
  const double walk = seconds_of([&] {
    qv::Rules rules;
    entries = qv::walk_source_folder(root.string(), rules, {}, true, {"bench", nullptr}).entries.size();
  });
  const std::string cmd = "find '" + root.string() + "' -printf '%s %T@\\n' > /dev/null";
  const double find = seconds_of([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  });
  std::printf("files collected %zu\nwalk %.3f s\nfind %.3f s\nratio %.2f\n", entries, walk, find, walk / find);
  return 0;
}
