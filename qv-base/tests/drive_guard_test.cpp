// The test build's drive guard: a marked thread that touches another drive
// outside the gate stops the process with the call and its stack; the data
// folder's drive, the kernel's own file systems, work in the gate and unmarked
// threads go on. The mount table is a fixture: a share mounted at /nas, the
// rest on the root drive.
#include "qv-base/drive_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef QV_DRIVE_GUARD

namespace qv::drive_guard {
namespace {

constexpr const char* kMounts =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "24 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
    "41 22 0:44 / /nas rw,relatime shared:30 - cifs //nas/share rw\n"
    "42 22 0:45 / /media/my\\040stick rw,relatime shared:31 - fuseblk /dev/sdb1 rw\n";

class DriveGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mount_table_for_test(kMounts);
    set_data_folder("/home/me/.local/share/library");
  }
  void TearDown() override { set_mount_table_for_test(""); }
};

TEST_F(DriveGuard, AMarkedThreadIsJudgedByTheDriveOfThePathsText) {
  struct Case {
    const char* path;
    bool forbidden;
  } cases[] = {
      {"/nas/photos/a.jpg", true},
      {"/nas", true},                          // the mount point is the share's own
      {"/home/me/../../nas/x", true},          // by the text, once cut of ".."
      {"/media/my stick/doc.txt", true},       // a mount point written with an escape
      {"/home/me/Documents/a.txt", false},     // the data folder's drive
      {"/nasty/a.txt", false},                 // not below /nas
      {"/proc/self/status", false},            // the kernel's own
      {"/dev/null", false},
  };
  EXPECT_FALSE(forbidden("/nas/x", -100)) << "an unmarked thread is never judged";
  {
    Marked m(Role::PoolThread);
    for (const Case& c : cases) EXPECT_EQ(forbidden(c.path, -100), c.forbidden) << c.path;
    enter_gate();
    EXPECT_FALSE(forbidden("/nas/x", -100)) << "work in the gate";
    leave_gate();
  }
  EXPECT_FALSE(forbidden("/nas/x", -100)) << "the mark ends with its scope";
  // A lock's mark follows the lock let go and taken again, and moves with it.
  HeldMark lock(Role::LibraryLock, true);
  EXPECT_TRUE(forbidden("/nas/x", -100));
  lock.release();
  EXPECT_FALSE(forbidden("/nas/x", -100));
  lock.take();
  HeldMark moved(std::move(lock));
  EXPECT_TRUE(forbidden("/nas/x", -100));
  moved.release();
  EXPECT_FALSE(forbidden("/nas/x", -100));
  // Another thread has marks of its own.
  Marked m(Role::Broadcaster);
  bool other = true;
  std::thread([&] { other = forbidden("/nas/x", -100); }).join();
  EXPECT_FALSE(other);
}

// A link on a drive that cannot hang is followed to the drive it leads to;
// one on the other drive is never read.
TEST_F(DriveGuard, ALinkIsJudgedByTheDriveItLeadsTo) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-guard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink("/nas/share", dir / "nas");
  std::filesystem::create_directory_symlink("/home/me", dir / "me");
  {
    Marked m(Role::PoolThread);
    EXPECT_TRUE(forbidden((dir / "nas" / "photos").c_str(), -100));
    EXPECT_TRUE(forbidden((dir / "nas").c_str(), -100));
    EXPECT_FALSE(forbidden((dir / "me" / "notes").c_str(), -100));
    // A call that does not follow the last link (lstat, readlink) reads the
    // link where it lies; one past it is judged by where it leads.
    EXPECT_FALSE(forbidden((dir / "nas").c_str(), -100, false));
    EXPECT_TRUE(forbidden((dir / "nas" / "photos").c_str(), -100, false));
    EXPECT_TRUE(forbidden("/nas", -100, false)) << "a mount point is that mount's";
  }
  std::filesystem::remove_all(dir);
}

// The C library's calls, the standard library's filesystem and streams all
// reach the guard: each stops a marked thread with the call named.
TEST_F(DriveGuard, EveryKindOfCallOnAnotherDriveStopsAMarkedThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto marked = [](auto touch) {
    set_mount_table_for_test(kMounts);
    Marked m(Role::LibraryLock);
    touch();
  };
  struct stat st;
  EXPECT_DEATH(marked([&] { (void)::stat("/nas/a", &st); }), "drive guard: stat\\(\"/nas/a\"\\).*library lock");
  EXPECT_DEATH(marked([] { std::error_code ec; (void)std::filesystem::exists("/nas/a", ec); }), "drive guard: ");
  EXPECT_DEATH(marked([] { std::ifstream in("/nas/a"); }), "drive guard: ");
  EXPECT_DEATH(marked([] { std::error_code ec; std::filesystem::directory_iterator it("/nas", ec); }),
               "drive guard: ");
  EXPECT_DEATH(marked([] { std::error_code ec; std::filesystem::create_directories("/nas/a/b", ec); }),
               "drive guard: ");
  // The data folder's drive goes on, and so does a look at a link itself.
  marked([&] { (void)::stat("/", &st); });
  const auto link = std::filesystem::temp_directory_path() / ("qv-guard-link-" + std::to_string(::getpid()));
  std::filesystem::create_directory_symlink("/nas/share", link);
  marked([&] {
    (void)::lstat(link.c_str(), &st);
    char buf[64];
    (void)::readlink(link.c_str(), buf, sizeof buf);
  });
  EXPECT_DEATH(marked([&] { (void)::stat(link.c_str(), &st); }), "drive guard: stat");
  std::filesystem::remove(link);
}

}  // namespace
}  // namespace qv::drive_guard

#endif
