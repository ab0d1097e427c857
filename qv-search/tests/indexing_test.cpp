// Chunk cutting, document indexing and removal, the rebuild and read-back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qv-search/indexing.h"
#include "qv-search/text_chars.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::IndexTest;
using testing::RawDb;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Chunk lengths and where each chunk starts in the page, in characters.
std::vector<std::pair<size_t, size_t>> chunk_shape(const std::string& page) {
  const std::u32string all = decode_utf8(page);
  std::vector<std::pair<size_t, size_t>> out;
  size_t search_from = 0;
  for (const auto& c : cut_into_chunks(page)) {
    const std::u32string chars = decode_utf8(c);
    // A chunk that is not a word-for-word piece of the page gives npos here, so the shape shows a
    // huge start and the comparison fails.
    const size_t at = all.find(chars, search_from);
    out.emplace_back(at, chars.size());
    // The next search begins one character past this chunk's start, not past its end, because
    // neighbouring chunks overlap. In the 501 case the second chunk starts at 450 while the first
    // runs up to 500.
    search_from = at + 1;
  }
  return out;
}

TEST(Chunks, CuttingRule) {
  // Distinct characters so a chunk's position in the page is unambiguous.
  auto text = [](size_t n, std::vector<std::pair<size_t, char32_t>> marks = {}) {
    std::u32string s;
    // At most 1000 characters are asked for, so these stay distinct ideographs and none of them
    // equals a break mark.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char32_t>(0x4E00 + i));
    // A mark replaces a character instead of being inserted, so the page keeps its length n and
    // the mark's position must be below n.
    for (auto [at, c] : marks) s[at] = c;
    return encode_utf8(s);
  };
  using Shape = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::string name;
    std::string page;
    Shape expected;
  };
  // A chunk holds up to 500 characters, ends just after the last usable break near its end, and
  // the next one starts 50 characters before that end. With a break at 479 the first chunk is 0 to
  // 480, the second starts at 430 and runs to 930, and the third starts at 880 and takes the last
  // 120 of 1000. A break at 449 comes too early in the window to be used. Cutting stops once a
  // chunk reaches the page's end, so 500 characters give no extra chunk of overlap.
  const Case cases[] = {
      {"exactly 500", text(500), Shape{{0, 500}}},
      {"501", text(501), Shape{{0, 500}, {450, 51}}},
      {"break at 479", text(1000, {{479, U'。'}}), Shape{{0, 480}, {430, 500}, {880, 120}}},
      {"break at 449 not used", text(1000, {{449, U'！'}}), Shape{{0, 500}, {450, 500}, {900, 100}}},
      {"line feed at 499", text(600, {{499, U'\n'}}), Shape{{0, 500}, {450, 150}}},
      {"ascii full stop ignored", text(600, {{470, U'.'}}), Shape{{0, 500}, {450, 150}}},
      {"last break wins", text(600, {{460, U'；'}, {490, U'？'}}), Shape{{0, 491}, {441, 159}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_shape(c.page), c.expected) << c.name;

  EXPECT_TRUE(cut_into_chunks(repeat(" ", 600)).empty());
  EXPECT_TRUE(cut_into_chunks("").empty());
  EXPECT_EQ(cut_into_chunks("  a  "), std::vector<std::string>{"  a  "});
  // A window of white space only is dropped, the rest kept untrimmed.
  const auto chunks = cut_into_chunks(repeat("x", 10) + repeat(" ", 1000));
  // The page has 1010 characters. The first window takes the ten letters and 490 spaces; the
  // windows starting at 450 and 900 hold spaces alone and give nothing.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], repeat("x", 10) + repeat(" ", 490));
}

class IndexingTest : public IndexTest {
 protected:
  // Reads through a connection of its own, not through index_, so it sees only what the index has
  // committed.
  long long count(const std::string& sql) { return RawDb(db_path()).count(sql); }
};

TEST_F(IndexingTest, IndexingAgainReplacesTheDocument) {
  // The second page is cut at 0 to 500 and 450 to 700, which with the first page's one chunk makes
  // three.
  index_doc("f1", "Report One.txt", {{"合同到期", 1}, {repeat("甲", 700), 2}});
  EXPECT_EQ(count("SELECT count(*) FROM search_chunks"), 3);
  const auto first_max = count("SELECT max(chunk_id) FROM search_chunks");
  index_doc("f1", "Report Two.txt", {{"续签", 3}});
  EXPECT_EQ(count("SELECT count(*) FROM search_docs"), 1);
  EXPECT_EQ(RawDb(db_path()).text("SELECT name_normalized FROM search_docs"), "report two.txt");
  EXPECT_EQ(count("SELECT count(*) FROM search_chunks"), 1);
  // The old rows are gone by now, so ids that were handed out again would start low. The new id
  // must lie above those of the replaced version.
  EXPECT_GT(count("SELECT min(chunk_id) FROM search_chunks"), first_max);
  // One full-text row per chunk, and no other.
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 1);
  // This word stood only in the replaced text, so a hit would mean that its full-text row outlived
  // its chunk.
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH '\"到期\"'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'title:qvengtwo'"), 1);
}

