// Looks at a drive that may not answer: the caller waits at most the deadline,
// the stuck look is counted and its mount not looked at again until it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/platform/held_drive.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks: called on every allocation of the process.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(DriveLook, AHungLookIsLeftBehindAndItsMountIsNotLookedAtAgainUntilItEnds) {
  const std::string mount = "/test-drive-look/hung";
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto looks = std::make_shared<std::atomic<int>>(0);
  // The look holds, as a system call on a hung mount does, until released.
  auto hung = [release, looks] {
    ++*looks;
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return 7;
  };

  EXPECT_EQ(look_at_mount<int>(mount, hung, 50ms), std::nullopt) << "the caller is let go at the deadline";
  EXPECT_TRUE(drive_look_stuck(mount));
  EXPECT_EQ(stuck_drive_looks(), 1u);
  EXPECT_EQ(look_at_mount<int>(mount, hung, 10s), std::nullopt) << "a stuck mount answers \"not answering\" at once";
  EXPECT_EQ(looks->load(), 1) << "and is not looked at again";
  EXPECT_EQ(look_at_mount<int>("/test-drive-look/other", [] { return 3; }), std::optional<int>(3))
      << "another mount is looked at as usual";

  release->store(true);
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount); }, 30s));
  EXPECT_EQ(stuck_drive_looks(), 0u);
  EXPECT_EQ(look_at_mount<int>(mount, hung, 30s), std::optional<int>(7)) << "once it answers it is looked at again";
  EXPECT_EQ(looks->load(), 2);
}

TEST(DriveLook, AStuckLookAtTheRootOrTheDataFoldersMountNeverAnswersTheNextAtOnce) {
  // Nearly every local path maps to "/" or to the data folder's mount by its
  // text, so a stuck look there must cost only its own caller the deadline.
  keep_looking_at_mount("/test-drive-look/data");
  const struct {
    const char* mount;
    bool kept;
  } cases[] = {
      {"/", true},
      {"/test-drive-look/data", true},
      {"/test-drive-look/share", false},
  };
  for (const auto& c : cases) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hung = [release] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return 1;
    };
    EXPECT_EQ(look_at_mount<int>(c.mount, hung, 50ms), std::nullopt) << c.mount;
    EXPECT_EQ(drive_look_stuck(c.mount), !c.kept) << c.mount;
    EXPECT_EQ(look_at_mount<int>(c.mount, [] { return 2; }, 30s), c.kept ? std::optional<int>(2) : std::nullopt)
        << c.mount;
    EXPECT_EQ(stuck_drive_looks(), 1u) << "the left thread is counted either way: " << c.mount;
    release->store(true);
    ASSERT_TRUE(eventually([] { return stuck_drive_looks() == 0; }, 30s)) << c.mount;
    EXPECT_FALSE(drive_look_stuck(c.mount)) << c.mount;
  }
}

