// Copies into real folders: verified copies, their progress on the row, a
// drive pulled out mid-copy, its return seen by the monitor, and copies the
// last start left queued without a job.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv-core/core/settings.h"
#include "qv-core/jobs/copy_target.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for copying source files into storage locations. `SetUp` makes one source folder; a test
// adds files and locations, queues copies with `enqueue_copies`, and runs them on its own thread
// with `run_one_job` or `drain`. The outcome is read from the `file_copy` row through `copy_row`
// and from the target folder. Tests replace `save_copy` to script a failing, slow or held copy,
// and put the default back when the real one is to run.
class CopyStepTest : public JobsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: the folder, library and services used below belong to it.
    JobsTest::SetUp();
    src = add_source(dir.path() / "docs");
    // Every path answers with the identity that `add_location` stores for a removable location, so
    // by default the drive is recognised as the right one.
    services->command.device_identity = [](const std::string&) { return std::optional<std::string>("usb-1"); };
  }
  std::string add_file(const std::string& name, std::string_view text) {
    put(dir.path() / "docs" / name, text);
    // The id is made from the name, so two files of the same name in one test would collide. The
    // row gives size and time as 0, whatever was written to disk.
    std::string id = "f-" + name;
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,'txt',0,0,'keyword',1,1)",
         {id, src, (dir.path() / "docs" / name).string(), name});
    return id;
  }
  // Only the row is written; the target folder is not created. The id serves as the label too.
  void add_location(const std::string& id, std::string_view kind, const std::filesystem::path& target) {
    exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) VALUES(?1,'ws_personal',?2,?3,?1,1)",
         {id, kind, target.string()});
    if (kind == "removable") {
      // The identity expected of the drive is kept as a setting under the location's id. It has to
      // equal what `device_identity` answers, "usb-1" here.
      ASSERT_TRUE(setting_put_string(db(), std::string(kSettingRemovableIdentityPrefix) + id, "usb-1"));
    }
  }
  // Joins the row into one text, "status:progress:error", so a single comparison checks all three:
  // "saved:100:" is a finished copy without an error. `IFNULL` is needed because joining NULL in
  // SQLite makes the whole text NULL, which would look like a missing row.
  std::string copy_row(const std::string& file, const std::string& loc) {
    return scalar_text(db(), "SELECT status || ':' || progress || ':' || IFNULL(error_key,'') FROM file_copy WHERE file_id=?1 AND location_id=?2",
                       {file, loc})
        .value_or("<none>");
  }
  std::string src;
};

TEST_F(CopyStepTest, AVerifiedCopyLandsUnderAFreeNameAndAnIdenticalOneIsReused) {
  const std::string a = add_file("a.txt", "apple");
  add_location("L", "local", dir.path() / "keep");
  // Takes the name with different content, so the copy has to go to "a (1).txt" and must not
  // overwrite this file.
  put(dir.path() / "keep" / "a.txt", "other content");
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(a, "L"), "saved:100:");
  EXPECT_EQ(slurp(dir.path() / "keep" / "a (1).txt"), "apple");
  // The same copy asked for again is queued and run again, but finds "a (1).txt" with the same
  // content; "a (2).txt" must not appear.
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keep" / "a (2).txt"));
  // No partial file is ever left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "keep"))
    EXPECT_NE(e.path().extension(), ".qvpart");
}

TEST_F(CopyStepTest, ProgressIsWrittenInStepsOfTenAndAtTheEnd) {
  const std::string a = add_file("a.txt", "apple");
  add_location("L", "local", dir.path() / "keep");
  std::vector<std::string> seen;
  services->jobs.save_copy = [&](const CopyTarget&, const std::string&, const CopyProgress& progress,
                                 const CopyOptions&) -> std::expected<std::string, std::string> {
    // The row is read after each report. 3 and 7 are less than ten above 0, so it stays at 0; 12
    // is written as it is; 15 is only three further; 22 is ten further and is written, as are 40
    // and 100.
    for (uint32_t p : {3u, 7u, 12u, 15u, 22u, 40u, 100u}) {
      progress(p);
      seen.push_back(scalar_text(db(), "SELECT CAST(progress AS TEXT) FROM file_copy WHERE file_id=?1", {a}).value_or(""));
    }
    return (dir.path() / "keep" / "a.txt").string();
  };
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "0", "12", "12", "22", "40", "100"}));
}

