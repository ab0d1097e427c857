// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/maintenance/performance.h"

#include <unistd.h>

#include <cmath>

#include "qv-base/clock.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/maintenance/engine_view.h"
#include "qv-core/maintenance/maintenance_state.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A missing file counts as 0 bytes, which is normal for the "-wal" file when no write-ahead log
// exists.
uint64_t file_size_or_0(const fs::path& p) {
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

PerfProbes system_perf_probes() {
  PerfProbes p;
  p.read_process = [](int pid) { return read_process(pid); };
  p.self_pid = [] { return static_cast<int>(::getpid()); };
  p.cores = available_cores;
  p.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  p.wall_ms = [] { return now_ms(); };
  p.engine_pid = engine_pid;
  p.engine_busy = engine_busy;
  return p;
}

// The performance lock is held throughout, so concurrent callers wait and then share the new
// sample instead of each moving the CPU baseline.
PerfSample sample_performance(CoreState& core, const PerfProbes& probes) {
  MaintenanceState& st = core.maintenance.get();
  std::lock_guard perf_lock(st.perf_mu);
  const auto now = probes.monotonic_now();
  if (st.last_sample && now - st.last_sample_at < std::chrono::seconds(1)) return *st.last_sample;

  PerfSample s;
  // At least 1, because the CPU share is divided by it.
  s.cores = std::max<uint32_t>(1, probes.cores());
  std::optional<ProcessReading> self = probes.read_process(probes.self_pid());
  uint32_t epid = probes.engine_pid(core);
  // Process id 0 means no engine. A failed reading also leaves this empty, and the engine then
  // shows as stopped.
  std::optional<ProcessReading> engine = epid ? probes.read_process(static_cast<int>(epid)) : std::nullopt;
  double total = (self ? self->cpu_seconds : 0.0) + (engine ? engine->cpu_seconds : 0.0);
  // Needs an earlier reading and time that has moved on, which also avoids dividing by zero. The
  // total can fall when the engine ends, as its seconds drop out; the CPU figure is then skipped
  // for this sample.
  if (st.prev_cpu && st.prev_cpu->first < now && total >= st.prev_cpu->second) {
    double wall = std::chrono::duration<double>(now - st.prev_cpu->first).count();
    // Share of all cores: 1 more CPU second over 2 seconds on 4 cores is 100 * 1 / 8 = 12.5,
    // rounded to 13.
    double pct = std::round(100.0 * (total - st.prev_cpu->second) / (s.cores * wall));
    s.cpu = static_cast<uint32_t>(std::clamp(pct, 0.0, 100.0));
  }
  // Stored even when no percentage was computed, so the next sample has a valid baseline.
  st.prev_cpu = std::pair(now, total);

  int64_t since = probes.wall_ms();
  // A negative clock is treated as 0.
  since = since < 0 ? -kPerfRateWindowMs : since - kPerfRateWindowMs;
  // Not waited for: the snapshot asks for this sample, and the page is
  // answered while the library's holder waits (another program holding the
  // library, a long write); the last sample's counts stand in meanwhile.
  if (LibraryLock lk(core, std::try_to_lock); lk.owns()) {
    Db& db = lk.db();
    s.rate.parse = count_jobs_done_since(db, "parse", since).value_or(0);
    s.rate.ocr = count_jobs_done_since(db, "ocr", since).value_or(0);
    s.rate.embed = count_jobs_done_since(db, "embed", since).value_or(0);
    s.vectors = count_vec_chunks(db).value_or(0);
  } else if (st.last_sample) {
    // Without an earlier sample the counts keep their defaults.
    s.rate = st.last_sample->rate;
    s.vectors = st.last_sample->vectors;
  }
  uint64_t bytes = file_size_or_0(core.data_dir / "library.db") + file_size_or_0(core.data_dir / "library.db-wal");
  // In MiB with one decimal: 1310720 bytes is 1.25, times 10 is 12.5, rounded to 13, giving 1.3.
  s.db_mb = std::round(static_cast<double>(bytes) / static_cast<double>(kMiB) * 10.0) / 10.0;
  if (!engine) {
    s.engine_proc = "未启动";
    s.engine_state = "stopped";
  } else if (probes.engine_busy(core)) {
    s.engine_proc = "运行中";
    s.engine_state = "running";
  } else {
    s.engine_proc = "空闲";
    s.engine_state = "idle";
  }
  // Adding half a MiB before the integer division rounds to the nearest whole MiB.
  s.mem_core = self ? (self->rss_bytes + kMiB / 2) / kMiB : 0;
  s.mem_engine = engine ? (engine->rss_bytes + kMiB / 2) / kMiB : 0;
  st.last_sample = s;
  st.last_sample_at = now;
  return s;
}

}  // namespace qv
