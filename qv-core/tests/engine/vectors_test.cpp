// Vectors: chunking, titles, reading the engine's vectors, embedding a stored
// document through the scripted peer into real vector rows, and deletion.
#include "qv-core/engine/vectors.h"

#include <gtest/gtest.h>

#include <bit>
#include <future>

#include "qv-core/db/queries_core.h"
#include "qv-core/tests/engine/engine_fixture.h"
#include "qv-search/indexing.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Appends the whole of `s` each time, so a multi-byte character such as 字 is never split and `n`
// counts characters, not bytes. With `n` 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(VectorChunks, PiecesEndAtLineFeedsAndChineseStopsAndChunksShareOnePiece) {
  // 49 characters and a stop make a piece of 50. For four of them and a size of 120, the first
  // chunk takes three pieces (150, the first total to reach 120); the next starts again from the
  // third piece and adds the fourth, giving 100.
  const std::string piece50 = repeat("字", 49) + "。";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"160 characters stay whole", repeat("字", 159) + "。", {repeat("字", 159) + "。"}},
      {"161 characters are cut", repeat("字", 100) + "。" + repeat("字", 60),
       {repeat("字", 100) + "。" + repeat("字", 60)}},
      {"no stop: one piece of 300", repeat("a", 300), {repeat("a", 300)}},
      {"English full stops do not cut", repeat("One sentence. ", 20), {repeat("One sentence. ", 20)}},
      {"four pieces of 50", repeat(piece50, 4), {repeat(piece50, 3), repeat(piece50, 2)}},
      {"blank rest dropped, line feeds cut", repeat("行", 99) + "\n" + repeat("句", 79) + "！  \n \t",
       {repeat("行", 99) + "\n" + repeat("句", 79) + "！", repeat("句", 79) + "！" + "  \n"}},
      {"short blank text kept as is", "  \n", {"  \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 120 is a size to reach, not a cap: a piece is not cut inside, so the 300 letters without a
    // stop come back as one chunk. The case of 161 characters gives one chunk too, as its pieces
    // of 101 and 60 only pass 120 together.
    EXPECT_EQ(split_into_chunks(c.text, 120), c.want);
  }
}

// Both ends of the name are trimmed: "2023-05 weekly.report.docx" loses ".docx" at its last dot
// and "2023-05 " at its front, while the earlier dot stays. A name that is all number ends up
// empty, and full-width digits do not count as a number prefix.
TEST(VectorTitles, NameUpToItsLastDotWithoutNumberPrefix) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"2023-05 weekly.report.docx", "weekly.report"},
      {"001 - .pdf", ""},
      {"01 - 会议纪要.docx", "会议纪要"},
      {"2024_plan", "plan"},
      {"１２３季度.pdf", "１２３季度"},
      {"12345", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_title_from_name(c.name), c.want) << c.name;
  EXPECT_EQ(strip_number_prefix("01 - 会议纪要"), "会议纪要");
}

TEST(VectorOpening, StoredTextsJoinedInOrderUpToTheLimitInCharacters) {
  // Ten characters over the limit. 字 takes three bytes in UTF-8, so a limit counted in bytes would
  // keep only about a third of the text wanted below.
  const std::string zh = repeat("字", kEmbedOpeningChars + 10);
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {"texts joined by line feeds", {"NAME", "du - estimate file space usage"}, "NAME\ndu - estimate file space usage"},
      {"no text", {}, ""},
      {"a long text cut at the limit, counted in characters", {zh, "later"}, repeat("字", kEmbedOpeningChars)},
      {"the joining line feed counts", {repeat("a", kEmbedOpeningChars - 1), "later"},
       repeat("a", kEmbedOpeningChars - 1) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views borrow from `c.texts`, which must outlive the call; the case table does.
    std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
    EXPECT_EQ(document_opening(views), c.want);
  }
}

TEST(VectorReading, NumbersBecomeFloatsAndAnythingElseZero) {
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed one, so
  // it checks that big integers are read too. The entry "no" is not a list, yet it keeps its place
  // as an empty vector, so later vectors still line up with their texts.
  auto v = read_embed_vectors(J(R"({"vectors":[[1,-2,0.5,"x",null,18446744073709551615],"no",[]]})"));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (std::vector<float>{1, -2, 0.5f, 0, 0, 18446744073709551615.0f}));
  EXPECT_TRUE(v[1].empty());
  EXPECT_TRUE(read_embed_vectors(J(R"({"vectors":{}})")).empty());
}

