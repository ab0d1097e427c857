// The status broadcaster's pacing and the automatic backup's schedule, driven by
// a fake clock whose every sleep moves time on and lets the test act.
#include "qv-core/state/broadcaster.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <thread>

#include "qv-core/state/events.h"
#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

using std::chrono::milliseconds;

class FakeClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t_; }
  void sleep(milliseconds d) override {
    t_ += d;
    if (on_sleep) on_sleep(elapsed_ms());
  }
  // The rest is passed by, as the base clock does; the sleeper it was given
  // is kept, so a test can see what would have woken it.
  void rest_until_changed(StopFlag::Sleeper& sleeper, uint64_t, std::chrono::steady_clock::time_point) override {
    rested = &sleeper;
  }
  StopFlag::Sleeper* rested = nullptr;
  void advance(milliseconds d) { t_ += d; }
  void reset() { t_ = start_; }
  int64_t elapsed_ms() const { return std::chrono::duration_cast<milliseconds>(t_ - start_).count(); }
  std::function<void(int64_t)> on_sleep;

 private:
  std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point t_{start_};
};

TEST(PushInterval, BaseFromTheLibraryAndEightTimesTheBuild) {
  struct Case {
    bool built;
    uint32_t files;
    int64_t build_us;
    int64_t want_ms;
  } cases[] = {
      {true, 0, 1'000, 250},       {true, 5'000, 20'000, 750},   {true, 5'000, 150'000, 1'200},
      {true, 17'500, 0, 2'000},    {true, 100'000, 0, 2'000},    {true, 0, 900'000, 2'000},
      {false, 100'000, 10'000, 250}, {false, 0, 100'000, 800},
  };
  for (const auto& c : cases) {
    auto got = push_interval(c.built, c.files, std::chrono::microseconds(c.build_us));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got).count(), c.want_ms)
        << c.built << " " << c.files << " " << c.build_us;
  }
}

// Runs the broadcaster on this thread until `until_ms` of fake time; `act` runs
// after every sleep with the fake time, and the builder takes `build_ms`.
class BroadcasterTest : public SnapshotTest {
 protected:
  void run(int64_t until_ms, std::function<void(int64_t)> act, std::function<uint64_t()> outside_answers = {}) {
    clock.on_sleep = [&](int64_t t) {
      if (act) act(t);
      if (t >= until_ms) core->stop.store(true);
    };
    run_status_broadcaster(*core, clock, [&](CoreState&) -> Answer<GuiSnapshot> {
      ++builds;
      clock.advance(milliseconds(build_ms));
      if (fail_builds > 0) {
        --fail_builds;
        return std::unexpected(ApiError{"E_DB", "database is locked", std::nullopt, Json::object()});
      }
      GuiSnapshot s;
      s.file_summary.total = files;
      s.file_summary.queued = shown;
      if (shape) shape(s, clock.elapsed_ms());
      return s;
    }, outside_answers);
  }
  void install_sink() {
    set_state_sink(core, [&](const GuiSnapshot&) { pushes.push_back(clock.elapsed_ms()); });
    core->state_changed.store(false);
  }

  FakeClock clock;
  std::vector<int64_t> pushes;  // fake times of the pushes
  int builds = 0;
  int fail_builds = 0;
  int64_t build_ms = 0;
  uint32_t files = 0;
  uint32_t shown = 0;  // a figure the page shows; a test moves it to change the state
  std::function<void(GuiSnapshot&, int64_t)> shape;  // more of the built state, by fake time
};

TEST_F(BroadcasterTest, InstallingTheSinkAloneGivesOnePushAtTheFirstTick) {
  set_state_sink(core, [&](const GuiSnapshot&) { pushes.push_back(clock.elapsed_ms()); });
  EXPECT_TRUE(core->state_changed.load());
  run(3'000, nullptr);
  EXPECT_EQ(pushes, (std::vector<int64_t>{100}));
}

TEST_F(BroadcasterTest, TwoChangesCloseTogetherGiveOnePush) {
  install_sink();
  // Both land between the ticks at 400 and 500 ms.
  run(3'000, [&](int64_t t) {
    if (t == 500) {
      core->state_changed.store(true);
      core->state_changed.store(true);
    }
  });
  EXPECT_EQ(pushes, (std::vector<int64_t>{500}));
}

