// A crash loses no committed work: a process indexing a folder is killed with
// SIGKILL mid-run (or stopped as a shutdown stops it), and a new start on the
// same data folder brings every file to its end state with one keyword
// document and one finished parse job each. The workers write their documents
// themselves, or hand them to the keyword writer's thread as the program does.
// Pictures kept by their name only, whose documents are written after the
// scan's commit, are all found by name after a run ended right after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qv-base/id.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kFiles = 120;

int64_t count_in(const std::filesystem::path& db_path, std::string_view sql) {
  Db db = open_db(db_path);
  auto n = query_count_dynamic(db, sql, {});
  return n ? *n : -1;
}

// A library in `data` with one source, `folder`, whose first scan waits in the queue.
void library_with_queued_scan(const std::filesystem::path& data, const std::filesystem::path& folder,
                              const std::string& label) {
  auto core = open_core(data, assemble_core_services());
  ASSERT_TRUE(core.has_value());
  LibraryLock lk(**core);
  exec(lk.db(),
       "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('s','ws_personal',?2,?1,"
       "'local_user',1)",
       {folder.string(), label});
  ASSERT_TRUE(enqueue_scan(lk.db(), "s", new_keyed_text("msg.batch.rescan", "重新扫描 " + label)));
}

// Ends the first run in `child`: killed with SIGKILL once `ready` returns, or
// left to stop by itself; either way it must end as asked.
void end_first_run(pid_t child, bool killed, const std::function<void()>& ready) {
  int status = 0;
  if (killed) {
    ready();
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
  } else {
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
}

// How the first run indexes and how it ends.
struct RestartCase {
  const char* name;
  bool writer_thread;
  bool killed;  // SIGKILL; otherwise the stop flag, then the threads joined in start order
};

class PipelineRestart : public ::testing::TestWithParam<RestartCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, PipelineRestart,
                         ::testing::Values(RestartCase{"KilledWorkersWriting", false, true},
                                           RestartCase{"KilledWriterThread", true, true},
                                           RestartCase{"StoppedWriterThread", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PipelineRestart, AnInterruptedRunIsFinishedByTheNextStartWithNothingLostOrDoubled) {
  const RestartCase& c = GetParam();
  ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto docs = dir.path() / "docs";
  std::filesystem::create_directories(docs);
  for (int i = 0; i < kFiles; ++i)
    put_file(docs / ("note" + std::to_string(i) + ".txt"), "word" + std::to_string(i) + " shared text");
  put_file(docs / "old.doc", "legacy");
  ASSERT_NO_FATAL_FAILURE(library_with_queued_scan(data, docs, "docs"));

  const auto db_path = data / "library.db";
  auto some_indexed = [&] {
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(20ms);
      if (count_in(db_path, "SELECT COUNT(*) FROM file WHERE state='keyword'") >= 10) return;
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto core = open_core(data, assemble_core_services());
    if (!core) _exit(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([c = *core] { run_next_job(c); });
    if (c.writer_thread) threads.emplace_back([c = *core] { run_keyword_writer(c); });
    if (c.killed) {
      for (;;) std::this_thread::sleep_for(1s);  // ended by SIGKILL
    }
    some_indexed();
    (*core)->stop.store(true);
    for (auto& t : threads) t.join();
    // Stopped, nothing is left half done: no job still running, every
    // finished parse with its document.
    Db db = open_db(db_path);
    auto running = query_count_dynamic(db, "SELECT COUNT(*) FROM job WHERE status='running'", {});
    auto bare = query_count_dynamic(db,
                                    "SELECT COUNT(*) FROM job j WHERE j.kind='parse' AND j.status='done' AND NOT "
                                    "EXISTS(SELECT 1 FROM search_docs d WHERE d.file_id=j.file_id)",
                                    {});
    _exit(running && *running == 0 && bare && *bare == 0 ? 0 : 4);
  }
  // Killed once some files are indexed and others are not yet.
  ASSERT_NO_FATAL_FAILURE(end_first_run(child, c.killed, some_indexed));
  const int64_t done_before = count_in(db_path, "SELECT COUNT(*) FROM file WHERE state='keyword'");
  EXPECT_GT(done_before, 0);
  EXPECT_LT(done_before, kFiles);  // killed mid-run, not after it

  auto core = open_core(data, assemble_core_services());
  ASSERT_TRUE(core.has_value());
  int guard = 0;
  while (guard++ < 1000 && run_one_job(*core)) {
  }
  LibraryLock lk(**core);
  EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM file WHERE state='keyword' AND deleted_at IS NULL"), kFiles);
  EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM file WHERE state='legacy'"), 1);
  EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM job WHERE status IN ('queued','running')"), 0);
  // One finished parse job per readable file, one keyword document per file.
  EXPECT_EQ(scalar_int(lk.db(),
                       "SELECT COUNT(*) FROM (SELECT file_id FROM job WHERE kind='parse' AND status='done' "
                       "GROUP BY file_id HAVING COUNT(*)=1)"),
            kFiles);
  EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM search_docs"), kFiles + 1);
}

// How a run that has just committed the rows of many pictures ends.
struct NameOnlyCase {
  const char* name;
  bool killed;  // SIGKILL; otherwise the stop flag, then the threads joined
};

class NameOnlyRestart : public ::testing::TestWithParam<NameOnlyCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, NameOnlyRestart,
                         ::testing::Values(NameOnlyCase{"Killed", true}, NameOnlyCase{"Stopped", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NameOnlyRestart, PicturesWhoseRowsWereInAreAllFoundByNameAfterTheNextStart) {
  constexpr int kPictures = 3000;
  const NameOnlyCase& c = GetParam();
  ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto photos = dir.path() / "photos";
  std::filesystem::create_directories(photos);
  for (int i = 0; i < kPictures; ++i) put_file(photos / ("photo" + std::to_string(i) + ".jpg"), "");
  ASSERT_NO_FATAL_FAILURE(library_with_queued_scan(data, photos, "photos"));

  const auto db_path = data / "library.db";
  // The moment the scan's comparison has committed: every row is in.
  auto rows_in = [&] {
    for (int i = 0; i < 3000; ++i) {
      if (count_in(db_path, "SELECT COUNT(*) FROM file WHERE deleted_at IS NULL") >= kPictures) return;
      std::this_thread::sleep_for(5ms);
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto core = open_core(data, assemble_core_services());
    if (!core) _exit(3);
    std::vector<std::thread> threads;
    threads.emplace_back([c = *core] { run_next_job(c); });
    threads.emplace_back([c = *core] { run_keyword_writer(c); });
    if (c.killed) {
      for (;;) std::this_thread::sleep_for(1s);  // ended by SIGKILL
    }
    rows_in();
    (*core)->stop.store(true);
    for (auto& t : threads) t.join();
    _exit(0);
  }
  ASSERT_NO_FATAL_FAILURE(end_first_run(child, c.killed, rows_in));
  ASSERT_EQ(count_in(db_path, "SELECT COUNT(*) FROM file WHERE deleted_at IS NULL"), kPictures);

  auto core = open_core(data, assemble_core_services());
  ASSERT_TRUE(core.has_value());
  int guard = 0;
  while (guard++ < 1000 && run_one_job(*core)) {
  }
  {
    LibraryLock lk(**core);
    EXPECT_EQ(scalar_int(lk.db(), "SELECT COUNT(*) FROM search_docs"), kPictures);
    EXPECT_EQ(scalar_int(lk.db(),
                         "SELECT COUNT(*) FROM file f WHERE NOT EXISTS(SELECT 1 FROM search_docs d WHERE "
                         "d.file_id=f.id)"),
              0);
  }
  for (int i : {0, kPictures / 2, kPictures - 1}) {
    const std::string name = "photo" + std::to_string(i);
    auto found = search::keyword_search(*(*core)->keyword_index, {"ws_personal", name});
    ASSERT_TRUE(found.has_value());
    ASSERT_FALSE(found->hits.empty()) << name;
    EXPECT_EQ(scalar_text(LibraryLock(**core).db(), "SELECT name FROM file WHERE id=?1", {found->hits[0].file_id}),
              name + ".jpg");
  }
}

}  // namespace
}  // namespace qv::testing
