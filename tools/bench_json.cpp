// Writes and reads back a JSON document of about 5 MB shaped like a large UI
// state: thousands of file records with names, paths, states and numbers.
#include <benchmark/benchmark.h>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace {

// Adds records until their written sizes sum to target_bytes, so the size argument sets the number
// of records. Each record is serialised once just to be measured.
qv::Json make_state(size_t target_bytes) {
  qv::Json files = qv::Json::array();
  qv::Json state = qv::Json::object();
  size_t approx = 0;
  for (size_t i = 0; approx < target_bytes; ++i) {
    qv::Json f = qv::Json::object();
    // Adding i to a twelve-digit base keeps the last part at twelve digits: i = 5 gives
    // 100000000005, and the id keeps the 36 characters of a UUID.
    f.set("id", "0193a1b2-7c3d-7e4f-8a5b-" + std::to_string(100000000000 + i));
    f.set("name", "季度报告 Quarterly report " + std::to_string(i) + ".docx");
    f.set("path", "/home/user/Documents/项目/folder " + std::to_string(i % 97) + "/report " + std::to_string(i) + ".docx");
    f.set("state", i % 5 ? "keyword" : "semantic");
    f.set("size", static_cast<uint64_t>(i * 7919));
    f.set("mtime", int64_t{1733000000000} + static_cast<int64_t>(i));
    f.set("score", 0.125 * static_cast<double>(i % 13));
    f.set("pinned", i % 3 == 0);
    // The extra byte allows for the comma between records.
    approx += qv::json_write(f).size() + 1;
    files.push(std::move(f));
  }
  state.set("files", std::move(files));
  state.set("version", 1);
  return state;
}

// Built on the first call and kept, so both benchmarks work on the same document.
const qv::Json& state() {
  static const qv::Json s = make_state(5 * 1024 * 1024);
  return s;
}

void BM_Write(benchmark::State& st) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text = qv::json_write(state());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& st) {
  // Written once before the loop, so the timed part is the reading alone.
  std::string text = qv::json_write(state());
  for (auto _ : st) {
    auto v = qv::json_value_from_str(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(text.size()) * st.iterations());
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
