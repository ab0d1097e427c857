// Where a person's machine keeps things on a drive that may stop answering:
// the home folder's settings, PATH's folders, a mount's source, a disk of a
// local type, a drive mounted inside a folder that is counted. Each answer
// comes back while an NTFS drive whose daemon is stopped hangs. A call that
// waits on the drive fails the test, and the drive is let go so the test can
// end. Skipped, with the reason, where no such drive can be made (no root, no
// FUSE, no ntfs-3g).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "qv-core/platform/platform_candidates.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_spawn.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/platform/ntfs_drive.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far past any bounded answer on a loaded, sanitized test build; a call that
// waits on the hung drive waits for as long as it hangs.
constexpr auto kBound = 60s;

// An environment variable set for a scope, restored at its end.
struct EnvSet {
  EnvSet(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSet() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }
  const char* name_;
  std::optional<std::string> old_;
};

class HungHome : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.emplace(dir_.path());
    if (!drive_->mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  }
  // Runs `work` beside and waits for it within kBound; past it the drive is
  // let go (so the call ends) and the test fails.
  template <class F>
  auto bounded(F work) {
    auto f = std::async(std::launch::async, work);
    if (f.wait_for(kBound) != std::future_status::ready) {
      drive_->answer();
      ADD_FAILURE() << "waited for the hung drive";
    }
    return f.get();
  }
  // Waits for `done` within kBound.
  template <class F>
  static bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  const fs::path& mnt() const { return drive_->path(); }

  ScratchDir dir_;
  std::optional<NtfsDrive> drive_;
};

