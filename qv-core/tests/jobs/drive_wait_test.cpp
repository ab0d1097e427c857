// The give-up test for work on a drive: asked with the path the work is at, it
// answers for the drive holding that path, as the walk moves from a local
// folder into a drive that does not answer and back.
#include <gtest/gtest.h>

#include "qv-core/jobs/drive_wait.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

TEST(DriveGiveUp, AnswersForTheDriveOfEachPathItIsAskedAbout) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own at /dev/shm";
  ScratchDir local;
  const std::string here = local.path().string(), there = (drive.folder() / "share").string();
  auto gives_up = give_up_when_drive_hangs();
  EXPECT_FALSE(gives_up(here));
  EXPECT_FALSE(gives_up(there));
  ASSERT_TRUE(drive.hold());
  EXPECT_TRUE(gives_up(there));
  EXPECT_FALSE(gives_up(here)) << "the local folder's drive answers";
  EXPECT_TRUE(gives_up(there));
  drive.release();
  EXPECT_FALSE(gives_up(there));
}

}  // namespace
}  // namespace qv::testing
