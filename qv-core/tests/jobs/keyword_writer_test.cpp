// The shared keyword writer on a real index: documents handed over while a
// write is under way share the next transaction, a document that cannot be
// written fails alone, and the writer thread writes what the workers hand
// over, all of it, even when it is stopped mid-write; while workers are at
// work it gathers their documents into fewer transactions, and what it writes
// so answers every search as documents written one at a time do.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "qv-core/jobs/keyword_writer.h"
#include "qv-search/keyword_search.h"
#include "qv-core/tests/jobs/jobs_fixture.h"

namespace qv {
namespace {

using testing::scalar_int;

// A file layer over SQLite's own whose writes to a database file take 5 ms
// each: a copy of a large log back into the database (a checkpoint) then
// takes seconds, as it does after a scan of many new files. Connections
// opened while it is the default use it; it counts the pages they wrote.
struct SlowFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool main_db;
};
std::atomic<int> g_slow_db_writes{0};
// Main database files opened through the slow layer.
std::atomic<int> g_slow_db_opens{0};
sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_io_methods g_slow_methods;

int slow_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* s = reinterpret_cast<SlowFile*>(f);
  if (s->main_db) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_slow_db_writes.fetch_add(1);
  }
  return s->real->pMethods->xWrite(s->real, buf, n, off);
}

int slow_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* s = reinterpret_cast<SlowFile*>(f);
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  s->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  s->base.pMethods = nullptr;
  const int rc = g_real_vfs->xOpen(g_real_vfs, name, s->real, flags, out_flags);
  if (rc != SQLITE_OK || !s->real->pMethods) return rc;
  const sqlite3_io_methods* r = s->real->pMethods;
  static std::once_flag once;
  std::call_once(once, [r] {
    g_slow_methods = *r;
    g_slow_methods.xClose = [](sqlite3_file* f) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xClose(s->real);
    };
    g_slow_methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xRead(s->real, b, n, o);
    };
    g_slow_methods.xWrite = &slow_write;
    g_slow_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xTruncate(s->real, n);
    };
    g_slow_methods.xSync = [](sqlite3_file* f, int fl) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xSync(s->real, fl);
    };
    g_slow_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xFileSize(s->real, n);
    };
    g_slow_methods.xLock = [](sqlite3_file* f, int l) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xLock(s->real, l);
    };
    g_slow_methods.xUnlock = [](sqlite3_file* f, int l) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xUnlock(s->real, l);
    };
    g_slow_methods.xCheckReservedLock = [](sqlite3_file* f, int* o) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xCheckReservedLock(s->real, o);
    };
    g_slow_methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xFileControl(s->real, op, a);
    };
    g_slow_methods.xSectorSize = [](sqlite3_file* f) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xSectorSize(s->real);
    };
    g_slow_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xDeviceCharacteristics(s->real);
    };
    g_slow_methods.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xShmMap(s->real, pg, sz, ext, p);
    };
    g_slow_methods.xShmLock = [](sqlite3_file* f, int off, int n, int fl) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xShmLock(s->real, off, n, fl);
    };
    g_slow_methods.xShmBarrier = [](sqlite3_file* f) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      s->real->pMethods->xShmBarrier(s->real);
    };
    g_slow_methods.xShmUnmap = [](sqlite3_file* f, int del) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xShmUnmap(s->real, del);
    };
    g_slow_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xFetch(s->real, o, n, p);
    };
    g_slow_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      auto* s = reinterpret_cast<SlowFile*>(f);
      return s->real->pMethods->xUnfetch(s->real, o, p);
    };
  });
  s->base.pMethods = &g_slow_methods;
  if (s->main_db) g_slow_db_opens.fetch_add(1);
  return rc;
}