// The session's settings folder on the hung drive: asking for a known folder
// reads nothing and answers the default at once; a look that may wait is
// bounded and says it was not answered; once the drive answers, the next look
// reads the file.
TEST_F(HungHome, SettingsOnAHungDriveAnswerTheDefaultThenTheFileOnceItAnswers) {
  const fs::path config = mnt() / "config";
  fs::create_directories(config);
  write_text(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  EnvSet home("HOME", (dir_.path() / "home").string());
  EnvSet xdg("XDG_CONFIG_HOME", config.string());
  ::sync();
  ASSERT_TRUE(drive_->hang());

  EXPECT_EQ(bounded([] { return known_folder_path(KnownFolderId::Documents); }),
            dir_.path() / "home" / "Documents");
  EXPECT_FALSE(bounded([] { return look_up_known_folders(); }));
  EXPECT_EQ(bounded([] { return known_folder_path(KnownFolderId::Desktop); }), dir_.path() / "home" / "Desktop");

  ASSERT_TRUE(drive_->answer());
  EXPECT_TRUE(eventually([] { return look_up_known_folders(); }));
  EXPECT_EQ(known_folder_path(KnownFolderId::Documents), dir_.path() / "home" / "文档");
}

// A drive of a local type (as the mount table says: ext4 on a loop device over
// a share looks so) that does not answer: its key is made without waiting on
// it, from the path's text.
TEST_F(HungHome, ALocalTypeDiskThatHangsIsKeyedWithoutWaiting) {
  fs::create_directories(mnt() / "a" / "b");
  std::error_code ec;
  fs::create_directory_symlink(mnt() / "a", mnt() / "link", ec);
  const fs::path through = ec ? mnt() / "a" / "b" : mnt() / "link" / "b";
  write_text(dir_.path() / "mounts", "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + mnt().string() + " ext4 rw 0 0\n");
  const DriveRoots roots{dir_.path() / "mounts"};
  EXPECT_EQ(drive_key_of(through, roots), mnt().string());  // answering: read, and still its own key
  ::sync();
  ASSERT_TRUE(drive_->hang());
  for (const fs::path& p : {through, mnt() / "a" / "b" / "c"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(bounded([&] { return drive_key_of(p, roots); }), mnt().string());
  }
}

// A disk in a file on the hung drive (an ext4 image mounted from it through a
// loop device, as a disk image or an encrypted container kept on a share is):
// the kernel's wait for such a disk cannot be broken, not even by the
// process's exit, so a look at the disk asks the drive holding its file
// first, and with that drive not answering never touches the disk.
TEST_F(HungHome, ADiskInAFileOnAHungDriveIsNeverTouched) {
  const fs::path image = mnt() / "disk.img";
  const fs::path disk = dir_.path() / "disk";
  fs::create_directories(disk);
  { std::ofstream(image, std::ios::binary).close(); }
  fs::resize_file(image, 2u << 20);
  const std::string make = "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1";
  const std::string mount = "mount -o loop '" + image.string() + "' '" + disk.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0)
    GTEST_SKIP() << "no loop device can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  fs::create_directories(disk / "a");
  write_text(disk / "a" / "x.txt", "x");
  const std::string folder = (disk / "a").string();
  EXPECT_TRUE(run_drive_look(disk.string(), [folder] {
    struct stat st {};
    (void)::stat(folder.c_str(), &st);
  }));
  // Nothing of the disk kept in memory: each of its answers must come from
  // its file.
  ::sync();
  { std::ofstream("/proc/sys/vm/drop_caches") << "3\n"; }
  ASSERT_TRUE(drive_->hang());

  const std::string file = (disk / "a" / "x.txt").string();
  EXPECT_FALSE(bounded([&] {
    return run_drive_look(disk.string(), [file] {
      struct stat st {};
      (void)::stat(file.c_str(), &st);
    });
  }));
  EXPECT_FALSE(drive_look_stuck(disk.string())) << "the disk was looked at";
  EXPECT_TRUE(drive_look_stuck(mnt().string()));
  // Whatever waits on the drive ends before the disk goes.
  ASSERT_TRUE(drive_->answer());
  EXPECT_TRUE(eventually([&] { return !drive_look_stuck(mnt().string()) && !drive_look_stuck(disk.string()); }));
}

// Disk images and vaults mounted from the hung drive: the removable drives and
// a volume's identity are read from the table and the kernel's /dev and /sys,
// never from the sources' own paths.
TEST_F(HungHome, MountSourcesOnAHungDriveAreNeverTouched) {
  write_text(mnt() / "disk.img", "x");
  const fs::path sys = dir_.path() / "sys";
  fs::create_directories(sys);
  fs::create_directories(dir_.path() / "media" / "image");
  write_text(dir_.path() / "mounts", "/dev/root / ext4 rw 0 0\n" + (mnt() / "disk.img").string() + " " +
                                         (dir_.path() / "media" / "image").string() + " vfat rw 0 0\n" +
                                         (mnt() / "vault").string() + " " + (dir_.path() / "vault").string() +
                                         " fuse.bindfs rw 0 0\n");
  const DriveRoots roots{dir_.path() / "mounts", sys, dir_.path() / "by-uuid"};
  ::sync();
  ASSERT_TRUE(drive_->hang());
  EXPECT_TRUE(bounded([&] { return list_removable_drives(roots); }).empty());
  EXPECT_FALSE(bounded([&] { return is_on_removable_drive(dir_.path() / "local", roots); }));
  EXPECT_TRUE(bounded([&] { return device_identity(dir_.path() / "media" / "image", roots); }).has_value());
}

// A healthy folder with the hung drive mounted inside it: the count passes
// over the inner drive as the scan's walk does, answers with the healthy
// files, leaves no look stuck and starts no thread per count.
TEST_F(HungHome, ACountPassesOverADriveMountedInsideTheFolder) {
  for (int i = 0; i < 3; ++i) write_text(dir_.path() / ("local-" + std::to_string(i) + ".txt"), "x");
  fs::create_directories(dir_.path() / "sub");
  write_text(dir_.path() / "sub" / "deeper.txt", "x");
  for (int i = 0; i < 5; ++i) write_text(mnt() / ("inner-" + std::to_string(i) + ".txt"), "x");
  ::sync();
  ASSERT_EQ(count_files_answered(dir_.path(), 1000), 4u + 1u);  // the image file is the fifth
  ASSERT_TRUE(drive_->hang());
  const size_t stuck_before = stuck_drive_looks();
  const size_t threads_before = drive_look_threads_started();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bounded([&] { return count_files_answered(dir_.path(), 1000); }), 5u);
  EXPECT_EQ(stuck_drive_looks(), stuck_before);
  EXPECT_LE(drive_look_threads_started(), threads_before + 3);
  EXPECT_FALSE(drive_look_stuck(mount_point_of(dir_.path())));
}

// A folder on a drive that answers with an error is not counted as empty: the
// count says why it could not count, and a drive that does not answer says so.
TEST_F(HungHome, ACountSaysWhyItCouldNotCount) {
  fs::create_directories(mnt() / "docs");
  write_text(mnt() / "docs" / "a.txt", "x");
  ASSERT_EQ(count_files_checked(mnt() / "docs", 100), 1u);
  EXPECT_EQ(count_files_checked(dir_.path() / "gone", 100), 0u);  // not there: nothing to count
  ::sync();
  ASSERT_TRUE(drive_->hang());
  auto hung = bounded([&] { return count_files_checked(mnt() / "docs", 100); });
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error(), ETIMEDOUT);
  ASSERT_TRUE(drive_->die());
  // The stuck look ends with the daemon; then the drive answers its error.
  ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount_point_of(mnt())); }));
  auto dead = bounded([&] { return count_files_checked(mnt() / "docs", 100); });
  ASSERT_FALSE(dead.has_value());
  EXPECT_NE(dead.error(), ETIMEDOUT);
  EXPECT_NE(dead.error(), 0);
}

