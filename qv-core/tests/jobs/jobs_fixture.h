// A core on a scratch data folder for the pipeline tests: a migrated library,
// the keyword index on the same file, the activity log, a recording notice
// sink, the real services with a clock the test moves, and helpers that seed
// sources, files and jobs and run queued jobs one at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/jobs_install.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-search/keyword_search.h"
#include "qv-search/search_index.h"

namespace qv::testing {

// Writes a file, making its folders.
inline void put_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_text(p, text);
}

// A core on the data folder (made when missing): the migrated library, the
// keyword index on the same file, the activity log, the real job services.
inline std::shared_ptr<CoreState> open_jobs_core(const std::filesystem::path& data_dir,
                                                 std::shared_ptr<CoreServices>& services) {
  auto core = std::make_shared<CoreState>();
  core->data_dir = data_dir;
  std::filesystem::create_directories(core->data_dir);
  LibraryLock(*core).db() = open_migrated(core->data_dir / "library.db");
  auto idx = search::search_index_open((core->data_dir / "library.db").string());
  EXPECT_TRUE(idx.has_value());
  if (idx) core->keyword_index = std::move(idx->index);
  core->log.set_file(open_log_file(core->data_dir));
  services = std::make_shared<CoreServices>(default_core_services());
  install_jobs(*services);
  core->services = services;
  return core;
}

// A place a thread is held at (from a test hook) until the test lets it go;
// every wait is bounded, so a thread that never comes fails the test rather
// than hanging it. Let go at its end.
class ThreadHold {
 public:
  ~ThreadHold() { let_go(); }
  // Called by the held thread: waits until let go (at most a minute).
  void at() {
    std::unique_lock lk(mu_);
    ++reached_;
    cv_.notify_all();
    if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return let_go_; })) held_too_long_ = true;
  }
  // Waits (at most a minute) until a thread is held; false when none came.
  bool wait_reached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return reached_ > 0; });
  }
  void let_go() {
    std::lock_guard lk(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  // Whether a thread waited here for the whole minute (the test never let it go in time).
  bool held_too_long() {
    std::lock_guard lk(mu_);
    return held_too_long_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool let_go_ = false, held_too_long_ = false;
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core = open_jobs_core(dir.path() / "data", services);
    ASSERT_TRUE(core->keyword_index);
    set_notice_sink(*core, [this](const NoticePayload& n) { notices.push_back(n); });
    services->jobs.now = [this] { return clock; };
  }

  LockedDb db() { return LockedDb(*core); }

  static void put(const std::filesystem::path& p, std::string_view text) { put_file(p, text); }

  // A live source on `folder` (created when missing); its id.
  std::string add_source(const std::filesystem::path& folder, std::string label = "资料") {
    std::filesystem::create_directories(folder);
    std::string id = new_id();
    exec(db(),
         "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES(?1,'ws_personal',?2,?3,"
         "'local_user',1)",
         {id, label, folder.string()});
    return id;
  }
  // A batch of `kind` with one queued job; the job id.
  std::string queue_job(std::string_view kind, std::optional<std::string> file_id = std::nullopt,
                        std::optional<std::string> source_id = std::nullopt, int64_t created_at = 1) {
    auto b = insert_batch(db(), kind, source_id, new_keyed_text("msg.test", "测试"), created_at);
    EXPECT_TRUE(b.has_value());
    EXPECT_TRUE(insert_job(db(), *b, kind, file_id, source_id, std::nullopt, created_at).has_value());
    return *scalar_text(db(), "SELECT id FROM job WHERE batch=?1", {*b});
  }
  // Runs queued jobs until none is claimable; the number run.
  int drain(int limit = 1000) {
    int n = 0;
    while (n < limit && run_one_job(core)) ++n;
    return n;
  }
  std::string file_state(const std::filesystem::path& p) {
    return scalar_text(db(), "SELECT state FROM file WHERE path=?1", {p.string()}).value_or("<none>");
  }
  std::string job_status(const std::string& id) {
    return scalar_text(db(), "SELECT status FROM job WHERE id=?1", {id}).value_or("<none>");
  }
  // File ids whose keyword document matches the query.
  std::vector<std::string> search(std::string_view q) {
    return keyword_hit_ids(*core->keyword_index, q);
  }
  std::vector<std::string> log_codes() {
    std::vector<std::string> out;
    for (const auto& e : core->log.entries()) out.push_back(e.level + ":" + e.code.value_or(""));
    return out;
  }

  ScratchDir dir;
  std::shared_ptr<CoreState> core;
  std::shared_ptr<CoreServices> services;
  int64_t clock = 1'000'000;
  std::vector<NoticePayload> notices;
};

}  // namespace qv::testing
