// Shared fixture of the keyword-index tests: a fresh library file in a folder
// of its own, removed afterwards, and small helpers to read it back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qv-search/indexing.h"
#include "qv-search/search_index.h"

namespace qv::search::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-search-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain connection for looking at (or tampering with) the file directly.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in " + sql);
    }
  }
  // First column of the first row as text ("" when no row, "NULL" for null).
  std::string text(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(st, 0);
      out = p ? reinterpret_cast<const char*>(p) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
  long long count(const std::string& sql) const { return std::stoll(text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { index_ = open(); }
  std::unique_ptr<SearchIndex> open() {
    auto opened = search_index_open(db_path());
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().detail;
      return nullptr;
    }
    return std::move(opened->index);
  }
  std::string db_path() const { return (dir_.path() / "library.db").string(); }
  void index_doc(const std::string& file_id, const std::string& name, std::vector<PageText> pages,
                 const std::string& ws = std::string(kPersonalWorkspace)) {
    auto r = index_document(*index_, DocumentInput{ws, file_id, name, std::move(pages)});
    ASSERT_TRUE(r.has_value()) << r.error().detail;
  }

  TempDir dir_;
  std::unique_ptr<SearchIndex> index_;
};

}  // namespace qv::search::testing