// A folder of PATH on the hung drive: a program is found in the folders that
// answer and started by its full path, and what it starts in turn searches no
// folder that hangs. A program found on the drive before it hung is given up
// within a bound when its exec does not happen.
TEST_F(HungHome, APathFolderOnAHungDriveHoldsNoStart) {
  const fs::path hung_bin = mnt() / "bin", local_bin = dir_.path() / "bin";
  fs::create_directories(hung_bin);
  fs::create_directories(local_bin);
  const fs::path seen = dir_.path() / "path-seen-1";
  const std::string script = "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + seen.string() + "'\nexit 7\n";
  write_text(hung_bin / "qv-test-hung-only", script);
  std::error_code ec;  // ntfs-3g shows every file as executable already
  fs::permissions(hung_bin / "qv-test-hung-only", fs::perms::owner_all, ec);
  EnvSet path("PATH", hung_bin.string() + ":" + local_bin.string() + ":/usr/bin:/bin");
  // Found on the drive while it answers, and kept.
  ASSERT_EQ(find_in_path("qv-test-hung-only"), (hung_bin / "qv-test-hung-only").string());
  ::sync();
  ASSERT_TRUE(drive_->hang());

  auto ran = bounded([] { return spawn_and_wait({"qv-test-hung-only"}, 10s); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), ETIMEDOUT);
  EXPECT_FALSE(bounded([] { return spawn_detached({"qv-test-hung-only"}); }).has_value());
}

// The same PATH looked at afresh after the drive hung: the folder that does not
// answer is passed over for good measure, in the search and in the started
// program's PATH.
TEST_F(HungHome, AFreshPathLookPassesOverAFolderThatHangs) {
  const fs::path hung_bin = mnt() / "bin2", local_bin = dir_.path() / "bin2";
  fs::create_directories(hung_bin);
  fs::create_directories(local_bin);
  const fs::path seen = dir_.path() / "path-seen";
  write_text(local_bin / "qv-test-opener2", "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + seen.string() + "'\nexit 7\n");
  fs::permissions(local_bin / "qv-test-opener2", fs::perms::owner_all);
  ::sync();
  ASSERT_TRUE(drive_->hang());
  // A PATH not seen before is looked at again.
  EnvSet path("PATH", hung_bin.string() + ":" + local_bin.string() + ":/usr/bin:/bin");
  auto ran = bounded([] { return spawn_and_wait({"qv-test-opener2"}, 30s); });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 7);
  const std::string child_path = slurp(seen);
  EXPECT_EQ(child_path.find(hung_bin.string()), std::string::npos) << child_path;
  EXPECT_NE(child_path.find(local_bin.string()), std::string::npos) << child_path;
}

}  // namespace
}  // namespace qv::testing
