// The keyword index's thin layer over SQLite: a prepared statement that
// finalises itself, typed column reads that refuse values of the wrong kind,
// and conversion of the database's failures into SearchError. Every statement
// has fixed text; values only ever travel as bound parameters. A Stmt belongs
// to the thread that holds the index lock while it lives.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qv-search/search_error.h"

namespace qv::search {

template <class T>
using SearchResult = std::expected<T, SearchError>;

// Db with the connection's current message.
SearchError db_error(sqlite3* db);
SearchError internal_error(std::string detail);

// Runs statements without results ("BEGIN IMMEDIATE", "COMMIT", pragmas).
SearchResult<void> exec_sql(sqlite3* db, const char* sql);
// ROLLBACK when the connection is inside a transaction; a failing ROLLBACK is ignored.
void rollback_if_open(sqlite3* db);

class Stmt {
 public:
  static SearchResult<Stmt> prepare(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  SearchResult<void> bind_text(int index, std::string_view value);
  SearchResult<void> bind_int64(int index, int64_t value);
  // True when a row is ready, false when the statement is done.
  SearchResult<bool> step();
  // Runs to completion, ignoring rows.
  SearchResult<void> run();
  SearchResult<void> reset();

  // Column reads; a value of another kind fails with Db.
  SearchResult<std::string> text(int col) const;
  SearchResult<std::string_view> text_view(int col) const;  // valid until the next step
  SearchResult<int64_t> int64(int col) const;
  SearchResult<uint32_t> u32(int col) const;
  SearchResult<int32_t> i32(int col) const;
  SearchResult<bool> boolean(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  SearchError column_error(int col, const char* expected) const;
  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace qv::search
