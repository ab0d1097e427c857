// The cloud-drive test on a mount table and by-label links made by the test,
// with a clock the test moves.
#include <gtest/gtest.h>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/sources/cloud_drive.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;

// A fake system under a scratch folder: a mount table, device files and label links. The probe's
// clock captures this object, so the tree must outlive the CloudDriveTest built from it.
struct CloudTree {
  ScratchDir dir;
  std::chrono::steady_clock::time_point now{};
  CloudDriveProbe probe() {
    CloudDriveProbe p;
    p.drives.mounts = dir.path() / "mounts";
    p.by_label = dir.path() / "by-label";
    // The clock reads the field at each call, so moving now in a test takes effect on a probe
    // already handed over.
    p.now = [this] { return now; };
    return p;
  }
  // One volume at /mnt-like folder `mp`, device `dev`, its label link.
  void volume(const std::string& dev, const std::string& fs_type, const std::string& label_link) {
    fs::create_directories(dir.path() / "dev");
    fs::create_directories(dir.path() / "by-label");
    // The device is an empty ordinary file; it only gives the label link and the mount line the
    // same path to meet at.
    write_text(dir.path() / "dev" / dev, "");
    // The root line gives paths outside g a volume of their own to fall on.
    write_text(dir.path() / "mounts", "/dev/root / ext4 rw 0 0\n" + (dir.path() / "dev" / dev).string() + " " +
                                          (dir.path() / "g").string() + " " + fs_type + " rw 0 0\n");
    // create_symlink fails if the name exists, while remove accepts a missing one.
    fs::remove(dir.path() / "by-label" / label_link);
    fs::create_symlink(dir.path() / "dev" / dev, dir.path() / "by-label" / label_link);
  }
};

TEST(CloudDrive, FatVolumeLabelledGoogleDriveCounts) {
  struct Case {
    const char* fs_type;
    const char* link;
    bool cloud;
  };
  // Labels are written with \x20 for a space. Outer spaces and letter case do not matter, but the
  // rest must match whole, so a trailing "2" fails, and so does the right label on ext4.
  const Case cases[] = {
      {"vfat", "\\x20google\\x20drive\\x20", true},
      {"msdos", "GOOGLE\\x20DRIVE", true},
      {"ext4", "Google\\x20Drive", false},
      {"vfat", "Google\\x20Drive\\x202", false},
  };
  for (const auto& c : cases) {
    CloudTree t;
    fs::create_directories(t.dir.path() / "g" / "sub");
    t.volume("sdb1", c.fs_type, c.link);
    CloudDriveTest test(t.probe());
    // a.pdf is never created, so the answer cannot depend on the file existing. The path gx below
    // shares the letters of mount point g without lying inside it.
    EXPECT_EQ(test.is_cloud_drive_path((t.dir.path() / "g" / "sub" / "a.pdf").string()), c.cloud) << c.link;
    // The longest mount point decides: a path outside it lies on the root volume.
    EXPECT_FALSE(test.is_cloud_drive_path((t.dir.path() / "gx").string())) << c.link;
  }
}

TEST(CloudDrive, APathThroughALinkLiesOnTheVolumeItLeadsTo) {
  CloudTree t;
  fs::create_directories(t.dir.path() / "g" / "sub");
  t.volume("sdb1", "vfat", "Google\\x20Drive");
  // By its text the link lies on the root volume; only following it leads into g.
  fs::create_directory_symlink(t.dir.path() / "g" / "sub", t.dir.path() / "link");
  CloudDriveTest test(t.probe());
  EXPECT_TRUE(test.is_cloud_drive_path((t.dir.path() / "link" / "a.pdf").string()));
  EXPECT_TRUE(test.is_cloud_drive_path((t.dir.path() / "link").string()));
  EXPECT_FALSE(test.is_cloud_drive_path((t.dir.path() / "other" / "a.pdf").string()));
}

TEST(CloudDrive, VerdictStandsSixtySecondsPerVolume) {
  CloudTree t;
  fs::create_directories(t.dir.path() / "g");
  t.volume("sdb1", "vfat", "Google\\x20Drive");
  CloudDriveTest test(t.probe());
  const std::string p = (t.dir.path() / "g" / "a.pdf").string();
  EXPECT_TRUE(test.is_cloud_drive_path(p));
  // Another FAT stick at the same mount point.
  t.volume("sdc1", "vfat", "STICK");
  // The device and label have already changed, but a verdict 59 seconds old is still given.
  t.now += std::chrono::seconds(59);
  EXPECT_TRUE(test.is_cloud_drive_path(p));
  // At exactly 60 seconds the verdict has expired and the new label is read.
  t.now += std::chrono::seconds(1);
  EXPECT_FALSE(test.is_cloud_drive_path(p));
  EXPECT_FALSE(test.is_cloud_drive_path("relative/a.pdf"));
}

}  // namespace
}  // namespace qv
