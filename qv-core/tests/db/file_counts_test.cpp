// The kept live-file counts: filled from the files a library already has when
// the script adds them, and put right by the check when they drifted.
#include <gtest/gtest.h>

#include "qv-core/db/file_counts.h"
#include "qv-core/db/migrations.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::column_texts;
using testing::exec;
using testing::ScratchDir;

// The kept counts and a full count of the live files, row by row.
constexpr std::string_view kKept =
    "SELECT workspace_id||'/'||source_id||'/'||state||'/'||retried||'='||n FROM file_count WHERE n<>0 ORDER BY 1";
constexpr std::string_view kFull =
    "SELECT workspace_id||'/'||source_id||'/'||state||'/'||(retries>0)||'='||COUNT(*) FROM file "
    "WHERE deleted_at IS NULL GROUP BY workspace_id,source_id,state,retries>0 ORDER BY 1";

void add_files(Db& db) {
  exec(db, "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,updated_at,"
           "deleted_at) VALUES"
           "('a','ws_personal','s1','/a','a','pdf',1,1,'keyword',0,1,1,NULL),"
           "('b','ws_personal','s1','/b','b','pdf',1,1,'keyword',0,1,1,NULL),"
           "('c','ws_personal','s1','/c','c','pdf',1,1,'queued',2,1,1,NULL),"
           "('d','ws_personal','s2','/d','d','pdf',1,1,'failed',0,1,1,NULL),"
           "('e','ws_personal','s2','/e','e','pdf',1,1,'failed',0,1,1,5)");
}

TEST(FileCounts, ALibraryUpgradedKeepsTheCountsOfItsFiles) {
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  ASSERT_TRUE(apply_schema_scripts(db, 1, 14).has_value());
  add_files(db);
  ASSERT_TRUE(migrate_library(db).has_value());
  EXPECT_EQ(column_texts(db, kKept), (std::vector<std::string>{"ws_personal/s1/keyword/0=2", "ws_personal/s1/queued/1=1",
                                                               "ws_personal/s2/failed/0=1"}));
}

TEST(FileCounts, TheCheckPutsDriftedCountsRight) {
  ScratchDir dir;
  Db db = testing::open_migrated(dir.db_path());
  add_files(db);
  auto same = verify_file_counts(db);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  // Counts that drifted every way: too high, too low, a row for no file, a
  // row missing.
  const char* drifts[] = {
      "UPDATE file_count SET n=n+3 WHERE state='keyword'",
      "UPDATE file_count SET n=0 WHERE state='failed'",
      "INSERT INTO file_count VALUES('ws_personal','s9','legacy',0,4)",
      "DELETE FROM file_count WHERE state='queued'",
  };
  for (const char* drift : drifts) {
    exec(db, drift);
    auto fixed = verify_file_counts(db);
    ASSERT_TRUE(fixed.has_value()) << drift;
    EXPECT_TRUE(*fixed) << drift;
    EXPECT_EQ(column_texts(db, kKept), column_texts(db, kFull)) << drift;
  }
}

}  // namespace
}  // namespace qv