TEST_F(BroadcasterTest, ContinuousChangesArePacedByTheLibrarySize) {
  struct Case {
    uint32_t files;
    int64_t build_ms;
    std::vector<int64_t> want;
  } cases[] = {
      // 250 ms, counted in whole ticks from the end of the push: every 300 ms.
      {0, 0, {100, 400, 700, 1000, 1300, 1600, 1900, 2200, 2500, 2800}},
      // 100,000 files: the 2 s ceiling.
      {100'000, 0, {100, 2100}},
      // A slow build: 8 × 150 ms = 1.2 s after the end of each build.
      {5'000, 150, {250, 1600, 2950}},
  };
  for (const auto& c : cases) {
    core->stop.store(false);
    clock.reset();
    pushes.clear();
    files = c.files;
    build_ms = c.build_ms;
    install_sink();
    run(3'000, [&](int64_t) {
      ++shown;
      core->state_changed.store(true);
    });
    EXPECT_EQ(pushes, c.want) << c.files << " files";
  }
}

TEST_F(BroadcasterTest, AChangeWithoutASinkIsConsumed) {
  run(1'000, [&](int64_t t) {
    if (t == 200) core->state_changed.store(true);
    if (t == 600) set_state_sink(core, [&](const GuiSnapshot&) { pushes.push_back(clock.elapsed_ms()); });
  });
  // Nothing was built for the change before the sink; installing it is a change of its own.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(pushes, (std::vector<int64_t>{600}));
}

TEST_F(BroadcasterTest, WithNoPageAChangeWakesNothingAndAPageThatComesGetsTheStateAsItIsThen) {
  std::vector<uint32_t> pushed_files;
  uint64_t woken_by_change = 99, woken_by_sink = 99;
  run(1'000, [&](int64_t t) {
    if (t == 200) {
      // The library changes while nobody listens.
      ASSERT_NE(clock.rested, nullptr);
      const uint64_t before = clock.rested->woken();
      files = 7;
      core->state_changed.store(true);
      woken_by_change = clock.rested->woken() - before;
    }
    if (t == 600) {
      const uint64_t before = clock.rested->woken();
      set_state_sink(core, [&](const GuiSnapshot& s) {
        pushes.push_back(clock.elapsed_ms());
        pushed_files.push_back(s.file_summary.total);
      });
      woken_by_sink = clock.rested->woken() - before;
    }
  });
  EXPECT_EQ(woken_by_change, 0u);
  EXPECT_EQ(woken_by_sink, 1u);
  // One snapshot, built as the page came, with the library as it is then.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(pushes, (std::vector<int64_t>{600}));
  EXPECT_EQ(pushed_files, (std::vector<uint32_t>{7}));
}

TEST_F(BroadcasterTest, AFailedBuildKeepsTheChangeForTheNextDueTurn) {
  install_sink();
  fail_builds = 2;
  run(2'000, [&](int64_t t) {
    if (t == 100) core->state_changed.store(true);
  });
  // Two failures 300 ms apart, then the same change is pushed.
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(pushes, (std::vector<int64_t>{700}));
  EXPECT_FALSE(core->state_changed.load());
}