// A batch writes its terms at its end, in one segment of the full-text index
// rather than one per chunk, and a document written twice in one batch keeps
// only its last version, with a full-text row for each of its chunks alone.
TEST_F(IndexingTest, ABatchWritesItsFullTextOnceAndKeepsEachDocumentsLastVersion) {
  index_doc("a", "a.txt", {{"oldword", 1}});
  // search_fts_idx is FTS5's own table, with entries for each segment of the index, so its
  // distinct segids count the segments.
  const auto segments = [&] { return count("SELECT count(DISTINCT segid) FROM search_fts_idx"); };
  const auto before = segments();
  auto doc = [](std::string id, std::vector<PageText> pages) {
    return prepare_document(DocumentInput{"ws_personal", std::move(id), "x.txt", std::move(pages)});
  };
  std::vector<PreparedDocument> docs;
  // 11 times 60 is 660 characters, more than one chunk. This version therefore writes more chunks
  // than the last one, and any left behind would show in the count of one below.
  docs.push_back(doc("a", {{repeat("middleword ", 60), 1}}));
  for (int i = 0; i < 30; ++i) docs.push_back(doc("b" + std::to_string(i), {{"page word" + std::to_string(i), 1}}));
  docs.push_back(doc("a", {{"newword", 1}}));
  // The batch holds pointers into docs, so it is filled only after docs has stopped growing; a
  // later push_back could move the elements and leave the pointers dangling.
  std::vector<const PreparedDocument*> batch;
  for (const auto& d : docs) batch.push_back(&d);
  ASSERT_TRUE(index_prepared_documents(*index_, batch).has_value());

  // At most one more, not exactly one, since FTS5 may also merge segments while it writes.
  EXPECT_LE(segments(), before + 1);
  EXPECT_EQ(count("SELECT count(*) FROM search_chunks WHERE file_id='a'"), 1);
  // The matched word stands in the row of each chunk, so this compares the number of full-text
  // rows with the number of chunks, across the whole batch.
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"),
            count("SELECT count(*) FROM search_chunks"));
  for (const char* gone : {"oldword", "middleword"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM search_fts WHERE search_fts MATCH '") + gone + "'"), 0) << gone;
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'newword'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'word29'"), 1);
}

// Preparing asks before each page and each piece of a long page, and gives
// nothing from the first "stop"; never told to stop, it prepares what
// prepare_document does.
TEST_F(IndexingTest, PreparingEndsAtTheFirstStopItIsToldOf) {
  const DocumentInput doc{"ws_personal", "a", "a.txt", {{repeat("长文 long text ", 400), 1}, {"second page", 2}}};
  const PreparedDocument whole = prepare_document(doc);
  ASSERT_GT(whole.chunks.size(), 2u);
  int asked = 0;
  // The limit of 1000 is far above the questions asked, so this callback never says stop and only
  // counts.
  const auto kept = prepare_document_unless(doc, [&] { return ++asked > 1000; });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->chunks.size(), whole.chunks.size());
  EXPECT_EQ(kept->chunks.back().body, whole.chunks.back().body);
  // The first page has 13 times 400, or 5200, characters and is cut in steps of 450 into 12
  // pieces. The second page adds one, so 2 pages and 13 pieces make 15 questions.
  EXPECT_EQ(asked, 2 + static_cast<int>(whole.chunks.size())) << "once a page and once a piece";
  // The last value stops at the very last question, when nearly everything is prepared, and still
  // nothing may be returned.
  for (const int stop_at : {1, 2, 3, asked}) {
    int n = 0;
    EXPECT_FALSE(prepare_document_unless(doc, [&] { return ++n >= stop_at; }).has_value()) << stop_at;
    EXPECT_EQ(n, stop_at) << "nothing more is asked, nor prepared, once stopped";
  }
}

