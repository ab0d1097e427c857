// The judgement of whether a source's folder is there to be scanned, from the
// drive its last scan found it on and the folder's and its parent's drives now.
#include <gtest/gtest.h>

#include <optional>

#include "qv-core/jobs/scan_root.h"

namespace qv::testing {
namespace {

// Devices: the parent folder's drive, the drive mounted on the folder at the
// last scan, another drive.
constexpr uint64_t kParent = 2049, kDrive = 41, kOther = 52;

FolderNow folder_on(uint64_t device, uint64_t parent = kParent) { return FolderNow{true, false, device, parent}; }

TEST(ScanRootTest, OnlyAFolderThatWasAMountPointAndLiesOnItsParentsDriveNowIsAway) {
  struct Case {
    const char* name;
    std::optional<SourceDrive> last;
    FolderNow now;
    bool there;
  };
  const SourceDrive mounted{kDrive, true};
  const Case cases[] = {
      {"the drive is still mounted there", mounted, folder_on(kDrive), true},
      {"the drive left the bare folder on its parent's drive", mounted, folder_on(kParent), false},
      {"the drive mounted again, numbered anew (a FUSE drive)", mounted, folder_on(kOther), true},
      {"the folder is gone with its drive", mounted, FolderNow{}, false},
      {"the device cannot be told", mounted, folder_on(0, 0), true},
      {"the parent's device cannot be told", mounted, folder_on(kParent, 0), true},
      {"a folder that was never a mount point, on its parent's drive", SourceDrive{kParent, false}, folder_on(kParent),
       true},
      {"a folder that was never a mount point, moved onto another drive", SourceDrive{kParent, false},
       folder_on(kOther), true},
      {"never scanned: no mark", std::nullopt, folder_on(kParent), true},
      {"never scanned and missing", std::nullopt, FolderNow{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_folder_there(c.last, c.now), c.there);
  }
}

TEST(ScanRootTest, AScanKeepsWhetherTheFolderWasAMountPointAndTheMarkReadsBack) {
  EXPECT_EQ(source_drive_of(folder_on(kDrive)), (SourceDrive{kDrive, true}));
  EXPECT_EQ(source_drive_of(folder_on(kParent)), (SourceDrive{kParent, false}));
  EXPECT_EQ(source_drive_of(folder_on(kDrive, 0)), (SourceDrive{kDrive, false}));
  for (const SourceDrive d : {SourceDrive{kDrive, true}, SourceDrive{kParent, false}, SourceDrive{0, false}})
    EXPECT_EQ(parse_source_drive(source_drive_text(d)), d);
  for (const char* bad : {"", "41", "mount", "41 mounted", "-1 mount", "41 mount ", " 41 mount"})
    EXPECT_EQ(parse_source_drive(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qv::testing