TEST_F(CopyStepTest, ACopyFailsWithoutLeavingAPartialFile) {
  struct Case {
    const char* name;
    // Runs after the file and its row exist and before the copy is queued, so the source changes
    // behind the library's back.
    std::function<void(const std::filesystem::path& file)> before;
    // The row expected at the end. A source that is gone fails with an empty error key; a link
    // leading outside the source has a key of its own.
    const char* row;
  };
  const std::vector<Case> cases = {
      {"link out of the source",
       [this](const std::filesystem::path& f) {
         put(dir.path() / "outside.txt", "secret");
         std::filesystem::remove(f);
         std::filesystem::create_symlink(dir.path() / "outside.txt", f);
       },
       "failed:0:msg.copy.srcLink"},
      {"source gone", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, "failed:0:"},
  };
  add_location("L", "local", dir.path() / "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first four letters give "link.txt" and "sour.txt": different names, so the cases share
    // neither a file nor a row.
    const std::string name = std::string(c.name).substr(0, 4) + ".txt";
    const std::string id = add_file(name, "x");
    c.before(dir.path() / "docs" / name);
    ASSERT_EQ(enqueue_copies(*core, {id}, {"L"}), 1u);
    ASSERT_TRUE(run_one_job(core));
    EXPECT_EQ(copy_row(id, "L"), c.row);
  }
  // A copy that fails may never create the folder. The existence check has to come first because
  // `is_empty` throws on a missing path.
  EXPECT_TRUE(!std::filesystem::exists(dir.path() / "keep") || std::filesystem::is_empty(dir.path() / "keep"));
}

TEST_F(CopyStepTest, ADrivePulledMidCopyWaitsAndTheMonitorResumesItsCopies) {
  const auto drive = dir.path() / "usb";
  std::filesystem::create_directories(drive);
  // The target is a folder inside the drive that does not exist yet; its parent stands for the
  // mounted drive.
  add_location("U", "removable", drive / "Keep");
  const std::string a = add_file("a.txt", "a"), b = add_file("b.txt", "b"), c = add_file("c.txt", "c");
  // The drive goes away during the first copy: the parent folder of the target vanishes.
  services->jobs.save_copy = [&](const CopyTarget&, const std::string&, const CopyProgress&,
                                 const CopyOptions&) -> std::expected<std::string, std::string> {
    // Removing the parent as well is what tells a missing drive from a plain write error: these
    // copies wait for the device, while an I/O error with the drive still there ends as failed.
    std::filesystem::remove_all(drive);
    return std::unexpected(std::string("E_IO:No such file or directory (os error 2)"));
  };
  ASSERT_EQ(enqueue_copies(*core, {a, b, c}, {"U"}), 3u);
  drain();
  for (const auto& f : {a, b, c}) EXPECT_EQ(copy_row(f, "U"), "waiting_device:0:msg.copy.deviceGone");
  // The jobs are done although nothing was copied. The waiting is kept on the copy rows, and new
  // jobs come from the monitor, not from retries in the queue.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='done'"), 3);

  run_availability_pass(*core);  // still gone: nothing
  EXPECT_TRUE(notices.empty());
  std::filesystem::create_directories(drive);
  // The real copy has to be back before `drain` runs the three jobs that the next pass queues.
  services->jobs.save_copy = default_job_services().save_copy;
  run_availability_pass(*core);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "msg.storage.resume");
  EXPECT_EQ(core->log.entries().back().msg, "存储位置恢复，自动续存 3 个副本");
  EXPECT_EQ(drain(), 3);
  EXPECT_EQ(slurp(drive / "Keep" / "c.txt"), "c");
}

