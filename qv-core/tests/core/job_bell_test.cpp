// The job bell rings the workers for a commit that wrote the job queue, on
// whichever connection the library lock hands out, one put in at the address
// of a closed one included.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qv-core/core/job_bell.h"
#include "qv-core/core/stop_flag.h"

namespace qv {
namespace {

void run(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

TEST(JobBell, RingsForACommitThatWroteAJobOnAConnectionAtAnEarlierOnesAddress) {
  StopFlag flag;
  JobBell bell(flag);
  StopFlag::Sleeper worker(flag, kWakeOnJob);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  run(db, "CREATE TABLE job(id); CREATE TABLE other(id)");
  bell.attach(db);
  run(db, "INSERT INTO other VALUES(1)");
  EXPECT_EQ(worker.rung(), 0u);
  run(db, "INSERT INTO job VALUES(1)");
  EXPECT_EQ(worker.rung(), 1u);
  // A new connection given the closed one's memory has none of the bell's hooks.
  sqlite3_update_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  bell.attach(db);
  run(db, "INSERT INTO job VALUES(2)");
  EXPECT_EQ(worker.rung(), 2u);
  sqlite3_close(db);
}

}  // namespace
}  // namespace qv
