// A rescan reads its source's rows beside the library lock: under the lock
// it reads only what changed since, and what another writer changed between
// that read and the locked step is judged as it is then, as a comparison made
// whole under the lock judges it.
// The library's SQLite is built with its pre-update hook; this declares it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "qv-core/db/db.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

// Counts the rows the library connection's statements give from the `file`
// table while the counter lives. The connection is used only under the
// library lock, so these are the file rows read under it.
class FileRowsUnderTheLock {
 public:
  explicit FileRowsUnderTheLock(CoreState& core) : core_(core) {
    sqlite3_trace_v2(LibraryLock(core_).db().handle(), SQLITE_TRACE_ROW, count, &rows_);
  }
  ~FileRowsUnderTheLock() { sqlite3_trace_v2(LibraryLock(core_).db().handle(), 0, nullptr, nullptr); }
  int64_t rows() const { return rows_; }

 private:
  static int count(unsigned, void* rows, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    const std::string_view text = sql ? sql : "";
    for (size_t at = text.find("FROM file"); at != std::string_view::npos; at = text.find("FROM file", at + 1)) {
      const size_t after = at + 9;
      if (after == text.size() || !(std::isalnum(static_cast<unsigned char>(text[after])) || text[after] == '_')) {
        ++*static_cast<int64_t*>(rows);
        break;
      }
    }
    return 0;
  }
  CoreState& core_;
  int64_t rows_ = 0;
};

class ScanCompareTest : public JobsTest {
 protected:
  static constexpr int kFiller = 40;

