// The sweep of keyword documents whose file is gone: every start sweeps, so a
// kill between a rescan's commit and its removal of the vanished files'
// documents, or a source's removal cut short, leaves nothing for good; a mail
// part's document and a live file's stay.
#include <sys/stat.h>

#include "qv-core/jobs/jobs_state.h"
#include "qv-core/jobs/keyword_sweep.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/jobs/jobs_fixture.h"
#include "qv-search/indexing.h"

namespace qv::testing {
namespace {

class KeywordSweepTest : public JobsTest {
 protected:
  void add_file(const std::string& id, bool deleted) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at,deleted_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,'txt',0,0,'keyword',1,1,?5)",
         {id, source, "/d/" + id + ".txt", id + ".txt", deleted ? DbValue(int64_t{2}) : DbValue(nullptr)});
  }
  void add_mail_target(const std::string& id) {
    exec(db(),
         "INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,created_at,"
         "updated_at) VALUES(?1,'ws_personal','local_user','m1','body',?1,'信','eml','keyword',1,1)",
         {id});
  }
  void add_document(const std::string& id) {
    search::DocumentInput doc{"ws_personal", id, id + ".txt", {{"numbat burrow " + id, 1}}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  }
  std::vector<std::string> documents() {
    return column_texts(db(), "SELECT file_id FROM search_docs ORDER BY file_id");
  }
  // The workers' turns of a sweep, until none is left (bounded).
  void sweep() {
    for (int turn = 0; turn < 10'000 && sweep_keyword_slice(*core); ++turn) {
    }
  }
  std::string source;
};

TEST_F(KeywordSweepTest, TheStartsSweepDropsTheDocumentsOfDeletedAndMissingRowsOnly) {
  source = add_source(dir.path() / "d");
  struct Case {
    const char* id;
    enum { LiveFile, DeletedFile, NoRow, MailTarget } row;
    bool kept;
  };
  std::vector<Case> cases = {
      {"a-live", Case::LiveFile, true},
      {"b-deleted", Case::DeletedFile, false},
      {"c-gone", Case::NoRow, false},
      {"d-mail", Case::MailTarget, true},
  };
  // Enough orphans among live files to take several statements of a slice.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("m" + std::to_string(1000 + i));
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    if (c.row == Case::LiveFile) add_file(c.id, false);
    if (c.row == Case::DeletedFile) add_file(c.id, true);
    if (c.row == Case::MailTarget) add_mail_target(c.id);
    add_document(c.id);
    if (c.kept) kept.push_back(c.id);
  }
  for (size_t i = 0; i < many.size(); ++i) {
    add_file(many[i], i % 3 != 0);
    add_document(many[i]);
    if (i % 3 == 0) kept.push_back(many[i]);
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(documents().size(), cases.size() + many.size());

  // A core just opened asks for the sweep; the workers run it in slices.
  ASSERT_TRUE(core->jobs.get().sweep_asked.load());
  sweep();
  EXPECT_EQ(documents(), kept);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks WHERE file_id NOT IN (SELECT file_id FROM "
                             "search_docs)"),
            0);
  EXPECT_FALSE(sweep_keyword_slice(*core)) << "swept once, nothing is asked any more";

  // A removal asks again; a list of known files goes at once, a live one kept.
  exec(db(), "UPDATE file SET deleted_at=3 WHERE id IN ('a-live','m1000')");
  const std::vector<std::string> removed = {"a-live", "m1003", "m1000"};
  remove_keyword_documents(*core, removed);
  kept.erase(std::remove_if(kept.begin(), kept.end(), [](const std::string& id) { return id == "a-live" || id == "m1000"; }),
             kept.end());
  EXPECT_EQ(documents(), kept);
}

TEST_F(KeywordSweepTest, AKillBetweenARescansCommitAndItsRemovalLeavesNoDocumentAfterTheNextStart) {
  const auto root = dir.path() / "docs";
  source = add_source(root);
  put(root / "kept.txt", "quokka");
  put(root / "vanishing.txt", "wombat");
  auto scan = [&] {
    queue_job("scan", std::nullopt, source, clock);
    clock += 10;
    ASSERT_TRUE(run_one_job(core));
    drain();
  };
  scan();
  ASSERT_EQ(documents().size(), 2u);
  // The rescan commits the vanished file's row as deleted; its document's
  // removal after the commit never happens, as when the program is killed
  // right there (the index's connection refuses it).
  std::filesystem::remove(root / "vanishing.txt");
  {
    std::lock_guard lk(core->keyword_index->lock());
    ASSERT_EQ(sqlite3_exec(core->keyword_index->db(),
                           "CREATE TEMP TRIGGER killed BEFORE DELETE ON search_docs BEGIN SELECT RAISE(ABORT,'killed'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  core->jobs.get().sweep_asked.store(false);
  scan();
  ASSERT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM file WHERE deleted_at IS NOT NULL"), 1);
  ASSERT_EQ(documents().size(), 2u) << "the kill's window: a deleted row's document";

  // The next start: a core opened on the same library, its workers' turns.
  std::shared_ptr<CoreServices> next_services;
  auto next = open_jobs_core(dir.path() / "data", next_services);
  for (int turn = 0; turn < 10'000 && sweep_keyword_slice(*next); ++turn) {
  }
  const std::string live = *scalar_text(db(), "SELECT id FROM file WHERE deleted_at IS NULL");
  EXPECT_EQ(documents(), std::vector<std::string>{live});
}

TEST_F(KeywordSweepTest, AStopBetweenARemovedSourcesBatchesLeavesTheRestToTheNextStart) {
  source = add_source(dir.path() / "d");
  for (int i = 0; i < 1100; ++i) {
    const std::string id = "f" + std::to_string(10000 + i);
    add_file(id, false);
    add_document(id);
    exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
               "VALUES('ws_personal',?1,1,0,'a','m',2,x'0000')",
         {id});
  }
  // As the removal commits: the rows deleted, their documents and vectors owed.
  exec(db(), "UPDATE file SET deleted_at=2");
  {
    LibraryLock lk(*core);
    ASSERT_TRUE(owe_source_removal(lk.db(), source).has_value());
  }
  core->jobs.get().sweep_asked.store(false);
  int batches = 0;
  services->jobs.source_removal_batch_begins = [&batches](CoreState& c) {
    if (++batches == 2) c.stop.store(true);
  };
  remove_source_documents(*core, source);
  const auto left = documents().size();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 1100u) << "the first batch went before the stop";
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM vec_chunk"), static_cast<int64_t>(left));
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM setting WHERE key LIKE 'source_removal.owed.%'"), 1);

  // The next start: a core opened on the same library, a worker's turn.
  std::shared_ptr<CoreServices> next_services;
  auto next = open_jobs_core(dir.path() / "data", next_services);
  next->jobs.get().sweep_asked.store(false);
  finish_owed_source_removals(next);
  ASSERT_TRUE(wait_for_on_demand_threads(std::chrono::minutes(2)));
  EXPECT_TRUE(documents().empty());
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM vec_chunk"), 0);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM setting WHERE key LIKE 'source_removal.owed.%'"), 0);
}

}  // namespace
}  // namespace qv::testing
