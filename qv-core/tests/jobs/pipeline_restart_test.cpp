// A crash loses no committed work: a process indexing a folder is killed with
// SIGKILL mid-run (or stopped as a shutdown stops it), and a new start on the
// same data folder brings every file to its end state with one keyword
// document and one finished parse job each. The workers write their documents
// themselves, or hand them to the keyword writer's thread as the program does.
// Pictures kept by their name only, whose documents are written after the
// scan's commit, are all found by name after a run ended right after it.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
// Files the first run has read when it is ended, at least; past this many
// reads the next ones wait for its end, so it always ends mid-run however
// slowly the test's own look at the library comes round.
constexpr int kIndexedAtEnd = 10;
constexpr int kReadsBeforeHold = 60;
// How long the test waits for the first run to get where it is ended: far
// past any machine's time, a bound only.
constexpr auto kIndexingBound = std::chrono::minutes(3);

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

// Ends the first run in `child`: killed with SIGKILL once `ready` says it is
// time, or left to stop by itself; either way it must end as asked.
void end_first_run(pid_t child, bool killed, const std::function<bool()>& ready) {
  int status = 0;
  if (killed) {
    const bool in_time = ready();
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ASSERT_TRUE(in_time) << "the first run never got that far";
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
    for (const auto until = std::chrono::steady_clock::now() + kIndexingBound;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      if (count_in(db_path, "SELECT COUNT(*) FROM file WHERE state='keyword'") >= kIndexedAtEnd) return true;
    }
    return false;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto services = assemble_core_services();
    StopFlag* stop = nullptr;
    std::atomic<int> reads{0};
    services->jobs.parse_document = [read = services->jobs.parse_document, &stop, &reads](const std::string& path) {
      if (reads.fetch_add(1) >= kReadsBeforeHold) (void)stop->sleep_for(kIndexingBound);
      return read(path);
    };
    auto core = open_core(data, services);
    if (!core) _exit(3);
    stop = &(*core)->stop;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([c = *core] { run_next_job(c); });
    if (c.writer_thread) threads.emplace_back([c = *core] { run_keyword_writer(c); });
    if (c.killed) {
      for (;;) std::this_thread::sleep_for(1s);  // ended by SIGKILL
    }
    if (!some_indexed()) {
      fprintf(stderr, "the first run never read %d files\n", kIndexedAtEnd);
      _exit(4);
    }
    (*core)->stop.store(true);
    for (auto& t : threads) t.join();
    // Stopped, nothing is left half done: every finished read has its
    // document, and no file shows as read without one. A job whose step met
    // the stop may be left claimed, its file still waiting: its put-back, like
    // every wait for the library past the stop, gives up while another thread
    // holds the library (the other worker's own put-back, the keyword
    // writer's last transaction), and the next start queues it again, which
    // the rest of this test checks.
    Db db = open_db(db_path);
    const struct {
      const char* what;
      const char* sql;
    } half_done[] = {
        {"finished reads without their document",
         "SELECT COUNT(*) FROM job j WHERE j.kind='parse' AND j.status='done' AND NOT EXISTS(SELECT 1 FROM "
         "search_docs d WHERE d.file_id=j.file_id)"},
        {"files shown as read without their document",
         "SELECT COUNT(*) FROM file f WHERE f.state IN ('keyword','legacy') AND NOT EXISTS(SELECT 1 FROM "
         "search_docs d WHERE d.file_id=f.id)"},
        {"jobs left claimed whose file shows as read",
         "SELECT COUNT(*) FROM job j JOIN file f ON f.id=j.file_id WHERE j.status='running' AND f.state NOT IN "
         "('queued','parsing')"},
    };
    int code = 0;
    for (const auto& h : half_done) {
      auto n = query_count_dynamic(db, h.sql, {});
      if (n && *n == 0) continue;
      fprintf(stderr, "after the stop: %s: %lld\n", h.what, n ? static_cast<long long>(*n) : -1LL);
      code = 5;
    }
    _exit(code);
  }
  // Killed once some files are indexed and others are not yet.
  ASSERT_NO_FATAL_FAILURE(end_first_run(child, c.killed, some_indexed));
  const int64_t done_before = count_in(db_path, "SELECT COUNT(*) FROM file WHERE state='keyword'");
  EXPECT_GE(done_before, kIndexedAtEnd);
  EXPECT_LE(done_before, kReadsBeforeHold);  // ended mid-run, not after it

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
    for (const auto until = std::chrono::steady_clock::now() + kIndexingBound;
         std::chrono::steady_clock::now() < until;) {
      if (count_in(db_path, "SELECT COUNT(*) FROM file WHERE deleted_at IS NULL") >= kPictures) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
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
    if (!rows_in()) {
      fprintf(stderr, "the first run's scan never committed\n");
      _exit(4);
    }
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
