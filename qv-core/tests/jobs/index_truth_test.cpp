// A file saved again while its old version is still being read, with two real
// workers and the real engine: whichever step read the old version finishes
// last, and still only the new words are found and only vectors of the new
// text remain. Each test saves the file the way editors do (a new file renamed
// over the old one) at a fixed point inside a step and queues the rescan the
// folder watcher would, then waits for the new version's work to commit
// before letting the old step go on.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/source_engine.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IndexTruthTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    if (HasFatalFailure()) return;
    if (!source_engine_packages_present()) GTEST_SKIP() << "engine packages not installed (scripts/bootstrap)";
    install_source_engine(*core, services->jobs);
    if (HasFatalFailure()) return;
    core->ai_on = true;
    src = add_source(folder());
    // Many lines of old words: a large text whose reading and embedding take a while.
    std::string old_text;
    for (int i = 0; i < 400; ++i) old_text += "apricot orchard ledger line " + std::to_string(i) + "\n";
    put(file(), old_text);
  }
  void TearDown() override {
    core->stop.store(true);
    for (auto& t : workers) t.join();
    reset_engine_process(*core);
    JobsTest::TearDown();
  }

  fs::path folder() { return dir.path() / "docs"; }
  fs::path file() { return folder() / "plan.txt"; }
  std::string file_id() { return scalar_text(db(), "SELECT id FROM file WHERE path=?1", {file().string()}).value_or(""); }

  void start_workers() {
    for (int i = 0; i < 2; ++i) workers.emplace_back([c = core] { run_next_job(c); });
  }
  // The new version, written as editors save, and the rescan the watcher queues for it.
  void save_again() {
    const fs::path tmp = folder() / ".plan.txt.new";
    write_text(tmp, "zucchini harbor memo\n");
    fs::rename(tmp, file());
    LibraryLock lk(*core);
    ASSERT_TRUE(enqueue_scan(lk.db(), src, new_keyed_text("msg.test", "测试")).has_value());
  }
  template <class F>
  bool eventually(F f, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }
  int64_t unfinished(std::string_view kinds_sql) {
    return scalar_int(db(), std::string("SELECT COUNT(*) FROM job WHERE status IN ('queued','running') AND kind IN ") +
                                std::string(kinds_sql));
  }
  // Waits until no work is left, twice in a row so a last commit's follow-up is seen.
  bool settled() {
    return eventually([&] {
      if (unfinished("('scan','parse','embed','ocr')") != 0) return false;
      std::this_thread::sleep_for(300ms);
      return unfinished("('scan','parse','embed','ocr')") == 0;
    }, 180s);
  }
  int64_t vectors_with(std::string_view word) {
    const std::string id = file_id();
    return scalar_int(db(), "SELECT COUNT(*) FROM vec_chunk WHERE file_id=?1 AND content LIKE ?2",
                      {id, "%" + std::string(word) + "%"});
  }
  void expect_only_the_new_version() {
    const std::string id = file_id();
    EXPECT_TRUE(search("apricot").empty());
    EXPECT_EQ(search("zucchini"), std::vector<std::string>{id});
    EXPECT_EQ(vectors_with("apricot"), 0);
    EXPECT_GT(vectors_with("zucchini"), 0);
    EXPECT_EQ(scalar_text(db(), "SELECT state FROM file WHERE id=?1", {id}), "semantic");
  }

  std::string src;
  std::vector<std::thread> workers;
  std::atomic<bool> saved{false};
};

TEST_F(IndexTruthTest, AFileSavedAgainMidParseEndsWithOnlyItsNewWordsAndVectors) {
  const auto real_parse = services->jobs.parse_document;
  services->jobs.parse_document = [this, real_parse](const std::string& path) {
    auto doc = real_parse(path);
    if (!saved.exchange(true)) {
      // The old text is read; the new version's parse runs on the other worker
      // and commits before this one goes on.
      save_again();
      EXPECT_TRUE(eventually([&] { return !search("zucchini").empty(); }, 120s));
    }
    return doc;
  };
  queue_job("scan", std::nullopt, src);
  start_workers();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(saved.load());
  expect_only_the_new_version();
}

TEST_F(IndexTruthTest, AFileSavedAgainMidEmbedKeepsNoVectorsOfItsOldText) {
  services->jobs.embed_file = [this](CoreState& c, const std::string& id,
                                     const VectorCommitCheck& check) -> Answer<uint64_t> {
    auto vectors = compute_document_vectors(c, id);
    if (!vectors) return std::unexpected(vectors.error());
    if (!saved.exchange(true)) {
      // The old text's vectors are made; the new version is scanned and
      // parsed on the other worker before they are stored.
      save_again();
      EXPECT_TRUE(eventually([&] {
        return !search("zucchini").empty() && unfinished("('scan','parse')") == 0;
      }, 120s));
    }
    return store_document_vectors(c, id, *vectors, check);
  };
  queue_job("scan", std::nullopt, src);
  start_workers();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(saved.load());
  expect_only_the_new_version();
}

}  // namespace
}  // namespace qv::testing