TEST_F(BroadcasterTest, AnAnswerFromALookOutsideTheLibraryIsPushedOnceWhenItComes) {
  install_sink();
  // The kit's first look answers at 1 s; until then, and after, nothing changes.
  std::atomic<uint64_t> answers{0};
  run(3'000, [&](int64_t t) {
    if (t == 1'000) answers.store(1);
  }, [&] { return answers.load(); });
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(pushes, (std::vector<int64_t>{1'000}));
}

// A page at rest: changes that leave what it shows as it was (performance
// figures, free space breathing by a tenth of a GB, a change marked for
// nothing) push nothing; a figure it shows that moves, or free space that
// moves by a whole GB, is pushed at the next due turn.
TEST_F(BroadcasterTest, ChangesThatLeaveWhatThePageShowsAsItWasPushNothing) {
  install_sink();
  std::vector<std::optional<double>> pushed_free;
  set_state_sink(core, [&](const GuiSnapshot& s) {
    pushes.push_back(clock.elapsed_ms());
    pushed_free.push_back(s.storages.at(0).free_gb);
  });
  shape = [&](GuiSnapshot& s, int64_t t) {
    PerfSample perf;
    perf.cpu = static_cast<uint32_t>(t % 7);
    s.perf = perf;
    StorageItem st;
    st.id = "loc";
    // 22.0, 22.1, 22.2 ... GB until 2.5 s, then 24.0 GB.
    st.free_gb = t < 2'500 ? 22.0 + 0.1 * static_cast<double>((t / 300) % 5) : 24.0;
    s.storages.push_back(st);
  };
  run(4'000, [&](int64_t t) {
    core->state_changed.store(true);
    if (t == 1'500) ++shown;
  });
  // The first state, the shown figure at 1.5 s, the free space at 2.5 s.
  EXPECT_EQ(pushes, (std::vector<int64_t>{100, 1'600, 2'500}));
  ASSERT_EQ(pushed_free.size(), 3u);
  EXPECT_EQ(pushed_free[2], std::optional<double>(24.0));
  EXPECT_GT(builds, 10) << "every change was looked at";
}

// A page that opens its stream while another listens is owed the state as it
// is, though nothing in it changed; so is a new sink.
TEST_F(BroadcasterTest, APageThatComesWhileOneListensGetsTheStateThoughNothingChanged) {
  install_sink();
  run(3'000, [&](int64_t t) {
    if (t == 300) core->state_changed.store(true);  // the first state
    if (t == 700) core->state_changed.store(true);  // nothing new: not pushed
    if (t == 1'000) ask_state_for_new_page(*core);
    if (t == 2'000) set_state_sink(core, [&](const GuiSnapshot&) { pushes.push_back(clock.elapsed_ms()); });
  });
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(pushes, (std::vector<int64_t>{300, 1'000, 2'000}));
}

TEST(SameForPage, OnlyWhatThePageShowsCounts) {
  GuiSnapshot base;
  StorageItem st;
  st.free_gb = 22.0;
  base.storages.push_back(st);
  struct Case {
    const char* what;
    std::function<void(GuiSnapshot&)> change;
    bool same;
  } cases[] = {
      {"nothing", [](GuiSnapshot&) {}, true},
      {"performance figures", [](GuiSnapshot& s) { s.perf = PerfSample{}; }, true},
      {"free space by 0.9 GB", [](GuiSnapshot& s) { s.storages[0].free_gb = 22.9; }, true},
      {"free space by 1 GB", [](GuiSnapshot& s) { s.storages[0].free_gb = 23.0; }, false},
      {"free space now unknown", [](GuiSnapshot& s) { s.storages[0].free_gb.reset(); }, false},
      {"a log line", [](GuiSnapshot& s) { s.logs.push_back(LogEntry{}); }, false},
      {"the kit found", [](GuiSnapshot& s) { s.engine.offline_kit = true; }, false},
      {"a count", [](GuiSnapshot& s) { s.file_summary.total = 1; }, false},
  };
  for (const Case& c : cases) {
    GuiSnapshot next = base;
    c.change(next);
    EXPECT_EQ(same_for_page(base, next), c.same) << c.what;
  }
}

class AutoBackupTest : public SnapshotTest {
 protected:
  std::vector<int64_t> attempts;  // fake seconds
  FakeClock clock;

  void run(int64_t until_s, std::function<BackupOutcome()> outcome) {
    clock.on_sleep = [&](int64_t t) {
      if (t >= until_s * 1000) core->stop.store(true);
    };
    run_auto_backup(*core, clock, [&](const std::filesystem::path& d, bool force) {
      EXPECT_EQ(d, core->data_dir);
      EXPECT_FALSE(force);
      attempts.push_back(clock.elapsed_ms() / 1000);
      return outcome();
    });
  }
};

TEST_F(AutoBackupTest, FirstAttemptAfterTwoMinutesThenHourly) {
  run(2 * 3600 + 200, [] { return BackupOutcome(BackupSkipped{}); });
  EXPECT_EQ(attempts, (std::vector<int64_t>{120, 3720, 7320}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(AutoBackupTest, OutcomesAreLoggedInTheInterfaceLanguage) {
  core->english.store(true);
  int n = 0;
  run(3800, [&]() -> BackupOutcome {
    if (n++ == 0) return BackupCreated{"/data/backup/library-1.db"};
    return BackupFailed{"disk full"};
  });
  auto entries = logs();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].src, "db");
  EXPECT_EQ(entries[0].msg, "Database backed up automatically: /data/backup/library-1.db");
  EXPECT_EQ(entries[1].level, "warn");
  EXPECT_EQ(entries[1].code, "E_DB_BACKUP");
  EXPECT_EQ(entries[1].msg, "Automatic backup failed; will retry next time: disk full");
}

TEST_F(AutoBackupTest, RealBackupCopiesOnlyWhenTheNewestIsADayOld) {
  // An existing backup whose age the test sets.
  auto place_backup = [&](int64_t age_s) {
    std::filesystem::create_directories(dir.path() / "backup");
    auto p = dir.path() / "backup" / "library-20000101-000000.db";
    write_bytes(p, "old");
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ::time(nullptr) - age_s;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  };
  struct Case {
    int64_t age_s;
    size_t lines;
  } cases[] = {{3600, 0}, {2 * 86400, 1}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path() / "backup");
    place_backup(c.age_s);
    core->stop.store(false);
    size_t before = logs().size();
    FakeClock fresh;
    fresh.on_sleep = [&](int64_t t) {
      if (t >= 125'000) core->stop.store(true);
    };
    run_auto_backup(*core, fresh, [](const std::filesystem::path& d, bool force) { return backup_library_db(d, force); });
    auto entries = logs();
    ASSERT_EQ(entries.size() - before, c.lines) << c.age_s;
    EXPECT_EQ(list_backups(dir.path()).size(), 1 + c.lines) << c.age_s;
    if (c.lines == 1) {
      EXPECT_EQ(entries.back().level, "info");
    }
  }
}

// A stop while the copy is under way ends it: no copy is made, no unfinished
// file stays, nothing is logged as a failure, and the next start's attempt,
// due as ever, makes the copy.
TEST_F(AutoBackupTest, AStopDuringTheCopyEndsItAndLeavesNothing) {
  // A library whose copy takes seconds.
  exec(db(), "CREATE TABLE bulk(b BLOB)");
  exec(db(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000) "
       "INSERT INTO bulk SELECT randomblob(4000) FROM n");
  const std::filesystem::path backups = dir.path() / "backup";
  auto copy_under_way = [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->path().extension() == ".part" && it->file_size(size_ec) > 0 && !size_ec) return true;
    }
    return false;
  };
  const size_t before = logs().size();
  std::atomic<bool> stopped_during_copy{false};
  std::thread stopper([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!core->stop.load() && std::chrono::steady_clock::now() < give_up) {
      if (copy_under_way()) {
        stopped_during_copy = true;
        core->stop.store(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FakeClock stopping;
  stopping.on_sleep = [&](int64_t t) {
    if (t >= 125'000) core->stop.store(true);
  };
  run_auto_backup(*core, stopping);
  stopper.join();
  ASSERT_TRUE(stopped_during_copy.load()) << "the copy ended before the test could stop it";
  EXPECT_TRUE(list_backups(dir.path()).empty());
  for (const auto& e : std::filesystem::directory_iterator(backups)) ADD_FAILURE() << "left: " << e.path();
  const auto entries = logs();
  for (size_t i = before; i < entries.size(); ++i) ADD_FAILURE() << "logged: " << entries[i].msg;

  core->stop.store(false);
  FakeClock next_start;
  next_start.on_sleep = [&](int64_t t) {
    if (t >= 125'000) core->stop.store(true);
  };
  run_auto_backup(*core, next_start);
  EXPECT_EQ(list_backups(dir.path()).size(), 1u);
  EXPECT_EQ(logs().size(), before + 1);
}

}  // namespace
}  // namespace qv::testing
