// The pipeline fixture's own promise: a test's read of the library runs with
// the library lock held, so it never shares the connection with a worker.
#include <gtest/gtest.h>

#include <thread>

#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using JobsFixture = JobsTest;

TEST_F(JobsFixture, ATestsStatementHoldsTheLibraryLockUntilItEnds) {
  // What a worker's thread finds while the statement given db() runs.
  auto lock_free_during = [this](Db& db) {
    bool free = false;
    std::thread worker([&] { free = LibraryLock(*core, std::try_to_lock).owns(); });
    worker.join();
    EXPECT_TRUE(db.handle() != nullptr);
    return free;
  };
  EXPECT_FALSE(lock_free_during(db()));
  // Once the statement is over the workers have it again.
  EXPECT_TRUE(LibraryLock(*core, std::try_to_lock).owns());
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job"), 0);
}

TEST_F(JobsFixture, TakingTheConnectionTwiceInOneStatementStopsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A value read inside another read's arguments: both want the connection at once.
  EXPECT_DEATH((void)scalar_int(db(), "SELECT ?1", {scalar_int(db(), "SELECT 1")}), "already taken on this thread");
}

}  // namespace
}  // namespace qv::testing
