// Search by meaning over real vector rows: the threshold below the best
// document, extra passages, ties, short-passage penalties, rows that are not
// live or of another length, and when the cache is read again.
#include "qv-core/engine/meaning_search.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/engine_fixture.h"

namespace qv::testing {
namespace {

// A row whose stored vector is [k/127, 1, 0, 0]: against the query [1, 0, 0, 0]
// it scores exactly k/127 once quantised.
struct VecRow {
  std::string file;
  int k;
  std::string content = "这是一段足够长的正文内容，用来避免短段落的扣分。";
  size_t dim = 4;
};

class MeaningSearchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    scenario(R"({"embed_dim":4})");
  }
  void add_file(const std::string& id, bool deleted = false) {
    exec(db(),
         "INSERT OR IGNORE INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,"
         "updated_at,deleted_at) VALUES(?1,'ws_personal','s1',?2,?1,'txt',1,1,'semantic',0,1,1,?3)",
         {id, "/lib/" + id, deleted ? std::optional<int64_t>(5) : std::nullopt});
  }
  void set_rows(const std::vector<VecRow>& rows, const char* model = "qv-lexplain-256/w120t") {
    exec(db(), "DELETE FROM vec_chunk");
    int64_t ord = 0;
    for (const auto& r : rows) {
      add_file(r.file);
      std::vector<float> v(r.dim, 0.0f);
      v[0] = static_cast<float>(r.k) / 127.0f;
      if (r.dim > 1) v[1] = 1.0f;
      DbBlob blob;
      for (float x : v) {
        uint32_t b = std::bit_cast<uint32_t>(x);
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(b >> (8 * i)));
      }
      exec(db(),
           "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal',?1,?2,?3,?4,?5,?6,?7)",
           {r.file, ord + 1, ord, r.content, model, static_cast<int64_t>(r.dim), blob});
      ++ord;
    }
    core->engine.get().vector_generation.fetch_add(1);
  }
  std::vector<std::string> found(uint32_t max_files = 20, uint32_t passages = 1) {
    auto hits = search_by_meaning(*core, "查询", max_files, passages);
    EXPECT_TRUE(hits) << json_write(hits.error().to_json());
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.file_id + "@" + std::to_string(h.page));
    return out;
  }
};

