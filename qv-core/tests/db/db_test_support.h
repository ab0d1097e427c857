// Small helpers for the library-database tests: a scratch folder that removes
// itself, a fresh library file, one-line SQL helpers that fail the test on
// any database error, and the ids a keyword search of the library finds.
#pragma once

#include <sstream>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-search/keyword_search.h"

namespace qv::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-db-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / "library.db"; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the text as the file's whole content.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A core's library connection with the library lock held for as long as this
// value lives. Passed straight into a helper (`scalar_int(locked, ...)`), it
// lives to the end of that statement, so a test's read or write never runs on
// the connection while a worker, a hook on a worker's thread or a background
// command is using it: the connection is opened without SQLite's own mutex,
// and two threads inside it at once corrupt its page cache and statements (a
// library that then reads as "file is not a database" on every query).
// Taking a second one on the same thread for the same core would wait for
// itself forever; that ends the test program with a message instead.
class LockedDb {
 public:
  explicit LockedDb(CoreState& core) : outer_(held_), lock_(take(core)) {}
  LockedDb(const LockedDb&) = delete;
  LockedDb& operator=(const LockedDb&) = delete;
  ~LockedDb() { held_ = outer_; }

  operator Db&() { return lock_.db(); }
  Db* operator->() { return &lock_.db(); }

 private:
  static LibraryLock take(CoreState& core) {
    if (held_ == &core) {
      std::fputs("the library connection is already taken on this thread: read a value first, then pass it in\n",
                 stderr);
      std::abort();
    }
    held_ = &core;
    return LibraryLock(core);
  }
  // The core whose connection this thread holds through a LockedDb.
  static inline thread_local const CoreState* held_ = nullptr;
  const CoreState* outer_;
  LibraryLock lock_;
};

inline Db open_db(const std::filesystem::path& p) {
  auto db = open_library_db(p);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().msg);
  return db ? std::move(*db) : Db{};
}

// A library migrated to the current version.
inline Db open_migrated(const std::filesystem::path& p) {
  Db db = open_db(p);
  auto r = migrate_library(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
  return db;
}

inline void exec(Db& db, std::string_view sql) {
  auto r = db_execute_batch(db, sql);
  ASSERT_TRUE(r.has_value()) << r.error().msg << "\n  in: " << sql;
}

inline void exec(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  auto r = db_execute(db, sql, params);
  ASSERT_TRUE(r.has_value()) << r.error().msg << "\n  in: " << sql;
}

inline int64_t scalar_int(Db& db, std::string_view sql, std::initializer_list<DbValue> params = {}) {
  auto r = db_query_row(db, sql, DbParams(params.begin(), params.size()), [](DbRow& row) { return row.i64(0); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg) << "\n  in: " << sql;
  return (r && *r) ? **r : -999;
}

// NULL reads as nullopt; a missing row as "<no row>".
inline std::optional<std::string> scalar_text(Db& db, std::string_view sql, std::initializer_list<DbValue> params = {}) {
  auto r = db_query_row(db, sql, DbParams(params.begin(), params.size()),
                        [](DbRow& row) { return row.opt_text(0); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg) << "\n  in: " << sql;
  if (!r) return "<error>";
  if (!*r) return "<no row>";
  return **r;
}

inline std::vector<std::string> column_texts(Db& db, std::string_view sql) {
  auto r = db_query_list(db, sql, {}, [](DbRow& row) { return row.text(0); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg) << "\n  in: " << sql;
  return r ? *r : std::vector<std::string>{};
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The document ids a keyword search of the personal workspace finds, best
// first, synonyms left out; none when the search fails.
inline std::vector<std::string> keyword_hit_ids(search::SearchIndex& index, std::string_view q) {
  search::KeywordQuery query{std::string(kWorkspaceId), std::string(q), 50, false};
  auto r = search::keyword_search(index, query);
  std::vector<std::string> ids;
  if (r)
    for (const auto& h : r->hits) ids.push_back(h.file_id);
  return ids;
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qv::testing
