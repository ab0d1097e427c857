// Search by meaning end to end with the real engine program: documents are
// embedded through the engine, stored with the model's name, and a question
// worded unlike any of them finds the one it is about by meaning, where the
// keyword search finds nothing.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "qv-core/ai/search_run.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/engine_fixture.h"
#include "qv-search/indexing.h"

namespace qv::testing {
namespace {

class MeaningEndToEnd : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::filesystem::path src(QV_SOURCE_DIR);
    if (!std::filesystem::exists(src / "engine" / "node_modules") ||
        !std::filesystem::exists(src / "engine" / "lexicon" / "lexicon.tsv.gz"))
      GTEST_SKIP() << "engine packages or lexicon missing (scripts/bootstrap, then build)";
    use_source_package();
    use_runtime("/usr/bin/node");
    // The engine's own members, as the engine folder installs them in the program.
    svc.engine_installed = [](CoreState& c) { return engine_installed(c); };
    svc.search_by_meaning = [](CoreState& c, const std::string& q, uint32_t files, uint32_t per_file) {
      return search_by_meaning(c, q, files, per_file);
    };
    LibraryLock lk(*core);
    Db& db = lk.db();
    ASSERT_TRUE(db_execute(db,
                           "INSERT INTO source(id,workspace_id,label,path,created_by,created_at,status) "
                           "VALUES('s1','ws_personal','Docs','/d','local_user',1,'ok')")
                    .has_value());
  }

  void add_document(const std::string& id, const std::string& name, const std::string& text) {
    {
      LibraryLock lk(*core);
      Db& db = lk.db();
      ASSERT_TRUE(db_execute(db,
                             "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,"
                             "updated_at) VALUES(?1,'ws_personal','s1','/d/'||?2,?2,'txt',1,1,1,1)",
                             {id, name})
                      .has_value());
    }
    search::DocumentInput doc{"ws_personal", id, name, {{text, 1}}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
    auto rows = embed_file(*core, id);
    ASSERT_TRUE(rows) << json_write(rows.error().to_json());
    EXPECT_GE(*rows, 1u);
  }
};

TEST_F(MeaningEndToEnd, AQuestionInOtherWordsFindsItsDocumentByMeaningNotByKeyword) {
  add_document("disk", "badblocks.txt", "badblocks 在设备（通常是磁盘分区）中检测坏区块，并把它们的位置记下来。");
  add_document("budget", "年度预算.txt", "这份季度预算报告列出了差旅、住宿和办公用品的费用。");
  add_document("photos", "照片整理.txt", "把旅行照片按拍摄日期放进不同的相册，方便以后查找。");
  {
    LibraryLock lk(*core);
    Db& db = lk.db();
    auto model = db_query_row(db, "SELECT DISTINCT model FROM vec_chunk", {}, [](DbRow& r) { return r.text(0); });
    ASSERT_TRUE(model && *model);
    EXPECT_EQ(**model, kVectorRowModel);
  }
  const std::string question = "磁盘上有坏掉的区块怎么检测出来";
  auto keyword = run_search(*core, svc, question, "keyword");
  ASSERT_TRUE(keyword) << json_write(keyword.error().to_json());
  EXPECT_TRUE(keyword->hits.empty());

  auto found = run_search(*core, svc, question, "semantic");
  ASSERT_TRUE(found) << json_write(found.error().to_json());
  EXPECT_EQ(found->mode, "semantic");
  ASSERT_FALSE(found->hits.empty());
  EXPECT_EQ(found->hits[0].file_id, "disk");
  EXPECT_EQ(found->hits[0].via, "semantic");
  EXPECT_GE(found->hits[0].score, 0.5f);
  for (const auto& h : found->hits) EXPECT_NE(h.file_id, "budget") << h.score;
}

// The same passage in two documents: the engine is handed each document's
// beginning with its chunks, so the passage of the page whose subject a
// question asks about scores above its copy in an unrelated book.
TEST_F(MeaningEndToEnd, APassageLeansToWhatItsDocumentIsAbout) {
  // Lines of 120 characters or more are chunks of their own: the deep line is
  // one row in each document, with the same content.
  const std::string deep =
      "-S, --separate-dirs: for directories do not include the size of their subdirectories, so that each directory "
      "counts only what lies right inside it\n";
  const std::string filler =
      "The options below may be given in any order, and each of them may be repeated; the last one given wins over "
      "the ones before it.\n";
  add_document("du", "du.1.md", "du.1\nNAME\ndu - estimate file space usage\nSYNOPSIS\n" + filler + deep);
  add_document("book", "source2e.pdf", "LaTeX2e Sources\nThe LaTeX Project\nContents\n" + filler + deep);
  auto q = embed_texts(*core, {"estimate the disk space used by files"}, "query");
  ASSERT_TRUE(q && q->size() == 1u);
  std::map<std::string, float> score;
  LibraryLock lk(*core);
  Db& db = lk.db();
  auto rows = db_query_list(db, "SELECT file_id, vec FROM vec_chunk WHERE content=?1", {deep}, [&](DbRow& r) {
    const DbBlob b = r.blob(1);
    float s = 0;
    for (size_t i = 0; i < q->front().size() && i * 4 + 4 <= b.size(); ++i) {
      uint32_t bits = uint32_t(b[i * 4]) | uint32_t(b[i * 4 + 1]) << 8 | uint32_t(b[i * 4 + 2]) << 16 |
                      uint32_t(b[i * 4 + 3]) << 24;
      s += std::bit_cast<float>(bits) * q->front()[i];
    }
    score[r.text(0)] = s;
    return 0;
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(score.size(), 2u) << "the deep line is not a row of its own in both documents";
  EXPECT_GT(score["du"], score["book"] + 0.05f);
}

}  // namespace
}  // namespace qv::testing