// Makes the slow file layer the default while it lives.
class SlowDatabaseWrites {
 public:
  SlowDatabaseWrites() {
    g_real_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *g_real_vfs;
    vfs_.zName = "qv-slow-writes";
    vfs_.szOsFile = static_cast<int>(sizeof(SlowFile)) + g_real_vfs->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &slow_open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SlowDatabaseWrites() { sqlite3_vfs_unregister(&vfs_); }

 private:
  sqlite3_vfs vfs_{};
};

class KeywordWriterTest : public testing::JobsTest {
 protected:
  search::PreparedDocument doc(const std::string& file_id) {
    return search::prepare_document({"ws_personal", file_id, file_id + ".txt", {{"正文 text of " + file_id, 1}}});
  }
  // Writes every document on a thread of its own while the test holds the
  // index: whichever comes first takes a transaction alone and blocks on the
  // index; the test lets it go once all the others wait behind it. Returns
  // each write's outcome.
  std::vector<bool> write_while_busy(const std::vector<std::string>& ids) {
    std::vector<search::PreparedDocument> docs;
    for (const auto& id : ids) docs.push_back(doc(id));
    std::vector<char> ok(docs.size(), 0);
    std::unique_lock hold(core->keyword_index->lock());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < docs.size(); ++i)
      threads.emplace_back([&, i] { ok[i] = writer.write(*core->keyword_index, docs[i]).has_value(); });
    wait_until([&] { return writer.waiting() == docs.size() - 1; });
    hold.unlock();
    for (auto& t : threads) t.join();
    return std::vector<bool>(ok.begin(), ok.end());
  }
  template <class F>
  static void wait_until(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }
  // Hands the running writer thread `n` documents ("big0", "big1", …) of
  // 4,000 words each, no word in two of them, and waits until all are written.
  void write_large_documents(int n) {
    std::atomic<int> written{0};
    for (int i = 0; i < n; ++i) {
      KeywordWork w;
      const std::string id = "big" + std::to_string(i);
      std::string text = "正文 " + id;
      for (int j = 0; j < 4000; ++j) text += " w" + std::to_string(i * 4000 + j);
      w.doc = search::prepare_document({"ws_personal", id, id + ".txt", {{text, 1}}});
      w.after = [&](const search::SearchResult<bool>& r) {
        if (r && *r) written.fetch_add(1);
      };
      writer.submit(*core->keyword_index, std::move(w));
    }
    wait_until([&] { return written.load() == n; });
  }
  int64_t docs_in_index(const std::string& file_id) {
    return scalar_int(db(), "SELECT COUNT(*) FROM search_docs WHERE file_id=?1", {file_id});
  }
  // The index's database file, and the size of its log file (none counts 0).
  const std::string& index_path() {
    if (index_path_.empty()) {
      std::lock_guard hold(core->keyword_index->lock());
      index_path_ = sqlite3_db_filename(core->keyword_index->db(), "main");
    }
    return index_path_;
  }
  uintmax_t log_bytes() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(index_path() + "-wal", ec);
    return ec ? uintmax_t{0} : n;
  }
  // The writer thread, started and running until stop_writer().
  void start_writer() {
    writer_thread = std::thread([this] { writer.run(*core->keyword_index, stop); });
    wait_until([&] { return writer.thread_running(); });
  }
  void stop_writer() {
    stop.store(true);
    writer_thread.join();
  }
  ~KeywordWriterTest() override {
    if (writer_thread.joinable()) stop_writer();
  }
  KeywordWriter writer;
  StopFlag stop;
  std::thread writer_thread;

 private:
  std::string index_path_;
};

TEST_F(KeywordWriterTest, DocumentsHandedOverDuringAWriteShareTheNextTransaction) {
  EXPECT_EQ(write_while_busy({"a", "b", "c", "d"}), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(writer.counts().documents, 4u);
  EXPECT_EQ(writer.counts().transactions, 2u);
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(docs_in_index(id), 1) << id;
    EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks WHERE file_id=?1", {std::string(id)}), 1) << id;
  }
  // Written again, a document replaces its rows rather than adding to them.
  ASSERT_TRUE(writer.write(*core->keyword_index, doc("b")).has_value());
  EXPECT_EQ(docs_in_index("b"), 1);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_chunks"), 4);
}