TEST_F(CopyStepTest, TheLibraryIsFreeWhileTheStorageDriveIsLookedAt) {
  // A slow or hung drive must stall its own copy only: each look at the drive
  // (before the copy, and again after a failed one) finds the library lock free.
  const auto drive = dir.path() / "usb";
  std::filesystem::create_directories(drive);
  add_location("U", "removable", drive / "Keep");
  int looks = 0, under_lock = 0;
  services->command.device_identity = [&](const std::string&) {
    ++looks;
    bool free = false;
    // The lock is tried from another thread, since a try from the thread that may hold it would
    // prove nothing. The join comes before `free` is read, so the two threads do not race on it.
    std::thread([&] { free = LibraryLock(*core, std::try_to_lock).owns(); }).join();
    if (!free) ++under_lock;
    return std::optional<std::string>("usb-1");
  };
  const std::string a = add_file("a.txt", "a"), b = add_file("b.txt", "b");
  ASSERT_EQ(enqueue_copies(*core, {a}, {"U"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(a, "U"), "saved:100:");
  services->jobs.save_copy = [&](const CopyTarget&, const std::string&, const CopyProgress&,
                                 const CopyOptions&) -> std::expected<std::string, std::string> {
    // An I/O error while the drive is still in place, so the copy must end as failed and not wait
    // for the device.
    return std::unexpected(std::string("E_IO:Input/output error (os error 5)"));
  };
  ASSERT_EQ(enqueue_copies(*core, {b}, {"U"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(b, "U").substr(0, 7), "failed:");
  // One look for the copy that succeeded and two for the one that failed: before it and after its
  // error.
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(under_lock, 0);
}

TEST_F(CopyStepTest, TheMonitorMarksSourcesOfflineAndBackOnce) {
  const auto folder = dir.path() / "docs";
  std::filesystem::rename(folder, dir.path() / "moved");
  run_availability_pass(*core);
  // The second pass finds the source already offline and must not give a second notice.
  run_availability_pass(*core);
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "offline");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "warn");
  std::filesystem::rename(dir.path() / "moved", folder);
  run_availability_pass(*core);
  EXPECT_EQ(scalar_text(db(), "SELECT status FROM source WHERE id=?1", {src}), "ok");
  // The return starts one batch for the source, in the same pass that sets its status back to ok.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM batch WHERE title_key='msg.batch.replugged'"), 1);
  EXPECT_EQ(notices.back().key, "msg.source.connected");
}

TEST_F(CopyStepTest, ACopyStoppedByTheProgramsCloseIsQueuedAgainAndDoneByTheNextRun) {
  // Three blocks of the real copy; the close arrives after the first.
  std::string big(3 * 1024 * 1024, 'x');
  big[0] = 'a';
  const std::string a = add_file("big.txt", big);
  add_location("L", "local", dir.path() / "keep");
  const auto real = default_job_services().save_copy;
  services->jobs.save_copy = [&](const CopyTarget& t, const std::string& s, const CopyProgress& progress,
                                 const CopyOptions& options) {
    // The report is passed on before the stop is set, so progress may already have reached the
    // row; the row must still go back to 0 when the copy is queued again.
    return real(t, s, [&](uint32_t p) {
      progress(p);
      core->stop.store(true);
    }, options);
  };
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(a, "L"), "queued:0:");
  // A copy cut off by the close does not count as an attempt, so closing the program uses up none
  // of its retries.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='queued' AND attempts=0"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "keep"));  // no partial file left
  EXPECT_EQ(log_codes(), std::vector<std::string>{"info:"});

  // The stop must be cleared first, or the next run would be cut off as well.
  core->stop.store(false);
  services->jobs.save_copy = real;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(a, "L"), "saved:100:");
  EXPECT_EQ(slurp(dir.path() / "keep" / "big.txt"), big);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='done'"), 1);
}

TEST_F(CopyStepTest, ACopyLeftQueuedWithoutAJobIsRequeuedAtStart) {
  const std::string a = add_file("a.txt", "a");
  add_location("L", "local", dir.path() / "keep");
  // The state left by a run that ended between marking the copy and finishing it: a queued row
  // with no job to carry it out.
  exec(db(), "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES('c','ws_personal',?1,'L','queued')",
       {a});
  // With the stop already set, the monitor does its work at the start and returns instead of going
  // on with its passes, so it can be called on the test's own thread. No job is run here, so the
  // new one stays queued.
  core->stop.store(true);
  monitor_source_availability(core);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='queued'"), 1);
}