TEST_F(MeaningSearchTest, DocumentsFarBelowTheBestOrBelowTheFloorAreDropped) {
  struct Case {
    const char* name;
    std::vector<VecRow> rows;
    uint32_t max_files, passages;
    std::vector<std::string> want;
  } cases[] = {
      {"no rows", {}, 20, 1, {}},
      {"0.55 passes the floor", {{"a", 70}}, 20, 1, {"a@1"}},
      {"0.49 does not", {{"a", 62}}, 20, 1, {}},
      {"0.90 0.79 0.77: window of 0.12", {{"a", 114}, {"b", 100}, {"c", 98}}, 20, 1, {"a@1", "b@2"}},
      {"best chunk per document", {{"a", 90}, {"a", 110}, {"b", 100}}, 20, 1, {"a@2", "b@3"}},
      {"extra passages sort across documents",
       {{"a", 114}, {"a", 103}, {"a", 101}, {"a", 104}, {"b", 102}},
       10, 3, {"a@1", "a@4", "a@2", "b@5"}},
      {"max files counts documents", {{"a", 114}, {"a", 103}, {"b", 110}}, 1, 3, {"a@1", "a@2"}},
      {"no documents wanted", {{"a", 114}}, 0, 3, {}},
      {"equal scores: the earlier row", {{"a", 100}, {"a", 100}, {"b", 100}}, 20, 1, {"a@1", "b@3"}},
      {"short passage loses 0.06", {{"a", 110}, {"b", 100, "五个字符。"}}, 20, 1, {"a@1"}},
      {"other length skipped", {{"a", 110, "这是一段足够长的正文内容，用来避免短段落的扣分。", 3}, {"b", 80}}, 20, 1, {"b@2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rows(c.rows);
    EXPECT_EQ(found(c.max_files, c.passages), c.want);
  }
}

TEST_F(MeaningSearchTest, HitsCarryTheirPassageTextAndScore) {
  set_rows({{"a", 114, "年度预算报告的第一段，写明了收入与支出的总体情况。"}});
  auto hits = search_by_meaning(*core, "预算", 20, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "年度预算报告的第一段，写明了收入与支出的总体情况。");
  EXPECT_EQ((*hits)[0].page, 1u);
  EXPECT_NEAR((*hits)[0].score, 114.0 / 127.0, 1e-5);
}

TEST_F(MeaningSearchTest, TheCacheIsReadAgainOnlyWhenTheGenerationMovesOrTheQueryLengthChanges) {
  set_rows({{"a", 114}, {"b", 110}});
  EXPECT_EQ(found(), (std::vector<std::string>{"a@1", "b@2"}));
  // Marking a file deleted alone keeps the cached rows; the next change of the rows drops it.
  exec(db(), "UPDATE file SET deleted_at=9 WHERE id='a'");
  EXPECT_EQ(found(), (std::vector<std::string>{"a@1", "b@2"}));
  core->engine.get().vector_generation.fetch_add(1);
  EXPECT_EQ(found(), (std::vector<std::string>{"b@2"}));
  // Rows of another length wait for a query of that length, without any change of rows.
  exec(db(), "UPDATE file SET deleted_at=NULL WHERE id='a'");
  core->engine.get().vector_generation.fetch_add(1);
  set_rows({{"a", 114, "这是一段足够长的正文内容，用来避免短段落的扣分。", 8}});
  EXPECT_TRUE(found().empty());
  reset_engine_process(*core);
  scenario(R"({"embed_dim":8})");
  EXPECT_EQ(found(), (std::vector<std::string>{"a@1"}));
}

TEST_F(MeaningSearchTest, TheWarmUpReadsTheLiveRowsOfTheStoredLengthAheadOfTheFirstSearch) {
  VectorCache& cache = core->engine.get().vectors;
  EXPECT_FALSE(warm_vector_cache(*core));  // no rows: nothing to build from
  set_rows({{"a", 114}, {"b", 110}, {"b", 90}, {"c", 100}});
  exec(db(), "UPDATE file SET deleted_at=9 WHERE id='b'");
  ASSERT_TRUE(warm_vector_cache(*core));
  {
    std::lock_guard lk(cache.mu);
    EXPECT_EQ(cache.dim, 4u);
    EXPECT_EQ(cache.file_ids, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.generation, core->engine.get().vector_generation.load());
  }
  // The search finds the cache current: a file deleted now still shows, as
  // with a cache the search built itself, until the rows change.
  exec(db(), "UPDATE file SET deleted_at=9 WHERE id='c'");
  EXPECT_EQ(found(), (std::vector<std::string>{"a@1", "c@4"}));
}

TEST_F(MeaningSearchTest, ALargeCacheReadInBandsKeepsEachDocumentsRowsTogether) {
  // Enough rows for several bands, two documents' rows interleaved (as when
  // two workers store side by side), a third in one run and one deleted file.
  add_file("a");
  add_file("b");
  add_file("c");
  add_file("gone", true);
  const size_t rows = 90'000;
  exec(db(), "BEGIN");
  for (size_t i = 0; i < rows; ++i) {
    const char* file = i < 60'000 ? (i % 2 ? "b" : "a") : (i % 7 == 0 ? "gone" : "c");
    // The best row of each document sits deep inside its run.
    const int k = i == 33'331 ? 99 : i == 40'000 ? 98 : i == 77'777 ? 110 : i == 77'785 ? 97 : 20;
    std::vector<float> v{static_cast<float>(k) / 127.0f, 1.0f, 0.0f, 0.0f};
    DbBlob blob(16);
    std::memcpy(blob.data(), v.data(), 16);
    exec(db(),
         "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
         "VALUES('ws_personal',?1,?2,?2,'这是一段足够长的正文内容，用来避免短段落的扣分。','qv-lexplain-256/w120t',4,?3)",
         {std::string(file), static_cast<int64_t>(i), blob});
  }
  exec(db(), "COMMIT");
  core->engine.get().vector_generation.fetch_add(1);
  ASSERT_TRUE(warm_vector_cache(*core));
  {
    VectorCache& cache = core->engine.get().vectors;
    std::lock_guard lk(cache.mu);
    EXPECT_EQ(cache.file_ids, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(cache.entries.size(), rows - (30'000 + 6) / 7);
    for (size_t i = 1; i < cache.entries.size(); ++i) {
      const auto& p = cache.entries[i - 1];
      const auto& e = cache.entries[i];
      ASSERT_TRUE(e.file_slot > p.file_slot || (e.file_slot == p.file_slot && e.row_id > p.row_id)) << i;
    }
  }
  // 33331 is b's best, 40000 a's, 77785 c's; 77777, better than all, is the deleted file's.
  EXPECT_EQ(found(), (std::vector<std::string>{"b@33331", "a@40000", "c@77785"}));
}

TEST_F(MeaningSearchTest, RowsWrittenAfterTheCacheWasReadArePlacedInItWithoutReadingItAgain) {
  set_rows({{"a", 114}, {"b", 100}});
  EXPECT_EQ(found(), (std::vector<std::string>{"a@1", "b@2"}));
  // A row stored behind the cache's back (no change recorded, no generation
  // moved) shows only once the whole table is read again.
  add_file("unseen");
  {
    std::vector<float> v{0.9f, 1.0f, 0.0f, 0.0f};
    DbBlob blob(16);
    std::memcpy(blob.data(), v.data(), 16);
    exec(db(),
         "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','unseen',9,0,"
         "'这是一段足够长的正文内容，用来避免短段落的扣分。','qv-lexplain-256/w120t',4,?1)",
         {blob});
  }
  // A document's rows as the embed step stores them: [k/127, 1, 0, 0] on pages 10, 11, …
  auto store = [&](const std::string& id, std::vector<int> ks) {
    add_file(id);
    DocumentVectors v;
    uint32_t page = 10;
    for (int k : ks)
      v.rows.push_back({page++, "这是一段足够长的正文内容，用来避免短段落的扣分。", {static_cast<float>(k) / 127.0f, 1, 0, 0}});
    auto n = store_document_vectors(*core, id, v);
    ASSERT_TRUE(n) << json_write(n.error().to_json());
  };
  auto erase = [&](const std::string& id) { delete_file_vectors(db(), *core, id); };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> want;
  } steps[] = {
      {"a new document", [&] { store("c", {90, 112}); }, {"a@1", "c@11", "b@2"}},
      {"a document's rows replaced", [&] { store("a", {80, 101}); }, {"c@11", "a@11", "b@2"}},
      {"a document's rows removed", [&] { erase("c"); }, {"a@11", "b@2"}},
      {"removed rows written again", [&] { store("c", {105}); }, {"c@10", "a@11", "b@2"}},
      {"many rows replaced by one: the dead ones are squeezed out",
       [&] {
         store("d", std::vector<int>(5000, 60));
         store("d", {110});
       },
       {"d@10", "c@10", "a@11", "b@2"}},
      {"a document whose rows all went", [&] { store("d", {}); }, {"c@10", "a@11", "b@2"}},
      // As a read of the rows would, the first search after a change leaves
      // out a document marked deleted meanwhile with its rows still there.
      {"a file deleted, then another document's rows written",
       [&] {
         exec(db(), "UPDATE file SET deleted_at=9 WHERE id='c'");
         store("e", {40});
       },
       {"a@11", "b@2"}},
  };
  VectorCache& cache = core->engine.get().vectors;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(found(), step.want);
    std::lock_guard lk(cache.mu);
    EXPECT_EQ(cache.generation, core->engine.get().vector_generation.load());
    EXPECT_LT(cache.dead, 5000u);
  }
  // The counter moved without a change the cache could follow: read again whole.
  core->engine.get().vector_generation.fetch_add(1);
  EXPECT_EQ(found(), (std::vector<std::string>{"unseen@9", "a@11", "b@2"}));
}

TEST_F(MeaningSearchTest, RowsRemovedInsideATransactionLeaveTheSearchOnlyIfItCommits) {
  // A document's rows as the embed step stores them, on page 10.
  auto store = [&](const std::string& id, int k) {
    add_file(id);
    DocumentVectors v;
    v.rows.push_back({10, "这是一段足够长的正文内容，用来避免短段落的扣分。", {static_cast<float>(k) / 127.0f, 1, 0, 0}});
    ASSERT_TRUE(store_document_vectors(*core, id, v));
  };
  struct Case {
    const char* name;
    const char* end;                // how the remover's transaction ends
    bool search_inside;             // a search runs while the transaction is open
    bool store_after;               // another document's rows are stored after it ends
    std::vector<std::string> want;  // the search after it ends
  } cases[] = {
      {"rolled back", "ROLLBACK", false, false, {"a@1", "b@2"}},
      {"rolled back, then another document stored", "ROLLBACK", false, true, {"a@1", "c@10", "b@2"}},
      {"rolled back after a search saw it open", "ROLLBACK", true, false, {"a@1", "b@2"}},
      {"committed", "COMMIT", false, false, {"b@2"}},
      {"committed, then another document stored", "COMMIT", false, true, {"c@10", "b@2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rows({{"a", 114}, {"b", 100}});
    ASSERT_EQ(found(), (std::vector<std::string>{"a@1", "b@2"}));
    {
      LibraryLock lk(*core);
      exec(lk.db(), "BEGIN IMMEDIATE");
      delete_file_vectors(lk.db(), *core, "a");
      // The removal is not committed: a search meanwhile still finds the rows.
      if (c.search_inside) {
        EXPECT_EQ(found(), (std::vector<std::string>{"a@1", "b@2"}));
      }
      exec(lk.db(), c.end);
    }
    if (c.store_after) store("c", 105);
    EXPECT_EQ(found(), c.want);
    exec(db(), "DELETE FROM file WHERE id='c'");
  }
}

TEST(MeaningScore, IntegerDotProductsMatchAtEveryLengthAndAtTheExtremes) {
  for (size_t dim : {0, 5, 16, 17, 256, 1027, 9000}) {
    for (int extreme : {0, 1}) {
      std::vector<int8_t> row(dim);
      std::vector<int16_t> q(dim);
      int64_t want = 0;
      for (size_t i = 0; i < dim; ++i) {
        // The extreme case makes every product as large as the lanes allow.
        row[i] = extreme ? int8_t{-127} : static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
        q[i] = extreme ? int16_t{-32767} : static_cast<int16_t>(static_cast<int>(i * 7919 % 65535) - 32767);
        want += int64_t{row[i]} * q[i];
      }
      EXPECT_EQ(dot_row(row.data(), q.data(), dim), want) << dim << " " << extreme;
    }
  }
  const QueryVector q = quantize_query({0.5f, -0.25f, 0.0f, std::nanf("")});
  EXPECT_EQ(q.values, (std::vector<int16_t>{32767, -16384, 0, 0}));
  EXPECT_FLOAT_EQ(q.scale, 0.5f / 32767.0f);
  // On unit vectors, as the search meets them, the integer score is the float one.
  std::vector<int8_t> row(256);
  std::vector<float> query(256);
  for (size_t i = 0; i < 256; ++i) {
    row[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
    query[i] = static_cast<float>(std::sin(static_cast<double>(i))) / 8.0f;
  }
  const float row_scale = 1.0f / (127.0f * 9.2f);  // about a unit row
  const QueryVector qi = quantize_query(query);
  EXPECT_NEAR(static_cast<float>(dot_row(row.data(), qi.values.data(), 256)) * qi.scale * row_scale,
              score_row(row.data(), query.data(), 256, row_scale), 1e-4);
}

TEST(MeaningScore, ShortPassagePenaltyAndRowScores) {
  struct Case {
    std::string content;
    float want;
  } cases[] = {{"", 0.08f}, {"五个字符。", 0.06f}, {" a b c d e ", 0.06f}, {std::string(19, 'x'), 0.004f},
               {std::string(20, 'x'), 0.0f}, {"　\t\n", 0.08f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(short_passage_penalty(c.content), c.want) << c.content;

  std::vector<int8_t> row(1027);
  std::vector<float> q(1027);
  double want = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<int8_t>(static_cast<int>(i % 255) - 127);
    q[i] = static_cast<float>(std::sin(static_cast<double>(i)));
    want += row[i] * static_cast<double>(q[i]);
  }
  EXPECT_NEAR(score_row(row.data(), q.data(), row.size(), 0.5f), want * 0.5, 1e-2);
}

}  // namespace
}  // namespace qv::testing