TEST_F(KeywordWriterTest, ADocumentThatCannotBeWrittenFailsAloneAndLeavesNothing) {
  {
    std::lock_guard guard(core->keyword_index->lock());
    ASSERT_EQ(sqlite3_exec(core->keyword_index->db(),
                           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON search_chunks WHEN NEW.file_id='bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(write_while_busy({"lead", "good1", "bad", "good2"}), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(docs_in_index("good1") + docs_in_index("good2"), 2);
  EXPECT_EQ(docs_in_index("bad"), 0);  // its name row went with the rolled-back chunk
  EXPECT_EQ(writer.counts().documents, 3u);
}

TEST_F(KeywordWriterTest, TheWriterThreadWritesEverythingHandedOverBeforeItStops) {
  start_writer();
  const std::thread::id writer_id = writer_thread.get_id();
  std::mutex mu;
  std::vector<std::thread::id> written_on;
  auto hand_over = [&](const std::string& id) {
    KeywordWork w;
    w.doc = doc(id);
    w.after = [&](const search::SearchResult<bool>& r) {
      std::lock_guard lock(mu);
      if (r && *r) written_on.push_back(std::this_thread::get_id());
    };
    // Returns at once although the test holds the index: the thread writes.
    writer.submit(*core->keyword_index, std::move(w));
  };
  {
    std::unique_lock hold(core->keyword_index->lock());
    hand_over("first");
    wait_until([&] { return writer.waiting() == 0; });  // taken, and held up by the test
    for (const char* id : {"a", "b", "c"}) hand_over(id);
    EXPECT_EQ(writer.waiting(), 3u);
    stop.store(true);
  }
  writer_thread.join();
  EXPECT_FALSE(writer.thread_running());
  EXPECT_EQ(writer.counts().documents, 4u);
  for (const char* id : {"first", "a", "b", "c"}) EXPECT_EQ(docs_in_index(id), 1) << id;
  EXPECT_EQ(written_on, std::vector<std::thread::id>(4, writer_id));
  // Stopped, the writer is whoever hands a document over.
  hand_over("late");
  EXPECT_EQ(docs_in_index("late"), 1);
}

// Many one-line documents waiting together are written a bounded number at a
// time: a transaction of thousands of small documents held the index (and the
// close, which writes what is waiting) for seconds at a million files.
TEST_F(KeywordWriterTest, ManySmallDocumentsWaitingAreWrittenABoundedNumberPerTransaction) {
  start_writer();
  std::atomic<size_t> written{0};
  auto hand_over = [&](const std::string& id) {
    KeywordWork w;
    w.doc = doc(id);
    w.after = [&](const search::SearchResult<bool>& r) { written += r && *r; };
    writer.submit(*core->keyword_index, std::move(w));
  };
  {
    std::unique_lock hold(core->keyword_index->lock());
    hand_over("first");
    wait_until([&] { return writer.waiting() == 0; });  // taken, and held up by the test
    for (size_t i = 0; i < kMaxWaitingDocuments; ++i) hand_over("d" + std::to_string(i));
    EXPECT_EQ(writer.waiting(), kMaxWaitingDocuments);
  }
  wait_until([&] { return written.load() == kMaxWaitingDocuments + 1; });
  stop_writer();
  EXPECT_EQ(writer.counts().documents, kMaxWaitingDocuments + 1);
  EXPECT_EQ(writer.counts().transactions, 1 + (kMaxWaitingDocuments + kTransactionDocuments - 1) / kTransactionDocuments);
  EXPECT_GT(writer.counts().transactions, 2u);
  EXPECT_EQ(scalar_int(db(), "SELECT COUNT(*) FROM search_docs"), static_cast<int64_t>(kMaxWaitingDocuments + 1));
}

TEST_F(KeywordWriterTest, TheLogFileIsCutBackOnceWritesPause) {
  const std::string path = index_path();
  start_writer();
  // A reader's snapshot keeps SQLite from starting the log over, as a long
  // search does while a folder is indexed: the log grows with every write.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM search_docs;", nullptr, nullptr, nullptr), SQLITE_OK);
  write_large_documents(120);
  const auto grown = log_bytes();
  EXPECT_GT(grown, uintmax_t{4} << 20);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(reader);
  // Nothing writes any more: the log is copied back and its file cut to nothing.
  wait_until([&] { return log_bytes() == 0; });
  EXPECT_EQ(docs_in_index("big119"), 1);
  stop_writer();
}

// A large transaction leaves a log file of its size; commits that go on
// after it must not keep that size for as long as they last.
TEST_F(KeywordWriterTest, TheLogFileIsCutBackToItsBoundWhileWritesGoOn) {
  start_writer();
  {
    // One transaction past the bound, as the first comparison of a very
    // large folder is.
    std::lock_guard hold(core->keyword_index->lock());
    ASSERT_EQ(sqlite3_exec(core->keyword_index->db(),
                           "CREATE TABLE scratch_big(b); INSERT INTO scratch_big VALUES (randomblob(80 * 1048576));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_GT(log_bytes(), static_cast<uintmax_t>(kLogCutBytes));
  // Small commits go on, never a second apart.
  std::atomic<bool> writing{true};
  std::thread commits([&] {
    for (int i = 0; writing.load(); ++i) {
      KeywordWork w;
      w.doc = doc("small" + std::to_string(i));
      writer.submit(*core->keyword_index, std::move(w));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  wait_until([&] { return log_bytes() <= static_cast<uintmax_t>(kLogCutBytes); });
  writing.store(false);
  commits.join();
  stop_writer();
}

TEST_F(KeywordWriterTest, AStopDoesNotWaitForALongCopyOfTheLogIntoTheDatabase) {
  const std::string path = index_path();
  // Only the writer's own checkpoint connection, opened when it starts, is slow.
  SlowDatabaseWrites slow;
  const int opens_before = g_slow_db_opens.load();
  start_writer();
  // The checkpoint thread opens its connection on its own time, not before
  // the writer thread runs: the slow layer stays the default until it has.
  wait_until([&] { return g_slow_db_opens.load() > opens_before; });
  sqlite3_vfs_unregister(sqlite3_vfs_find("qv-slow-writes"));
  sqlite3_vfs_register(g_real_vfs, 1);
  // A reader's snapshot keeps the log from being copied while it grows.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM search_docs;", nullptr, nullptr, nullptr), SQLITE_OK);
  write_large_documents(120);
  const int before = g_slow_db_writes.load();
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(reader);
  // Writes pause: the checkpoint thread starts copying the log back (about
  // 5,000 pages here), a page every 5 ms. The stop comes once the copy is
  // under way and must not wait for it to end.
  wait_until([&] { return g_slow_db_writes.load() > before + 20; });
  stop_writer();
  const int copied = g_slow_db_writes.load() - before;
  EXPECT_LT(copied, 1000) << "the stop waited for the copy to end";
  // What the copy left stays in the log, and the next checkpoint copies it.
  std::lock_guard hold(core->keyword_index->lock());
  int frames = 0, done = 0;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(core->keyword_index->db(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &done),
            SQLITE_OK);
  EXPECT_GT(frames, 0);
  EXPECT_EQ(done, frames);
  EXPECT_EQ(docs_in_index("big119"), 1);
}

// Past the stop no commit copies the log into the database: a writer after
// the stop (what was handed over, callers writing for themselves) would wait
// behind a copy of a large log, and the close leaves the log to the next
// start. The database file keeps its size; the documents are in the log.
TEST_F(KeywordWriterTest, NoCommitAfterTheStopCopiesTheLog) {
  start_writer();
  stop_writer();
  std::error_code ec;
  const auto db_bytes = std::filesystem::file_size(index_path(), ec);
  ASSERT_FALSE(ec);
  write_large_documents(120);
  EXPECT_GT(log_bytes(), uintmax_t{4} << 20);
  EXPECT_EQ(std::filesystem::file_size(index_path(), ec), db_bytes);
  EXPECT_EQ(docs_in_index("big119"), 1);
}

// The documents of the gathering tests: Chinese and English text, a long one
// cut into several chunks, names that share words, and one document handed
// over twice (its second version replaces the first within the same batch).
struct FixtureDoc {
  const char* file_id;
  std::string text;
};
std::vector<FixtureDoc> fixture_documents() {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "第" + std::to_string(i) + "章 预算报告 budget report line " + std::to_string(i) + "。\n";
  return {
      {"plan", "二〇二六年度预算计划，包括差旅和设备采购。"},
      {"notes", "Meeting notes: the quarterly budget was approved; travel costs go down."},
      {"long", long_text},
      {"mixed", "合同 contract 条款 clause 付款 payment 三十天"},
      {"plan", "二〇二七年度预算计划，只包括设备采购。"},
      {"empty", ""},
  };
}
const char* const kFixtureQueries[] = {"预算", "budget", "设备采购", "差旅", "travel costs", "contract 付款",
                                       "report line 42", "二〇二六", "plan", "合同条款"};

// One search's answer, every field but its time.
std::string answer_of(search::SearchIndex& index, const std::string& query) {
  auto r = search::keyword_search(index, {"ws_personal", query, 0, true});
  if (!r) return "error: " + r.error().detail;
  std::string out;
  for (const auto& h : r->hits)
    out += h.file_id + "|" + std::to_string(h.page) + "|" + h.snippet + "|" + h.context + "|" +
           std::to_string(h.score) + "|" + std::to_string(int(h.kind)) + "\n";
  for (const auto& e : r->expanded) out += "expanded " + e + "\n";
  for (const auto& e : r->synonyms_used) out += "synonym " + e + "\n";
  return out;
}

std::string rows_of(search::SearchIndex& index) {
  std::lock_guard hold(index.lock());
  std::string out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(index.db(),
                     "SELECT d.file_id, d.name, d.name_normalized, c.page, c.content FROM search_docs d "
                     "LEFT JOIN search_chunks c ON c.file_id = d.file_id ORDER BY d.file_id, c.chunk_id",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < 5; ++i) {
      const auto* t = sqlite3_column_text(st, i);
      out += t ? reinterpret_cast<const char*>(t) : "-";
      out += "|";
    }
    out += "\n";
  }
  sqlite3_finalize(st);
  return out;
}

// Documents handed over while a worker is at work wait for more and go into
// one transaction when it goes to sleep; the index then answers every search
// exactly as an index written one document a transaction does.
TEST_F(KeywordWriterTest, DocumentsGatheredWhileAWorkerIsAtWorkAnswerAsWrittenOneByOne) {
  auto alone = search::search_index_open((dir.path() / "alone.db").string());
  ASSERT_TRUE(alone.has_value());
  KeywordWriter one_by_one;
  for (const auto& d : fixture_documents()) {
    auto r = one_by_one.write(*alone->index, search::prepare_document({"ws_personal", d.file_id, std::string(d.file_id) + ".txt", {{d.text, 1}}}));
    ASSERT_TRUE(r.has_value() && *r) << d.file_id;
  }
  EXPECT_EQ(one_by_one.counts().transactions, fixture_documents().size());

  writer.set_batch_hold(std::chrono::hours(1));
  start_writer();
  std::atomic<size_t> written{0};
  {
    KeywordWriter::AtWork at_work(writer);
    for (const auto& d : fixture_documents()) {
      KeywordWork w;
      w.doc = search::prepare_document({"ws_personal", d.file_id, std::string(d.file_id) + ".txt", {{d.text, 1}}});
      w.after = [&](const search::SearchResult<bool>& r) { written += r && *r; };
      writer.submit(*core->keyword_index, std::move(w));
    }
    EXPECT_EQ(writer.waiting(), fixture_documents().size());
    EXPECT_EQ(writer.counts().transactions, 0u);
  }
  // The worker asleep, nothing more is coming: all of it is written at once.
  wait_until([&] { return written.load() == fixture_documents().size(); });
  EXPECT_EQ(writer.counts().transactions, 1u);
  stop_writer();

  EXPECT_EQ(rows_of(*core->keyword_index), rows_of(*alone->index));
  for (const char* q : kFixtureQueries) {
    const std::string expected = answer_of(*alone->index, q);
    EXPECT_NE(expected, "") << q;
    EXPECT_EQ(answer_of(*core->keyword_index, q), expected) << q;
  }
}

// While a worker is at work, a small batch waits for more; but a caller
// waiting for its own commit is never held, and a full batch is written at
// once.
TEST_F(KeywordWriterTest, AGatheringBatchIsWrittenAtOnceForAWaitingCallerOrWhenFull) {
  writer.set_batch_hold(std::chrono::hours(1));
  start_writer();
  std::atomic<size_t> written{0};
  auto hand_over = [&](const std::string& id) {
    KeywordWork w;
    w.doc = doc(id);
    w.after = [&](const search::SearchResult<bool>& r) { written += r && *r; };
    writer.submit(*core->keyword_index, std::move(w));
  };
  KeywordWriter::AtWork at_work(writer);
  hand_over("held1");
  hand_over("held2");
  EXPECT_EQ(writer.counts().transactions, 0u);
  // write() returns only once its document is committed: the held ones go with it.
  auto r = writer.write(*core->keyword_index, doc("caller"));
  ASSERT_TRUE(r.has_value() && *r);
  wait_until([&] { return written.load() == 2; });
  EXPECT_EQ(writer.counts().documents, 3u);
  EXPECT_EQ(writer.counts().transactions, 1u);

  for (size_t i = 0; i < kFullBatchDocuments; ++i) hand_over("full" + std::to_string(i));
  wait_until([&] { return written.load() == 2 + kFullBatchDocuments; });
  EXPECT_EQ(docs_in_index("full0"), 1);
  stop_writer();
}

}  // namespace
}  // namespace qv