TEST(DriveLook, APathIsLookedAtUnderTheMountThatHoldsIt) {
  ScratchDir dir;
  const auto mounts = dir.path() / "mounts";
  write_text(mounts,
             "/dev/sda1 / ext4 rw 0 0\n"
             "/dev/sdb1 /media/usb vfat rw 0 0\n"
             "server:/share /media/usb\\040share nfs4 rw 0 0\n");
  DriveRoots roots;
  roots.mounts = mounts;
  const struct {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/media/usb/photos/a.jpg", "/media/usb"},
      {"/media/usb", "/media/usb"},
      {"/media/usb share/x", "/media/usb share"},
      {"/media/usbx/y", "/"},
      {"/media/usb/../other", "/"},
      {"/home/me", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_point_of(c.path, roots), c.mount) << c.path;
}

TEST(DriveLook, APathIsKeyedByTheDriveThatReallyHoldsItThroughLinksOnLocalDisks) {
  // A system disk with a home folder of links, a share (not a local disk)
  // with another share mounted inside it, and a local disk with a stick
  // mounted inside it. The folders are real so the links can be read; the
  // table says which drive each is.
  namespace fs = std::filesystem;
  ScratchDir dir;
  const fs::path d = dir.path();
  for (const char* f : {"home", "share/inner", "disk/usb", "local"}) fs::create_directories(d / f);
  fs::create_directory_symlink(d / "share", d / "home" / "nas");
  fs::create_directory_symlink("../share/inner", d / "home" / "rel");
  fs::create_directory_symlink("nas", d / "home" / "chain");
  fs::create_directory_symlink("loop", d / "home" / "loop");
  fs::create_directory_symlink(d / "disk" / "usb", d / "home" / "stick");
  // A link on the share itself is never read: the share may not answer.
  fs::create_directory_symlink(d / "local", d / "share" / "away");
  const auto mounts = d / "mounts";
  write_text(mounts, "/dev/sda1 / ext4 rw 0 0\n"
                     "server:/s " + (d / "share").string() + " nfs4 rw 0 0\n"
                     "//server/i " + (d / "share/inner").string() + " cifs rw 0 0\n"
                     "/dev/sdb1 " + (d / "disk").string() + " ext4 rw 0 0\n"
                     "/dev/sdc1 " + (d / "disk/usb").string() + " fuseblk rw 0 0\n");
  DriveRoots roots;
  roots.mounts = mounts;
  const struct {
    std::string path;
    std::string key;
  } cases[] = {
      {"home/nas/docs/a.txt", "share"},         // a link on the system disk to a share
      {"home/nas", "share"},                    // the link itself
      {"home/rel/x", "share/inner"},            // a relative link to a share inside a share
      {"home/chain/inner/y", "share/inner"},    // a link to a link, then a mount inside the share
      {"home/stick/photos", "disk/usb"},        // a link to a drive inside a local disk
      {"home/nas/../disk/x", "disk"},           // ".." after a link is the target's parent
      {"share/away/x", "share"},                // a link on the share is not followed
      {"share/inner/z", "share/inner"},         // a drive inside another is its own key
      {"disk/usb/a", "disk/usb"},
      {"disk/a", "disk"},
      {"home/missing/x", ""},                   // nothing there: by its text, on the system disk
      {"home/loop/x", ""},                      // a loop of links: where it was met
  };
  for (const auto& c : cases) {
    const std::string want = c.key.empty() ? std::string("/") : (d / c.key).string();
    EXPECT_EQ(drive_key_of(d / c.path, roots), want) << c.path;
  }
  EXPECT_EQ(drive_key_of("a/b", roots), "a/b") << "a relative path is its own key";
}

TEST(DriveLook, AMountIsKnownByItsIdentityInTheMountTable) {
  ScratchDir dir;
  const auto info = dir.path() / "mountinfo";
  write_text(info,
             "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "40 22 0:50 / /media/usb rw - vfat /dev/sdb1 rw\n"
             "41 22 0:51 / /media/usb\\040share rw - nfs4 server:/share rw\n"
             "57 40 0:60 / /media/usb rw - fuseblk /dev/sdc1 rw\n"
             "short line\n");
  const struct {
    const char* mount;
    const char* identity;
  } cases[] = {
      {"/", "mount:22:/"},
      {"/media/usb", "mount:57:/media/usb"},  // the mount on top of the same path
      {"/media/usb share", "mount:41:/media/usb share"},
      {"/test-drive-look/none", "path:/test-drive-look/none"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_identity(c.mount, info), c.identity) << c.mount;
}

TEST(DriveLook, ANewMountWhereAStuckOneWasIsLookedAt) {
  // A look held stuck at a mount, the mount lazily unmounted and another
  // mounted at the same path: the new one answers, the old look is still
  // counted until it ends.
  ScratchDir dir;
  const auto at = dir.path() / "m";
  std::filesystem::create_directories(at);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no mount of its own can be made here (root is needed)";
  const std::string mount = at.string();
  ASSERT_EQ(mount_point_of(at / "x"), mount);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The held look keeps the mount open, as a call held inside a hung drive does.
  EXPECT_EQ(look_at_mount<int>(mount, [release, mount] {
              const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              while (!release->load()) std::this_thread::sleep_for(1ms);
              if (fd >= 0) ::close(fd);
              return 1;
            }, 20ms),
            std::nullopt);
  ASSERT_TRUE(drive_look_stuck(mount));
  ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_FALSE(drive_look_stuck(mount)) << "the new drive is another mount";
  EXPECT_EQ(look_at_mount<int>(mount, [] { return 2; }, 30s), std::optional<int>(2));
  EXPECT_EQ(stuck_drive_looks(), 1u) << "the old look is still counted";
  release->store(true);
  EXPECT_TRUE(eventually([] { return stuck_drive_looks() == 0; }, 30s));
  (void)::umount2(at.c_str(), MNT_DETACH);
}

TEST(DriveLook, ADrivesLooksRunOnTheThreadKeptForItOneAfterAnother) {
  // A drive looked at again and again (the availability pass, the kit
  // search) starts one thread, not one per look; so does the system's disk.
  for (const char* mount : {"/test-drive-look/kept-thread", "/"}) {
    const size_t before = drive_look_threads_started();
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 50; ++i) {
      auto id = look_at_mount<std::thread::id>(mount, [] { return std::this_thread::get_id(); }, 30s);
      ASSERT_TRUE(id.has_value()) << mount;
      ran_on.insert(*id);
    }
    EXPECT_EQ(ran_on.size(), 1u) << mount;
    EXPECT_LE(drive_look_threads_started() - before, 1u) << mount;
    // A forked child has none of those threads: its look starts its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(look_at_mount<int>(mount, [] { return 5; }, 30s) == std::optional<int>(5) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mount << ": the child's look was not answered";
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Allocations made in a process other than the one that set `g_parent`.
std::atomic<pid_t> g_parent{0};
std::atomic<int> g_child_allocations{0};
void count_child_allocation(const volatile void*, size_t) {
  const pid_t parent = g_parent.load();
  if (parent != 0 && ::getpid() != parent) g_child_allocations.fetch_add(1);
}
void ignore_free(const volatile void*) {}
#endif

TEST(DriveLook, AForkedChildAllocatesNothingBeforeItCanStartItsProgram) {
#if defined(__SANITIZE_ADDRESS__)
  // A child forked while another thread of the parent allocates finds the
  // allocator's lock held for good: one allocation before exec hangs it, and
  // with it whatever waits for the program it was to start.
  ASSERT_TRUE(look_at_mount<int>("/test-drive-look/fork", [] { return 1; }, 30s).has_value());
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(count_child_allocation, ignore_free) != 0;
  ASSERT_TRUE(hooked);
  g_parent.store(::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(g_child_allocations.load() == 0 ? 0 : 1);
  g_parent.store(0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child allocated before it could exec";
#else
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#endif
}

TEST(DriveLook, SeveralLooksAtOneDriveGoInOneHandOffAndALookInsideOneRunsInPlace) {
  // The monitor's questions about one drive, each a gated look of its own,
  // asked together: one thread of the drive runs them all, the caller wakes once.
  const std::string mount = "/test-drive-look/together";
  const std::string other = "/test-drive-look/together-other";
  auto ran_on = std::make_shared<std::vector<std::thread::id>>();
  auto answers = std::make_shared<std::vector<std::optional<int>>>();
  auto batch_on = std::make_shared<std::thread::id>();
  std::vector<std::function<void()>> looks;
  looks.push_back([=] { *batch_on = std::this_thread::get_id(); });
  for (int i = 0; i < 4; ++i)
    looks.push_back([=] {
      answers->push_back(look_at_mount<int>(mount, [=] {
        ran_on->push_back(std::this_thread::get_id());
        return i;
      }));
    });
  // A look at another drive from inside is that drive's, on its own thread.
  auto other_ran_on = std::make_shared<std::optional<std::thread::id>>();
  looks.push_back([=] {
    (void)look_at_mount<int>(other, [=] {
      *other_ran_on = std::this_thread::get_id();
      return 0;
    });
  });
  ASSERT_TRUE(run_drive_looks(mount, std::move(looks), 30s));
  EXPECT_EQ(*answers, (std::vector<std::optional<int>>{0, 1, 2, 3}));
  ASSERT_EQ(ran_on->size(), 4u);
  // Each on the thread the batch was handed to: in place, not handed on.
  EXPECT_EQ(std::set<std::thread::id>(ran_on->begin(), ran_on->end()), std::set<std::thread::id>{*batch_on});
  EXPECT_NE(*batch_on, std::this_thread::get_id());
  ASSERT_TRUE(other_ran_on->has_value());
  EXPECT_NE(**other_ran_on, ran_on->front());

  // Past the deadline the batch is left behind like any look, and its drive is stuck.
  auto release = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run_drive_looks(mount, {[release] {
                                 while (!release->load()) std::this_thread::sleep_for(1ms);
                               }},
                               50ms));
  EXPECT_TRUE(drive_look_stuck(mount));
  EXPECT_EQ(look_at_mount<int>(mount, [] { return 1; }, 10s), std::nullopt);
  release->store(true);
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount); }, 30s));
}

