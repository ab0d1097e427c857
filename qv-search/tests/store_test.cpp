// Opening the keyword index: creating its tables, reading and upgrading the
// stored format, refusing formats it cannot trust.
#include <gtest/gtest.h>

#include "qv-search/synonyms.h"
#include "search_fixture.h"

namespace qv::search {
namespace {

using testing::RawDb;
using testing::TempDir;

// Runs search_index_open against library files prepared in different states and checks what it
// reports and what it leaves on disk. The files lie in temporary directories and are mostly edited
// through RawDb, a second connection, so a stored state can be set up before an open and read back
// after it. Fresh files and older formats must end at version 4, while unreadable versions, newer
// formats and broken data must be refused with the stored contents left as they were.
class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "library.db").string(); }
  // A library with one document and two chunks in the current format.
  void make_indexed_library() {
    // The opened index is a local, gone when the helper returns, so tests start from the file
    // alone. A failed ASSERT here leaves only this helper, not the calling test.
    auto opened = search_index_open(path());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(index_document(*opened->index, DocumentInput{"ws_personal", "f1", "报告.txt",
                                                             {{"合同到期", 1}, {"second page", 2}}})
                    .has_value());
  }
  TempDir dir_;
};

TEST_F(StoreTest, FreshLibraryGetsEveryTableAndTheCurrentVersion) {
  RawDb raw(path());
  raw.exec("CREATE TABLE file (id TEXT PRIMARY KEY)");  // the library's own table stays as it is
  auto opened = search_index_open(path());
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  EXPECT_EQ(opened->report.from_version, 0);
  EXPECT_EQ(opened->report.to_version, 4);
  EXPECT_FALSE(opened->report.rebuilt.has_value());
  EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), "4");
  // Seven names belong to the index and the eighth is the library's own table, so 8 means that
  // nothing is missing and nothing was dropped.
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name IN ('search_meta','search_workspace_config',"
                      "'search_docs','search_chunks','search_synonyms','search_fts','search_chunks_file','file')"),
            8);
  // A contentless FTS5 table refuses DELETE unless it is created with this option; sqlite_master
  // keeps the CREATE text, so the option can be read back there.
  EXPECT_NE(raw.text("SELECT sql FROM sqlite_master WHERE name='search_fts'").find("contentless_delete=1"),
            std::string::npos);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  auto needs = search_index_needs_rebuild(raw.get());
  ASSERT_TRUE(needs.has_value());
  EXPECT_FALSE(*needs);
}

TEST_F(StoreTest, ReopeningTheCurrentFormatChangesNothing) {
  make_indexed_library();
  RawDb raw(path());
  // This is no count of changes. SQLite alters data_version when another connection commits, and
  // two readings compare only on the same connection, so equal values before and after the open
  // show that it committed nothing.
  const auto changes_before = raw.count("PRAGMA data_version");
  const auto fts_before = raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'");
  auto again = search_index_open(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->report.from_version, 4);
  EXPECT_FALSE(again->report.rebuilt.has_value());
  EXPECT_EQ(raw.count("PRAGMA data_version"), changes_before);
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), fts_before);
}

TEST_F(StoreTest, StoredVersionTexts) {
  struct Case {
    std::string stored;
    std::optional<int32_t> version;  // nothing: refused as invalid
  };
  // A readable version is an optional sign and decimal digits that fit in int32_t: "+4" reads as
  // 4, but a space, a fraction, a bare sign or 99999999999 is refused rather than rounded or cut.
  const Case cases[] = {
      {"4", 4}, {"+4", 4}, {"-1", -1}, {"0", 0}, {" 4", std::nullopt}, {"4.0", std::nullopt},
      {"four", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"99999999999", std::nullopt},
  };
  make_indexed_library();
  RawDb raw(path());
  for (const auto& c : cases) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.get(), "UPDATE search_meta SET value=?1 WHERE key='version'", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, c.stored.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    auto v = read_search_format_version(raw.get());
    if (c.version) {
      ASSERT_TRUE(v.has_value()) << c.stored;
      EXPECT_EQ(*v, *c.version);
    } else {
      ASSERT_FALSE(v.has_value()) << c.stored;
      EXPECT_EQ(v.error().kind, SearchError::Kind::Internal);
      EXPECT_EQ(v.error().detail, kMsgBadVersion);
      // The open refuses too, and leaves the stored text alone.
      auto opened = search_index_open(path());
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().detail, kMsgBadVersion);
      EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), c.stored);
    }
  }
}