TEST_F(CopyStepTest, ACopyHeldByADriveThatStopsAnsweringLetsItsWorkerGoAndWaitsInTheQueue) {
  // /dev/shm, a drive of its own, holds the location; its look is held stuck,
  // as a look at a hung mount is, once the copy is under way, and the copy
  // itself is held as a write to a hung drive is.
  const std::string mount = "/dev/shm";
  if (mount_point_of(mount + "/x") != mount) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  std::string tmpl = mount + "/qv-hung-XXXXXX";
  // `mkdtemp` replaces the X's in place, so from here on `tmpl` is the name of the real folder.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Shared ownership, because the held copy and the stuck look run on after the worker has let go
  // and may still use these flags when the test's own variables are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  struct Cleanup {
    std::string dir;
    std::shared_ptr<std::atomic<bool>> release, left;
    // Runs on every way out, a failed assertion included. The release comes first, or the held
    // copy would not end; then it waits up to about 30 seconds for the copy to leave before the
    // folder is removed. The error code keeps `remove_all` from throwing out of a destructor.
    ~Cleanup() {
      release->store(true);
      for (int i = 0; i < 30'000 && !left->load(); ++i) std::this_thread::sleep_for(1ms);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl, release, left};
  const std::string a = add_file("a.txt", "apple");
  add_location("L", "local", std::filesystem::path(tmpl) / "keep");
  const auto real = default_job_services().save_copy;
  // Everything is captured by value, as this function can outlive the test body.
  services->jobs.save_copy = [mount, release, left](const CopyTarget&, const std::string&, const CopyProgress&,
                                                   const CopyOptions&) -> std::expected<std::string, std::string> {
    (void)look_at_mount<int>(mount, [release] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      // Reached only after the release. The caller waits just 10 ms for the look, so it goes on
      // while the look stays stuck and marks the mount as not answering.
      return 0;
    }, 10ms);
    // Held until released; the bound only ends a failed run, far past any wait of the worker's.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!release->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    left->store(true);
    return std::unexpected(std::string("E_IO:held"));
  };
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  const int64_t start = clock;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_FALSE(left->load()) << "the worker went on while the copy was held";
  EXPECT_EQ(copy_row(a, "L"), "queued:0:");
  // The job goes back with no attempt counted and is due 10,000 after the test clock's start, so
  // it is not taken again at once.
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='queued' AND attempts=0 AND "
                             "next_at=?1",
                       {start + 10'000}),
            1);
  EXPECT_EQ(log_codes(), std::vector<std::string>{});

  // The drive answers: the copy is made at the job's next turn.
  release->store(true);
  // Both must end before the next run: a look still stuck would keep the drive marked as hung, and
  // the first copy should be out of the way.
  for (int i = 0; i < 30'000 && (drive_look_stuck(mount) || !left->load()); ++i) std::this_thread::sleep_for(1ms);
  services->jobs.save_copy = real;
  // Moves the test clock exactly to the job's `next_at`; without this the job would not yet be
  // due.
  clock += 10'000;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(copy_row(a, "L"), "saved:100:");
  EXPECT_EQ(slurp(std::filesystem::path(tmpl) / "keep" / "a.txt"), "apple");
}

TEST_F(CopyStepTest, ACopyHeldByItsDriveLetsItsWorkerGoAtTheProgramsStopAndWritesNothingAfter) {
  // The copy is held, as a write to a hung drive is; the program's stop comes
  // meanwhile. When the drive answers at last, the copy left behind reports
  // its progress and hands back a saved copy: neither may reach the row.
  const std::string a = add_file("a.txt", "apple");
  add_location("L", "local", dir.path() / "keep");
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  services->jobs.save_copy = [release, left, given_up, held](const CopyTarget&, const std::string&,
                                                              const CopyProgress& progress,
                                                              const CopyOptions& options) -> std::expected<std::string, std::string> {
    held->store(true);
    // Held until released; the bound only ends a failed run, far past any wait of the worker's.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!release->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Read after the release, when the worker has long gone on. The pointer is checked first
    // because the options may carry no such flag.
    given_up->store(options.given_up && options.given_up->load());
    // The late report and the path returned below are the two ways in which an abandoned copy
    // could still change the row to 100 or to saved.
    progress(100);
    left->store(true);
    return std::string("/elsewhere/a.txt");
  };
  ASSERT_EQ(enqueue_copies(*core, {a}, {"L"}), 1u);
  // The stop comes once the copy is held, whatever the machine's speed.
  std::thread stopper([this, held] {
    // The wait is bounded at about a minute, and the stop is set even if the copy never started,
    // so the run below does not go on without a stop.
    for (int i = 0; i < 60'000 && !held->load(); ++i) std::this_thread::sleep_for(1ms);
    core->stop.store(true);
  });
  run_one_job(core);
  // The thread must be joined before anything can return early: destroying a running `std::thread`
  // ends the program. That is why no `ASSERT` stands between its start and this line.
  stopper.join();
  EXPECT_FALSE(left->load()) << "the worker went on while the copy was held";
  EXPECT_EQ(copy_row(a, "L"), "queued:0:");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job WHERE kind='copy' AND status='queued' AND attempts=0"), 1);

  release->store(true);
  for (int i = 0; i < 30'000 && !left->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(left->load());
  // `left` is set just before the copy returns its path, so this short pause gives the returned
  // result time to arrive before the row is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(given_up->load()) << "the copy was told it was given up";
  EXPECT_EQ(copy_row(a, "L"), "queued:0:") << "nothing of the copy left behind reached the row";
}

}  // namespace
}  // namespace qv::testing
