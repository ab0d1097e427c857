// The saved-copy recovery of the core open: copies an earlier run left queued
// or running fail as interrupted and lose their staging folders; everything
// else under the staging root is left alone.
#include <gtest/gtest.h>

#include <fstream>

#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Opens the core over a database and staging root prepared as if an earlier run had stopped
// midway. The rows are written through a connection that is closed again before open_core, since
// the recovery takes place inside that open. Afterwards the rows are read back as text and each
// staging entry is checked, and a direct second call must find nothing to do.
TEST(MailCopyRecovery, TheOpenFailsUnfinishedCopiesAndClearsOnlyTheirStagingFolders) {
  ScratchDir dir;
  {
    Db db = open_migrated(dir.db_path());
    exec(db, R"sql(
      INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,dest_path,error,
          created_at,updated_at) VALUES
        ('run','ws_personal','local_user','s1','l1','running',33,'{"m":1}','/d/x',NULL,1,1),
        ('que','ws_personal','local_user','s2','l1','queued',0,'{}',NULL,NULL,1,1),
        ('don','ws_personal','local_user','s3','l1','complete',100,'{}','/d/y',NULL,1,1),
        ('fai','ws_personal','local_user','s4','l1','failed',0,'{}',NULL,'old',1,1);
    )sql");
  }
  const fs::path root = dir.path() / "mail-b-copy-stage";
  fs::create_directories(root / "run" / "2026-12");
  std::ofstream(root / "run" / "2026-12" / "a.eml") << "x";
  // The folder of a copy that is already complete; the open removes this one too. The next two
  // belong to no row and stay.
  fs::create_directories(root / "don");
  fs::create_directories(root / "unknown");
  fs::create_directories(root / "bad.name");
  std::ofstream(root / "fai") << "a plain file named after a copy";
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "keep") << "k";
  // A link where the queued copy's folder would be: the row still fails as interrupted, but the
  // link and what it points to must survive.
  fs::create_directory_symlink(dir.path() / "outside", root / "que");

  auto core = open_core(dir.path(), assemble_core_services());
  ASSERT_TRUE(core) << core.error().msg;
  auto rows = db_query_list(LibraryLock(**core).db(),
                            "SELECT id||'|'||status||'|'||progress||'|'||COALESCE(error,'-')||'|'||"
                            "COALESCE(dest_path,'-') FROM mail_b_copy ORDER BY id",
                            {}, [](DbRow& r) { return r.text(0); });
  ASSERT_TRUE(rows);
  // The interrupted rows keep their progress and dest_path, such as 33 and /d/x for run; only
  // status and error change. The error of the copy that had already failed stays "old".
  EXPECT_EQ(*rows, (std::vector<std::string>{"don|complete|100|-|/d/y", "fai|failed|0|old|-",
                                             "que|failed|0|上次收藏在关闭前中断；可以重试。|-",
                                             "run|failed|33|上次收藏在关闭前中断；可以重试。|/d/x"}));
  EXPECT_FALSE(fs::exists(root / "run"));
  EXPECT_FALSE(fs::exists(root / "don"));
  EXPECT_TRUE(fs::is_directory(root / "unknown"));
  EXPECT_TRUE(fs::is_directory(root / "bad.name"));
  EXPECT_TRUE(fs::is_regular_file(root / "fai"));
  EXPECT_TRUE(fs::is_symlink(root / "que"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
  // Nothing left to recover the second time.
  EXPECT_EQ(recover_interrupted_copies(**core), 0);
}

}  // namespace
}  // namespace qv::testing
