// What the library benchmarks share: a scratch data folder holding a migrated
// library, open in a core of its own, and removed when the benchmark ends.
// Each benchmark seeds its own rows on top. Single-threaded set-up only.
#pragma once

#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-search/search_index.h"

namespace qv::bench {

// Ends the program with "<program>: <what> failed" unless `ok`: a benchmark
// measured on a half-made library would only mislead.
inline void must(bool ok, std::string_view program, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%.*s: %s failed\n", static_cast<int>(program.size()), program.data(), what);
  std::abort();
}

// A random unit vector of `dim` values as the blob a vector row stores
// (little-endian 32-bit floats).
inline DbBlob random_unit_vector_blob(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(dim);
  float norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  DbBlob blob(dim * 4);
  for (size_t i = 0; i < dim; ++i) {
    const uint32_t b = std::bit_cast<uint32_t>(v[i] / std::sqrt(norm));
    for (int k = 0; k < 4; ++k) blob[i * 4 + k] = static_cast<uint8_t>(b >> (8 * k));
  }
  return blob;
}

struct ScratchLibrary {
  std::filesystem::path dir;
  std::shared_ptr<CoreState> core;

  // A fresh folder "qv-bench-<name>-XXXXXX" in the temporary folder, with a
  // migrated library as the core's connection.
  explicit ScratchLibrary(std::string_view name) : program_("bench_" + std::string(name)) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("qv-bench-" + std::string(name) + "-XXXXXX")).string();
    must(mkdtemp(tmpl.data()) != nullptr, program_, "scratch folder");
    dir = tmpl;
    core = std::make_shared<CoreState>();
    core->data_dir = dir;
    auto opened = open_library_db(dir / "library.db");
    must(opened.has_value(), program_, "open");
    LibraryLock lk(*core);
    lk.db() = std::move(*opened);
    must(migrate_library(lk.db()).has_value(), program_, "migrate");
  }
  ~ScratchLibrary() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchLibrary(const ScratchLibrary&) = delete;
  ScratchLibrary& operator=(const ScratchLibrary&) = delete;

  // Opens the keyword index beside the library as the core's.
  void open_keyword_index() {
    auto idx = search::search_index_open((dir / "library.db").string());
    must(idx.has_value(), program_, "keyword index");
    core->keyword_index = std::move(idx->index);
  }

 private:
  std::string program_;
};

}  // namespace qv::bench
