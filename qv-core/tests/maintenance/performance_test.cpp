// Performance samples with a hand-driven clock and made-up process readings on
// a real library: the one-second cache, CPU over an interval, engine states,
// the library's size and the one-minute job rates.
#include "qv-core/maintenance/performance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qv-core/assembly/core_services.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/tests/commands/commands_fixture.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Performance : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    probes.read_process = [this](int pid) -> std::optional<ProcessReading> {
      if (pid == 100) return self;
      if (pid == 200) return engine;
      return std::nullopt;
    };
    probes.self_pid = [] { return 100; };
    probes.cores = [] { return 8u; };
    probes.monotonic_now = [this] { return mono; };
    probes.wall_ms = [this] { return wall; };
    probes.engine_pid = [this](const CoreState&) { return engine_pid; };
    probes.engine_busy = [this](const CoreState&) { return busy; };
  }
  PerfSample sample() { return sample_performance(*core, probes); }
  void advance(std::chrono::milliseconds d) {
    mono += d;
    wall += d.count();
  }

  PerfProbes probes;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(100s);
  int64_t wall = 1'700'000'000'000;
  std::optional<ProcessReading> self = ProcessReading{10.0, 3 * 1024 * 1024 / 2};
  std::optional<ProcessReading> engine;
  uint32_t engine_pid = 0;
  bool busy = false;
};

TEST_F(Performance, CpuOverTheIntervalAndTheOneSecondCache) {
  PerfSample first = sample();
  EXPECT_EQ(first.cpu, 0u);  // nothing to measure against yet
  EXPECT_EQ(first.cores, 8u);
  EXPECT_EQ(first.mem_core, 2u);  // 1.5 MiB, halves up
  EXPECT_EQ(first.mem_engine, 0u);
  EXPECT_EQ(first.engine_proc, "未启动");
  EXPECT_EQ(first.engine_state, "stopped");

  advance(200ms);
  self->cpu_seconds += 1.6;
  EXPECT_EQ(sample(), first);  // cached: same answer within the second

  advance(800ms);  // 1 s after the first, with 1.6 + 2.4 = 4 s of CPU on 8 cores
  self->cpu_seconds += 2.4;
  EXPECT_EQ(sample().cpu, 50u);

  // The engine joins: its CPU counts too; 12 s in 1 s on 8 cores is clamped.
  engine_pid = 200;
  engine = ProcessReading{0.0, 700 * 1024 * 1024};
  advance(1200ms);
  self->cpu_seconds += 1.0;
  PerfSample busy_sample = (busy = true, sample());
  EXPECT_EQ(busy_sample.engine_state, "running");
  EXPECT_EQ(busy_sample.engine_proc, "运行中");
  EXPECT_EQ(busy_sample.mem_engine, 700u);
  advance(1000ms);
  engine->cpu_seconds += 12.0;
  busy = false;
  PerfSample idle = sample();
  EXPECT_EQ(idle.cpu, 100u);
  EXPECT_EQ(idle.engine_state, "idle");
  EXPECT_EQ(idle.engine_proc, "空闲");

  // The engine ends: the total falls below the last reading, which reads as 0.
  engine_pid = 0;
  advance(1000ms);
  EXPECT_EQ(sample().cpu, 0u);
  // Own process unreadable: memory 0, still an answer.
  self.reset();
  advance(1000ms);
  EXPECT_EQ(sample().mem_core, 0u);
}

TEST_F(Performance, LibrarySizeVectorsAndJobsOfTheLastMinute) {
  ScratchDir sizes;
  core->data_dir = sizes.path();
  fs::resize_file((std::ofstream(sizes.path() / "library.db"), sizes.path() / "library.db"), 10'485'760);
  EXPECT_DOUBLE_EQ(sample().db_mb, 10.0);
  fs::resize_file((std::ofstream(sizes.path() / "library.db-wal"), sizes.path() / "library.db-wal"), 524'288);
  advance(1000ms);
  EXPECT_DOUBLE_EQ(sample().db_mb, 10.5);
  advance(1000ms);  // the next sample is due; jobs are placed against this moment

  auto insert = [this](const char* id, const char* kind, const char* status, int64_t ago_ms) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO job(id,workspace_id,batch,kind,status,created_at,updated_at) "
                           "VALUES (?1,'ws_personal','b',?2,?3,0,?4)",
                           {std::string_view(id), std::string_view(kind), std::string_view(status), wall - ago_ms})
                    .has_value());
  };
  insert("p59", "parse", "done", 59'000);
  insert("p61", "parse", "done", 61'000);
  insert("pfail", "parse", "failed", 1'000);
  insert("pcancel", "parse", "cancelled", 1'000);
  insert("o1", "ocr", "done", 0);
  insert("e1", "embed", "done", 60'000);
  ASSERT_TRUE(db_execute_batch(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES "
                                     "('ws_personal','f',1,0,'x','m',4,x'00'),('ws_personal','f',1,1,'x','m',4,x'00'),"
                                     "('other','f',1,0,'x','m',4,x'00');")
                  .has_value());
  PerfSample s = sample();
  EXPECT_EQ(s.rate.parse, 1u);
  EXPECT_EQ(s.rate.ocr, 1u);
  EXPECT_EQ(s.rate.embed, 1u);  // exactly 60 s ago is still inside the minute
  EXPECT_EQ(s.vectors, 2u);
}

// The command answers the installed sampler's readings of this process; how
// fast an uncached sample is (the command's answer within a second) is
// measured by bench_maintenance.
TEST_F(Performance, CommandAnswersThisProcessesSample) {
  CoreServices s = default_core_services();
  install_maintenance(s);
  svc.sample_performance = s.command.sample_performance;
  const auto before_first = std::chrono::steady_clock::now();
  auto r = call("perf.get");
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->find("cores")->as_u64().value_or(0), 1u);
  EXPECT_GE(r->find("memCore")->as_u64().value_or(0), 1u);  // this test process is resident
  EXPECT_EQ(*r->find("engineState")->as_string(), "stopped");
  // The second call shares the sample: asked on a clock held before the
  // first was taken, however long the machine kept the test between them.
  svc.sample_performance = [before_first](CoreState& c) -> std::optional<PerfSample> {
    PerfProbes held = system_perf_probes();
    held.monotonic_now = [before_first] { return before_first; };
    return sample_performance(c, held);
  };
  EXPECT_EQ(call("perf.get").value(), *r);
}

TEST(ProcessStats, StatLineIsReadAfterTheCommandName) {
  EXPECT_EQ(parse_proc_stat_times("42 (a b) c) S 1 2 3 4 5 6 7 8 9 10 250 75 0 0 20 0 1 0"),
            std::optional(std::pair<uint64_t, uint64_t>(250, 75)));
  EXPECT_FALSE(parse_proc_stat_times("42 (short) S 1 2").has_value());
  EXPECT_FALSE(parse_proc_stat_times("no parenthesis").has_value());
  auto self = read_process(static_cast<int>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_GT(self->rss_bytes, 0u);
  EXPECT_FALSE(read_process(0).has_value());
  EXPECT_GE(available_cores(), 1u);
}

}  // namespace
}  // namespace qv::testing