TEST(DriveLook, AHungDriveReachedThroughALinkCostsOneThreadHoweverOftenItIsLookedAt) {
  // A link on the system's disk to a folder on a held drive, as `~/nas`
  // leads to a share: every look through it is the held drive's.
  HeldDrive held;
  if (held.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  ScratchDir dir;
  std::filesystem::create_directory_symlink(held.folder(), dir.path() / "nas");
  std::filesystem::create_directory_symlink("nas", dir.path() / "again");
  ASSERT_TRUE(held.hold());
  const size_t started = drive_look_threads_started();
  const size_t stuck = stuck_drive_looks();
  for (const char* through : {"nas/docs/a.txt", "again/x", "nas"}) {
    EXPECT_EQ(drive_key_of(dir.path() / through), "/dev/shm") << through;
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(look_at_drive<int>(dir.path() / through, [] { return 1; }, 30s), std::nullopt) << through;
  }
  EXPECT_EQ(drive_look_threads_started(), started) << "no look through the link starts a thread";
  EXPECT_EQ(stuck_drive_looks(), stuck);
  EXPECT_EQ(look_at_drive<int>(dir.path() / "local.txt", [] { return 2; }, 30s), std::optional<int>(2))
      << "the disk holding the link still answers";
}

TEST(DriveLook, TheTurnsOfALongLookRunOnOneThreadEachWithinTheDeadline) {
  const std::string mount = "/test-drive-look/turns";
  // Ten turns of a healthy read: one thread serves them all.
  {
    auto seen = std::make_shared<std::pair<std::mutex, std::set<std::thread::id>>>();
    auto turns = std::make_shared<int>(0);
    EXPECT_TRUE(run_drive_look_turns(mount, [seen, turns] {
      std::lock_guard lk(seen->first);
      seen->second.insert(std::this_thread::get_id());
      return ++*turns < 10;
    }, 5s));
    EXPECT_EQ(*turns, 10);
    EXPECT_EQ(seen->second.size(), 1u);
  }
  // A turn held past the deadline: the caller goes on, the mount counts as
  // stuck, and the thread takes no turn more once the held one returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto turns = std::make_shared<std::atomic<int>>(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_drive_look_turns(mount, [release, turns] {
    if (++*turns == 3)
      while (!release->load()) std::this_thread::sleep_for(1ms);
    return true;
  }, 3s));
  // The held turn would hold the caller for ever: it goes on at the deadline.
  // The deadline is long enough that the quick turns before it meet theirs
  // however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(drive_look_stuck(mount));
  release->store(true);
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount); }, 30s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(turns->load(), 3);
  EXPECT_EQ(stuck_drive_looks(), 0u);
}