// Fixture for embedding stored documents. A test puts page texts into the keyword index and a name
// into the library, calls `embed_file` with the id alone, then reads the stored rows back with
// `rows` and the engine requests with `calls`.
class VectorsTest : public EngineTest {
 protected:
  void index_pages(const std::string& id, const std::string& name, std::vector<std::string> pages) {
    search::DocumentInput doc{"ws_personal", id, name, {}};
    uint32_t n = 1;
    // Pages count from 1 while a chunk's `ord` counts from 0, so the twentieth page comes back as
    // page 20 with ord 19.
    for (auto& p : pages) doc.pages.push_back({std::move(p), n++});
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  }
  // Writes only the library row: no file is made under /lib, and the extension is 'txt' whatever
  // the name says.
  void add_file(const std::string& id, const std::string& name) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,updated_at)"
         " VALUES(?1,'ws_personal','s1',?2,?3,'txt',1,1,'keyword',0,1,1)",
         {id, "/lib/" + name, name});
  }
  struct Row {
    int64_t page, ord;
    std::string content, model;
    int64_t dim;
    std::vector<float> vec;
  };
  std::vector<Row> rows(const std::string& id) {
    auto r = db_query_list(db(), "SELECT page,ord,content,model,dim,vec FROM vec_chunk WHERE file_id=?1 ORDER BY ord",
                           {id}, [](DbRow& row) {
                             Row out{row.i64(0), row.i64(1), row.text(2), row.text(3), row.i64(4), {}};
                             DbBlob b = row.blob(5);
                             // Each float is stored as four bytes, lowest byte first, and is
                             // rebuilt by shifts so that the machine's own byte order does not
                             // matter. Comparing `i + 4` with the size leaves out an incomplete
                             // tail and handles an empty blob.
                             for (size_t i = 0; i + 4 <= b.size(); i += 4)
                               out.vec.push_back(std::bit_cast<float>(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 |
                                                                      uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24));
                             return out;
                           });
    EXPECT_TRUE(r.has_value());
    // A failed query has already been reported above; the empty list lets the caller's size checks
    // fail without reading a missing result.
    return r ? *r : std::vector<Row>{};
  }
};

TEST_F(VectorsTest, EmbedFileReplacesTheDocumentsRowsWithTitledChunksInBatches) {
  // These four values are exact in binary, so the stored vector can be compared for equality. 预算
  // stands in the title and in none of the page texts.
  scenario(R"({"vector_for":{"预算":[0.5,-0.25,0,1]}})");
  add_file("f1", "2023-05 预算.docx");
  // 20 short pages: two batches (16 + 4), one chunk each.
  std::vector<std::string> pages;
  for (int i = 0; i < 20; ++i) pages.push_back("第" + std::to_string(i) + "页的正文");
  index_pages("f1", "2023-05 预算.docx", pages);
  // An old row on page 9 with ord 0, which a new chunk also uses. Exactly 20 rows afterwards, the
  // first with new content, show that it was replaced and not added to.
  exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','f1',9,0,'old','m',1,x'00000000')");
  const uint64_t gen = vector_generation(*core);

  auto n = embed_file(*core, "f1");
  ASSERT_TRUE(n) << json_write(n.error().to_json());
  EXPECT_EQ(*n, 20u);
  // One step for the whole document, though its chunks went out in two batches.
  EXPECT_EQ(vector_generation(*core), gen + 1);
  auto r = rows("f1");
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[0].content, "第0页的正文");  // the title is sent, never stored
  EXPECT_EQ(r[19].page, 20);
  EXPECT_EQ(r[19].ord, 19);
  EXPECT_EQ(r[0].model, "qv-lexplain-256/w120t");
  EXPECT_EQ(r[0].dim, 4);
  EXPECT_EQ(r[0].vec, (std::vector<float>{0.5f, -0.25f, 0, 1}));

  auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].find("params")->find("text")->size(), 16u);
  EXPECT_EQ(sent[0].find("params")->find("text")->as_array()->front(), Json("预算：第0页的正文"));
  EXPECT_EQ(*sent[0].find("params")->find("kind"), Json("passage"));
  EXPECT_EQ(*sent[0].find("params")->find("max_tokens"), Json(512));
  // Every request for the document's chunks carries its beginning, from its first page on.
  for (const Json& call : sent) {
    // The first request holds pages 1 to 16 only, yet its opening must end with the text of page
    // 20: the opening is taken from the document, not from the batch.
    const Json* opening = call.find("params")->find("opening");
    ASSERT_TRUE(opening && opening->is_string());
    EXPECT_TRUE(opening->as_string()->starts_with("第0页的正文\n第1页的正文\n")) << *opening->as_string();
    EXPECT_TRUE(opening->as_string()->ends_with("\n第19页的正文")) << *opening->as_string();
  }
}