  // A scanned source of a.txt, b.txt, c.txt, a placeholder cloud.txt that is
  // only in the cloud, and kFiller more files; its id.
  std::string scanned_source(const std::filesystem::path& root) {
    const std::string src = add_source(root);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) put(root / name, name);
    put(root / "cloud.txt", "placeholder");
    const std::string attrs = "441000";
    EXPECT_EQ(::lsetxattr((root / "cloud.txt").c_str(), "user.qv.attrs", attrs.data(), attrs.size(), 0), 0);
    for (int i = 0; i < kFiller; ++i) put(root / ("more" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"), "x");
    EXPECT_EQ(job_status(scan(src)), "done");
    return src;
  }
  std::string scan(const std::string& source_id) {
    std::string job = queue_job("scan", std::nullopt, source_id, clock);
    clock += 10;
    EXPECT_TRUE(run_one_job(core));
    return job;
  }
  // The detail of the scan's change-log row; "none" without one.
  std::string change_detail(const std::string& job) {
    return scalar_text(db(), "SELECT coalesce(MAX(detail),'none') FROM change_log WHERE entity='scan_job' AND entity_id=?1",
                       {job})
        .value_or("<null>");
  }
  // One column of a path's row as text: "<null>" for NULL, "<none>" without a row.
  std::string column(const std::filesystem::path& p, const char* col) {
    return scalar_text(db(), std::string("SELECT coalesce(CAST(") + col + " AS TEXT),'<null>') FROM file WHERE path=?1",
                       {p.string()})
        .value_or("<none>");
  }
  int64_t count_rows(const std::string& source_id) {
    return scalar_int(db(), "SELECT COUNT(*) FROM file WHERE source_id=?1 AND deleted_at IS NULL", {source_id});
  }
  int64_t file_mtime(const std::filesystem::path& p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0);
    return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1'000'000;
  }
  // Runs a statement with one text parameter on the keyword writer's connection.
  void on_writer_connection(const char* sql, const std::string& param) {
    std::lock_guard hold(core->keyword_index->lock());
    sqlite3* w = core->keyword_index->db();
    watch_file_changes(w);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(w, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  void SetUp() override {
    JobsTest::SetUp();
    // The walk reads the placeholder marks from an extended attribute.
    ::setenv("QV_TEST_FILE_ATTRS", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("QV_TEST_FILE_ATTRS");
    JobsTest::TearDown();
  }
};

TEST_F(ScanCompareTest, AnUnchangedRescanReadsNoFileRowUnderTheLibraryLock) {
  const auto root = dir.path() / "docs";
  const std::string src = scanned_source(root);
  const int64_t rows = count_rows(src);
  ASSERT_EQ(rows, kFiller + 4);
  const int64_t updated = scalar_int(db(), "SELECT MAX(updated_at) FROM file");
  const int64_t generations = scalar_int(db(), "SELECT SUM(generation) FROM file");
  int64_t read_under_lock = 0;
  std::string job;
  {
    FileRowsUnderTheLock counter(*core);
    job = scan(src);
    read_under_lock = counter.rows();
  }
  EXPECT_EQ(job_status(job), "done");
  // The whole comparison read every row of the source under the lock; now
  // only the look whether the source has rows at all is left.
  EXPECT_LE(read_under_lock, 1);
  EXPECT_EQ(change_detail(job), "none");
  EXPECT_EQ(scalar_int(db(), "SELECT MAX(updated_at) FROM file"), updated);
  EXPECT_EQ(scalar_int(db(), "SELECT SUM(generation) FROM file"), generations);
  EXPECT_EQ(scalar_int(db(), "SELECT discovered FROM source WHERE id=?1", {src}), rows);
  EXPECT_NE(core->log.entries().back().msg.find("新增 0、变更 0、移除 0"), std::string::npos);
  EXPECT_NE(core->log.entries().back().msg.find("其中 1 个在云盘里"), std::string::npos);
}

// Between the read beside the lock and the locked step another writer
// changes the rows the read relied on; each change is judged as it stands.
TEST_F(ScanCompareTest, RowsChangedBetweenTheReadAndTheLockedStepAreJudgedAsTheyAreThen) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> before;  // on disk, before the rescan
    std::function<void(const std::filesystem::path&)> between;
    const char* detail;                                          // of the change log
    std::function<void(const std::filesystem::path&)> check;
    bool whole = false;  // what changed cannot be told: compared whole under the lock
  };
  const std::string other = add_source(dir.path() / "elsewhere", "别处");
  const auto nothing = [](const std::filesystem::path&) {};
  const std::vector<Case> cases = {
      {"a row made older, as a changed setting makes it",
       nothing,
       [&](const std::filesystem::path& root) {
         exec(db(), "UPDATE file SET mtime=0 WHERE path=?1", {(root / "a.txt").string()});
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) {
         EXPECT_EQ(column(root / "a.txt", "mtime"), std::to_string(file_mtime(root / "a.txt")));
         EXPECT_EQ(column(root / "a.txt", "state"), "queued");
       }},
      {"a row read meanwhile (its state only changed)",
       nothing,
       [&](const std::filesystem::path& root) {
         exec(db(), "UPDATE file SET state='keyword' WHERE path=?1", {(root / "a.txt").string()});
       },
       "none",
       [&](const std::filesystem::path& root) { EXPECT_EQ(column(root / "a.txt", "state"), "keyword"); }},
      {"a row marked deleted",
       nothing,
       [&](const std::filesystem::path& root) {
         exec(db(), "UPDATE file SET deleted_at=5 WHERE path=?1", {(root / "b.txt").string()});
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) { EXPECT_EQ(column(root / "b.txt", "deleted_at"), "<null>"); }},
      {"a placeholder's row marked failed",
       nothing,
       [&](const std::filesystem::path& root) {
         exec(db(), "UPDATE file SET state='failed' WHERE path=?1", {(root / "cloud.txt").string()});
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) { EXPECT_EQ(column(root / "cloud.txt", "state"), "cloud"); }},
      {"a new file's row written meanwhile under another source",
       [&](const std::filesystem::path& root) { put(root / "d.txt", "delta"); },
       [&](const std::filesystem::path& root) {
         exec(db(),
              "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
              "VALUES('meanwhile','ws_personal',?1,?2,'d.txt','txt',5,?3,'keyword',1,1)",
              {other, (root / "d.txt").string(), file_mtime(root / "d.txt")});
       },
       "none",
       [&](const std::filesystem::path& root) {
         EXPECT_EQ(column(root / "d.txt", "id"), "meanwhile");
         EXPECT_EQ(column(root / "d.txt", "state"), "keyword");
       }},
      {"a vanished file's row moved meanwhile to another source",
       [&](const std::filesystem::path& root) { std::filesystem::remove(root / "c.txt"); },
       [&](const std::filesystem::path& root) {
         exec(db(), "UPDATE file SET source_id=?1 WHERE path=?2", {other, (root / "c.txt").string()});
       },
       "none",
       [&](const std::filesystem::path& root) {
         EXPECT_EQ(column(root / "c.txt", "deleted_at"), "<null>");
         EXPECT_EQ(column(root / "c.txt", "source_id"), other);
       }},
      {"a row changed by the keyword writer's connection, not yet reported",
       nothing,
       [&](const std::filesystem::path& root) {
         on_writer_connection("UPDATE file SET size=0 WHERE path=?1", (root / "c.txt").string());
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) { EXPECT_EQ(column(root / "c.txt", "size"), "5"); }},
      {"a row changed while another pre-update hook hid it",
       nothing,
       [&](const std::filesystem::path& root) {
         LockedDb held = db();
         sqlite3_preupdate_hook(
             held->handle(), [](void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64) {},
             nullptr);
         exec(held, "UPDATE file SET mtime=0 WHERE path=?1", {(root / "a.txt").string()});
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) {
         EXPECT_EQ(column(root / "a.txt", "mtime"), std::to_string(file_mtime(root / "a.txt")));
       },
       true},
      {"a row changed by a connection nothing follows",
       nothing,
       [&](const std::filesystem::path& root) {
         // Another program with the library open, as an earlier release started beside this one.
         auto third = open_library_db(core->data_dir / "library.db");
         ASSERT_TRUE(third.has_value());
         exec(*third, "UPDATE file SET mtime=0, size=0 WHERE path=?1", {(root / "b.txt").string()});
       },
       "added=0,changed=1,removed=0",
       [&](const std::filesystem::path& root) {
         EXPECT_EQ(column(root / "b.txt", "mtime"), std::to_string(file_mtime(root / "b.txt")));
         EXPECT_EQ(column(root / "b.txt", "size"), "5");
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = dir.path() / ("case" + std::to_string(n++));
    const std::string src = scanned_source(root);
    c.before(root);
    bool told = false;
    services->jobs.scan_rows_read = [&](CoreState&) {
      told = true;
      c.between(root);
    };
    int64_t read_under_lock = 0;
    std::string job;
    {
      FileRowsUnderTheLock counter(*core);
      job = scan(src);
      read_under_lock = counter.rows();
    }
    services->jobs.scan_rows_read = nullptr;
    {
      std::lock_guard hold(core->keyword_index->lock());
      report_file_changes(core->keyword_index->db());
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(job_status(job), "done");
    EXPECT_EQ(change_detail(job), c.detail);
    c.check(root);
    if (c.whole) EXPECT_GE(read_under_lock, kFiller);
    else EXPECT_LT(read_under_lock, 5) << "read under the lock";
    // A further rescan finds nothing left to change.
    const std::string again = scan(src);
    EXPECT_EQ(change_detail(again), "none");
  }
}

// A stop while the locked step writes what a rescan found rolls it all back,
// as it does for a whole comparison.
TEST_F(ScanCompareTest, AStopWhileARescanWritesRollsItBackAndQueuesItAgain) {
  const auto root = dir.path() / "docs";
  const std::string src = scanned_source(root);
  for (int i = 0; i < 1500; ++i) put(root / ("new" + std::to_string(i / 500)) / ("n" + std::to_string(i) + ".txt"), "y");
  std::filesystem::remove(root / "a.txt");
  put(root / "b.txt", "bravo, longer now");
  {
    LockedDb held = db();
    ASSERT_EQ(sqlite3_create_function_v2(
                  held->handle(), "raise_stop", 0, SQLITE_UTF8, core.get(),
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    static_cast<CoreState*>(sqlite3_user_data(ctx))->stop.store(true);
                    sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  exec(db(), "CREATE TEMP TRIGGER stop_on_new_rows AFTER INSERT ON file BEGIN SELECT raise_stop(); END");
  const int64_t jobs = scalar_int(db(), "SELECT COUNT(*) FROM job");
  const std::string job = queue_job("scan", std::nullopt, src, clock);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "queued");
  EXPECT_EQ(count_rows(src), kFiller + 4);
  EXPECT_EQ(column(root / "a.txt", "deleted_at"), "<null>");
  EXPECT_EQ(column(root / "b.txt", "size"), "5");
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM job"), jobs + 1);

  exec(db(), "DROP TRIGGER temp.stop_on_new_rows");
  core->stop.store(false);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(change_detail(job), "added=1500,changed=1,removed=1");
  EXPECT_EQ(count_rows(src), kFiller + 4 + 1500 - 1);
}

}  // namespace
}  // namespace qv::testing