TEST(DriveLook, AWaitForATurnOnAHungDriveEndsAtTheStopLongBeforeItsDeadline) {
  const std::string mount = "/test-drive-look/stop";
  // The turn holds, as a read on a hung drive does, until released; the
  // deadline is far past any test's run, so only the stop can end the wait.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  StopFlag stop;
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    return run_drive_look_turns(mount, [release, started] {
      started->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return false;
    }, std::chrono::hours(1), &stop);
  });
  ASSERT_TRUE(eventually([&] { return started->load(); }, 60s));
  stop.store(true);
  // A safety net only: the wait ends at the stop, not at the hour's deadline.
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get()) << "a look given up at the stop has not ended";
  // The turn left on the hung drive is counted as any look left behind, and
  // taken back once it ends.
  release->store(true);
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount); }, 60s));
  // A stop raised already: no look is begun.
  auto looked = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run_drive_look_turns(mount, [looked] { looked->store(true); return false; }, std::chrono::hours(1), &stop));
  EXPECT_FALSE(looked->load());
  ASSERT_TRUE(eventually([&] { return stuck_drive_looks() == 0; }, 60s));
}

// A look the test holds, as a call on a drive does until the drive answers:
// `began` is when its turn began; it ends once released.
struct HeldLook {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int64_t>> began = std::make_shared<std::atomic<int64_t>>(0);
  std::function<bool()> turn() const {
    return [release = release, began = began] {
      began->store(std::chrono::steady_clock::now().time_since_epoch().count());
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return false;
    };
  }
  // Whether its turn has been running longer than `d`.
  bool running_longer_than(std::chrono::milliseconds d) const {
    const int64_t b = began->load();
    return b != 0 && std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(b) > d;
  }
};