TEST_F(IndexingTest, DocumentWithoutPagesKeepsOnlyItsName) {
  index_doc("f1", "scan.pdf", {});
  // White space alone gives no chunk, so this page must end up the same as having no pages.
  index_doc("f2", "blank.pdf", {{"   \n ", 1}});
  EXPECT_EQ(count("SELECT count(*) FROM search_docs"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM search_chunks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 0);
}

TEST_F(IndexingTest, RemoveAndReadBack) {
  index_doc("f1", "a.txt", {{repeat("乙", 1200), 7}});
  index_doc("f2", "b.txt", {{"其他", 1}});
  auto pages = read_document_pages(*index_, kPersonalWorkspace, "f1");
  ASSERT_TRUE(pages.has_value());
  // Reading back gives one entry per chunk, not per page: 1200 characters make chunks at 0, 450
  // and 900, each carrying page 7.
  ASSERT_EQ(pages->size(), 3u);
  for (const auto& p : *pages) EXPECT_EQ(p.page, 7u);
  EXPECT_EQ(char_count((*pages)[0].content), 500u);

  ASSERT_TRUE(remove_document(*index_, kPersonalWorkspace, "f1").has_value());
  // Removing a document that is not in the index succeeds and changes nothing.
  ASSERT_TRUE(remove_document(*index_, kPersonalWorkspace, "never-indexed").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM search_docs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM search_chunks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 1);
  // A document that is absent reads as an empty list, not as an error.
  EXPECT_TRUE(read_document_pages(*index_, kPersonalWorkspace, "f1")->empty());
}

TEST_F(IndexingTest, FailedIndexingLeavesTheIndexAsItWas) {
  index_doc("f1", "old.txt", {{"旧内容", 1}});
  // The trigger accepts the chunk of page 1 and refuses that of page 9. ABORT undoes only the
  // refused statement, so the old name, chunk and full-text row survive only if the whole
  // replacement is rolled back.
  RawDb(db_path()).exec("CREATE TRIGGER refuse BEFORE INSERT ON search_chunks WHEN NEW.page = 9 "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = index_document(*index_, DocumentInput{"ws_personal", "f1", "new.txt", {{"新内容", 1}, {"第九页", 9}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SearchError::Kind::Db);
  EXPECT_EQ(RawDb(db_path()).text("SELECT name FROM search_docs"), "old.txt");
  auto pages = read_document_pages(*index_, kPersonalWorkspace, "f1");
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].content, "旧内容");
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 1);
}

TEST_F(IndexingTest, ARebuildEndsAtTheStopAndLeavesTheIndexAsItWas) {
  index_doc("f1", "a.txt", {{"合同到期", 1}, {"reports", 2}});
  index_doc("f2", "b.txt", {{"续签", 1}});
  RawDb raw(db_path());
  // The older version makes a finished rebuild visible: it would write 4 here, so 3 afterwards
  // shows that the stopped one committed nothing.
  raw.exec("UPDATE search_meta SET value='3' WHERE key='version'");
  // Told of the stop after one row is written again.
  int asked = 0;
  auto r = rebuild_keyword_index(*index_, [&] { return ++asked > 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SearchError::Kind::Stopped);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), "3");
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts"), 3);
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvengreport'"), 1);
  // The index is open for writing again.
  ASSERT_TRUE(rebuild_keyword_index(*index_).has_value());
}