// A mail part's title is read like a file name: up to its last dot.
TEST_F(VectorsTest, MailPartsAreTitledUpToTheLastDotOfTheirTitle) {
  // The subject has its last dot inside "3.5", so the title ends at "budget 3".
  exec(db(),
       "INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,from_addr,"
       "at,created_at,updated_at) VALUES('m1','ws_personal','local_user','a','k','INBOX',1,1,'Re: budget 3.5 final',"
       "'x@y',1,1,1)");
  struct Case {
    const char* id;
    const char* kind;
    const char* label;
    // The first text sent: title, full-width colon, page text. For the attachment the subject
    // follows the label, so the last dot is the one in "3.5" and not the one in "a.pdf"; the cut
    // leaves the bracket open.
    const char* first;
  } cases[] = {
      {"t_body", "body", "", "邮件正文：Re: budget 3：正文"},
      {"t_att", "attachment", "a.pdf", "邮件附件：a.pdf（Re: budget 3：正文"},
  };
  for (const auto& c : cases) {
    exec(db(),
         "INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,created_at,updated_at)"
         " VALUES(?1,'ws_personal','local_user','m1',?2,?1,?3,'pdf','keyword',1,1)",
         {c.id, c.kind, c.label});
    index_pages(c.id, c.label, {"正文"});
    // Requests add up over the cases, so each case is measured against the count before it.
    const size_t before = calls().size();
    ASSERT_TRUE(embed_file(*core, c.id).has_value()) << c.id;
    auto sent = calls();
    ASSERT_EQ(sent.size(), before + 1) << c.id;
    EXPECT_EQ(sent.back().find("params")->find("text")->as_array()->front(), Json(c.first)) << c.id;
  }
}

TEST_F(VectorsTest, ShortAnswersDropChunksAndFailuresKeepTheOldRows) {
  add_file("f1", "notes.txt");
  // Sixteen pages fill exactly one batch, so an answer one vector short leaves 15 rows.
  std::vector<std::string> pages(16, "一页");
  index_pages("f1", "notes.txt", pages);
  scenario(R"({"embed_short_by":1})");
  auto n = embed_file(*core, "f1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 15u);
  EXPECT_EQ(rows("f1").size(), 15u);

  // An engine error and the close both leave the rows as they were.
  scenario(R"({"methods":{"embed":[{"lines":["{\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"E_X\",\"message\":\"m\"}}"]}]}})");
  reset_engine_process(*core);  // the peer reads its scenario when it starts
  auto failed = embed_file(*core, "f1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E_X");
  EXPECT_EQ(rows("f1").size(), 15u);
  // Nothing in this test clears the stop again, so this case has to come last.
  core->stop.store(true);
  auto stopped = embed_file(*core, "f1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "E_CANCELLED");
  EXPECT_EQ(rows("f1").size(), 15u);
}

TEST_F(VectorsTest, DocumentWithoutTextsLosesItsRowsAndDeletionMovesTheGenerationOnlyWhenRowsWent) {
  // A vector row whose document has no page in the keyword index. Embedding it succeeds with 0
  // chunks and still removes the row.
  exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','gone',1,0,'x','m',1,x'00000000')");
  uint64_t gen = vector_generation(*core);
  auto n = embed_file(*core, "gone");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(rows("gone").empty());
  // `gen` itself moves on here, so the checks below count from the new value.
  EXPECT_EQ(vector_generation(*core), ++gen);
  EXPECT_TRUE(calls().empty()) << "nothing to embed, no engine request";

  exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','f2',1,0,'x','m',1,x'00000000')");
  {
    LibraryLock lk(*core);
    delete_file_vectors(lk.db(), *core, "f2");
    EXPECT_EQ(vector_generation(*core), gen + 1);
    // The second deletion finds no row, so the generation must stay where the first one left it.
    delete_file_vectors(lk.db(), *core, "f2");
    EXPECT_EQ(vector_generation(*core), gen + 1);
  }
  EXPECT_TRUE(rows("f2").empty());
}

TEST_F(VectorsTest, QueryKindAloneRunsAtTheHighestPriority) {
  core->engine.get().ocr_active.store(1);  // holds back priority 2 only
  auto q = embed_texts(*core, {"查询"}, "query");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(calls().back().find("params")->find("opening"), nullptr);  // a query has no document
  // The capital letter matters: "Query" is not the kind "query", so this request is held back
  // while OCR is active. It runs on another thread because it would otherwise block the test.
  auto pending = std::async(std::launch::async, [this] { return embed_texts(*core, {"查询"}, "Query"); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // Must come before the test ends: a future from `std::async` waits for its task when destroyed,
  // and the request goes on only after this.
  core->engine.get().ocr_active.store(0);
  EXPECT_TRUE(pending.get());
}

}  // namespace
}  // namespace qv::testing