TEST_F(StoreTest, NewerFormatIsRefusedBeforeAnyWrite) {
  make_indexed_library();
  RawDb raw(path());
  raw.exec("UPDATE search_meta SET value='5' WHERE key='version'");
  raw.exec("DELETE FROM search_synonyms");  // an open would otherwise be free to top these up
  auto opened = search_index_open(path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, SearchError::Kind::Internal);
  EXPECT_EQ(opened.error().detail, kMsgNewerVersion);
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_synonyms"), 0);
  // The rebuild check answers false for version 5, so false doesn't mean that the format can be
  // read; the refusal comes from the open.
  EXPECT_FALSE(*search_index_needs_rebuild(raw.get()));
}

TEST_F(StoreTest, OlderFormatsAreRebuiltFromStoredChunks) {
  struct Case {
    std::string stored;
    bool drop_fts;       // format 1 had another full-text table
    bool expect_rebuilt;
  };
  // An empty stored text means that the version row is removed. That library still ends with both
  // full-text rows, yet its report carries no rebuilt entry, so a missing entry doesn't mean that
  // nothing was written.
  const Case cases[] = {{"2", false, true}, {"3", false, true}, {"1", true, true}, {"", false, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = (dir.path() / "library.db").string();
    {
      auto opened = search_index_open(file);
      ASSERT_TRUE(opened.has_value());
      ASSERT_TRUE(index_document(*opened->index, DocumentInput{"ws_personal", "f1", "报告.txt", {{"合同到期", 1}, {"续签", 2}}})
                      .has_value());
    }
    RawDb raw(file);
    // An older format's rows: full-text rows without our marker.
    raw.exec("DELETE FROM search_fts");
    if (c.drop_fts) raw.exec("DROP TABLE search_fts; CREATE VIRTUAL TABLE search_fts USING fts5(title, body)");
    if (c.stored.empty()) {
      raw.exec("DELETE FROM search_meta WHERE key='version'");
    } else {
      raw.exec("UPDATE search_meta SET value='" + c.stored + "' WHERE key='version'");
    }
    EXPECT_TRUE(*search_index_needs_rebuild(raw.get()));
    auto opened = search_index_open(file);
    ASSERT_TRUE(opened.has_value()) << c.stored << ": " << opened.error().detail;
    EXPECT_EQ(opened->report.from_version, c.stored.empty() ? 0 : std::stoi(c.stored));
    ASSERT_EQ(opened->report.rebuilt.has_value(), c.expect_rebuilt) << c.stored;
    if (c.expect_rebuilt) {
      EXPECT_EQ(opened->report.rebuilt->chunks, 2u);
    }
    EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), "4");
    EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), 2);
    // The full-text rows were deleted above, so a hit can only come from the stored chunks; of
    // 合同到期 and 续签 only the first holds 到期.
    EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH '\"到期\"'"), 1);
  }
}

TEST_F(StoreTest, UpgradeWithChunkMissingItsDocumentRollsBack) {
  make_indexed_library();
  RawDb raw(path());
  // The chunks stay while their document goes, and version 3 makes the open rebuild. The full-text
  // rows are kept, so the count taken next can tell a rollback from a rebuild that stopped after
  // clearing them.
  raw.exec("DELETE FROM search_docs; UPDATE search_meta SET value='3' WHERE key='version'");
  const auto rows = raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'");
  auto opened = search_index_open(path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, SearchError::Kind::Internal);
  EXPECT_EQ(opened.error().detail, kMsgChunkWithoutDocument);
  EXPECT_EQ(raw.text("SELECT value FROM search_meta WHERE key='version'"), "3");
  EXPECT_EQ(raw.count("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'qvenglishformat4'"), rows);
}

TEST_F(StoreTest, FileThatIsNotADatabaseFailsWithDb) {
  {
    std::FILE* f = std::fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is no database file, only some text long enough to fill a header page...", f);
    std::fclose(f);
  }
  auto opened = search_index_open(path());
  ASSERT_FALSE(opened.has_value());
  // An error raised by SQLite comes back as Db, whereas the index's own format checks above give
  // Internal with a fixed message.
  EXPECT_EQ(opened.error().kind, SearchError::Kind::Db);
  EXPECT_FALSE(opened.error().detail.empty());
}

}  // namespace
}  // namespace qv::search