TEST_F(IndexingTest, RebuildWritesEveryRowAgain) {
  auto empty = rebuild_keyword_index(*index_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->chunks, 0u);

  index_doc("f1", "a.txt", {{"合同到期", 1}, {"reports", 2}});
  index_doc("f2", "b.txt", {{"续签", 1}});
  RawDb raw(db_path());
  // With the full-text table emptied, whatever is found afterwards was written by the rebuild from
  // search_docs and search_chunks.
  raw.exec("DELETE FROM search_fts; UPDATE search_meta SET value='3' WHERE key='version'");
  auto stats = rebuild_keyword_index(*index_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->chunks, 3u);
  EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), "4");
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvengreport'"), 1);
  // Both words must meet in one row, which shows that each chunk was given its own document's name
  // as title.
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'title:\"b.\" AND \"续签\"'"), 1);

  // The chunk of f2 stays behind without a document to take its title from. The rebuild must
  // refuse, and the three rows counted at the end show that it rolled back.
  raw.exec("DELETE FROM search_docs WHERE file_id='f2'");
  auto refused = rebuild_keyword_index(*index_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SearchError::Kind::Internal);
  EXPECT_EQ(refused.error().detail, kMsgChunkWithoutDocument);
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 3);
}

// Another connection is writing when the rebuild starts (the core's workers
// index all the time): the rebuild waits for it and then succeeds. The wait is
// observed through the rebuild connection's busy handler, so the writer
// commits only once the rebuild is really waiting for it.
TEST_F(IndexingTest, RebuildWaitsForAWriterOnAnotherConnection) {
  index_doc("f1", "a.txt", {{"合同到期", 1}});
  struct Waiting {
    std::atomic<bool> called{false};
  } waiting;
  // A connection has one busy handler, so this replaces any wait set before. Returning 1 makes
  // SQLite try the lock again and 0 makes it give up. The lambda captures nothing because SQLite
  // takes a plain function pointer; its state comes through the last argument.
  sqlite3_busy_handler(
      index_->db(),
      [](void* arg, int attempts) -> int {
        static_cast<Waiting*>(arg)->called = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return attempts < 12'000 ? 1 : 0;  // about a minute at most
      },
      &waiting);
  RawDb writer(db_path());
  // IMMEDIATE takes the write lock at once, so it is held before the rebuild thread starts.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO search_docs(workspace_id,file_id,name,name_normalized) VALUES('ws_personal','f2','b.txt','b.txt')");

  std::atomic<bool> finished{false};
  // Not atomic: the rebuild thread writes it and this thread reads it only after the join.
  SearchResult<RebuildStats> result = std::unexpected(SearchError{});
  std::thread rebuild([&] {
    result = rebuild_keyword_index(*index_);
    finished = true;
  });
  // Also ends when the rebuild finishes early, so a failure without waiting does not cost the full
  // minute of 6000 times 10 ms.
  for (int i = 0; i < 6000 && !waiting.called && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The commit must come before the join, or the rebuild would wait for a lock that this thread
  // still holds.
  writer.exec("COMMIT");
  rebuild.join();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->chunks, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 1);
}

TEST_F(IndexingTest, IndexingAndSearchingFromManyThreadsShareOneHandle) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        auto r = index_document(*index_, DocumentInput{"ws_personal", id, id + ".txt", {{"合同到期 report " + id, 1}}});
        if (!r) ++failures;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // This document may not be indexed yet, which is no failure, as an unknown document reads
        // as empty.
        if (!read_document_pages(*index_, kPersonalWorkspace, "t0_0")) ++failures;
        if (!rebuild_keyword_index(*index_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM search_docs"), 40);
  // One row for each of the 4 times 10 documents: no rebuild running in between may lose a row or
  // write it twice.
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvengreport'"), 40);
}

TEST_F(IndexingTest, PageNumberOutsideThirtyTwoBitsFailsTheRead) {
  index_doc("f1", "a.txt", {{"甲", 1}});
  // This is 2 to the 32nd, one more than 32 bits can hold. Cut to 32 bits it would read as page 0,
  // so the read must fail instead.
  RawDb(db_path()).exec("UPDATE search_chunks SET page = 4294967296");
  auto pages = read_document_pages(*index_, kPersonalWorkspace, "f1");
  ASSERT_FALSE(pages.has_value());
  EXPECT_EQ(pages.error().kind, SearchError::Kind::Db);
}

}  // namespace
}  // namespace qv::search