TEST(DriveLook, ADriveThatAnswersAfterItsCallerWentOnIsSlowAndItsOwnWorkWaitsForIt) {
  const std::string mount = "/test-drive-look/slow";
  EXPECT_FALSE(drive_slow(mount));
  EXPECT_EQ(drive_own_deadline(mount), kDriveLookDeadline);

  // A command's look, past its deadline: the drive is stuck and, having not
  // answered yet, as good as hung to everyone.
  HeldLook first;
  EXPECT_FALSE(run_drive_look_turns(mount, first.turn()));
  EXPECT_TRUE(drive_look_stuck(mount));
  EXPECT_TRUE(drive_look_hangs(mount)) << "a drive not known slow hangs while its look is stuck";
  EXPECT_FALSE(drive_slow(mount));
  EXPECT_TRUE(drive_look_may_answer(mount)) << "its first look is young: it may yet prove slow";
  EXPECT_FALSE(look_at_mount<int>(mount, [] { return 1; }, kSlowDriveWait))
      << "a wait as long as a slow drive's is still refused at once on a drive not known slow";

  // It answers, later than a look's deadline: the drive is slow, not gone.
  ASSERT_TRUE(eventually([&] { return first.running_longer_than(kDriveLookDeadline + 100ms); }, 60s));
  first.release->store(true);
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount); }, 60s));
  EXPECT_TRUE(drive_slow(mount));
  EXPECT_EQ(drive_own_deadline(mount), kSlowDriveWait);
  EXPECT_FALSE(drive_look_may_answer(mount)) << "nothing is stuck there now";

  // Another command's look left stuck there: a command hears "not answering"
  // at once, while the drive's own work waits for that look, then looks.
  HeldLook second;
  EXPECT_FALSE(run_drive_look_turns(mount, second.turn()));
  EXPECT_TRUE(drive_look_stuck(mount));
  EXPECT_FALSE(drive_look_hangs(mount)) << "a slow drive's stuck look is waited for by its own work";
  EXPECT_FALSE(drive_look_may_answer(mount)) << "a drive known slow is not one still to be found out";
  EXPECT_EQ(look_at_mount<int>(mount, [] { return 1; }), std::nullopt);
  auto ran_after = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<bool>> own = std::async(std::launch::async, [&] {
    return look_at_mount<bool>(mount, [ran_after, release = second.release] {
      ran_after->store(release->load());
      return true;
    }, drive_own_deadline(mount));
  });
  EXPECT_EQ(own.wait_for(100ms), std::future_status::timeout) << "it waits while the stuck look holds";
  second.release->store(true);
  ASSERT_EQ(own.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(own.get(), std::optional<bool>(true));
  EXPECT_TRUE(ran_after->load()) << "its look ran once the stuck one had ended";

  // Its own look that answers past a look's deadline is waited for.
  HeldLook late;
  std::future<bool> waited = std::async(std::launch::async, [&] {
    return run_drive_look_turns(mount, late.turn(), drive_own_deadline(mount));
  });
  ASSERT_TRUE(eventually([&] { return late.running_longer_than(kDriveLookDeadline + 100ms); }, 60s));
  EXPECT_FALSE(drive_look_stuck(mount)) << "a look its caller still waits for is not stuck";
  late.release->store(true);
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  ASSERT_TRUE(eventually([] { return stuck_drive_looks() == 0; }, 60s));
}

TEST(DriveLook, WaitingOutASlowDrivesStuckLookEndsAtTheStop) {
  const std::string mount = "/test-drive-look/slow-stop";
  // Known slow: a look answered after its caller went on.
  HeldLook first;
  EXPECT_FALSE(run_drive_look_turns(mount, first.turn()));
  ASSERT_TRUE(eventually([&] { return first.running_longer_than(kDriveLookDeadline + 100ms); }, 60s));
  first.release->store(true);
  ASSERT_TRUE(eventually([&] { return drive_slow(mount) && !drive_look_stuck(mount); }, 60s));

  HeldLook held;
  EXPECT_FALSE(run_drive_look_turns(mount, held.turn()));
  StopFlag stop;
  auto looked = std::make_shared<std::atomic<bool>>(false);
  std::future<bool> own = std::async(std::launch::async, [&] {
    return run_drive_look_turns(mount, [looked] { looked->store(true); return false; }, kSlowDriveWait, &stop);
  });
  EXPECT_EQ(own.wait_for(100ms), std::future_status::timeout);
  stop.store(true);
  // A safety net only: the wait ends at the stop, not at the slow drive's wait.
  ASSERT_EQ(own.wait_for(kSlowDriveWait / 2), std::future_status::ready);
  EXPECT_FALSE(own.get());
  EXPECT_FALSE(looked->load()) << "nothing is looked at once the stop is set";
  held.release->store(true);
  ASSERT_TRUE(eventually([] { return stuck_drive_looks() == 0; }, 60s));
}

}  // namespace
}  // namespace qv::testing
