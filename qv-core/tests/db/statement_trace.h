// Collects the text of the statements run on a connection and on every
// connection opened while the trace is alive: a fresh read of a name search's
// members runs on a read-only connection of its own. A step of the test can
// run whenever such a connection opens, while the request is under way.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

class StatementTrace {
 public:
  StatementTrace(sqlite3* db, std::vector<std::string>& out, std::function<void()> on_open = {})
      : db_(db), previous_(current()) {
    current() = {&out, std::move(on_open)};
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, collect, &out);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(opened));
  }
  ~StatementTrace() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(opened));
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    current() = previous_;
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

 private:
  struct Target {
    std::vector<std::string>* out = nullptr;
    std::function<void()> on_open;
  };
  static Target& current() {
    static Target t;
    return t;
  }
  static int collect(unsigned, void* out, void* stmt, void*) {
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
      static_cast<std::vector<std::string>*>(out)->push_back(sql);
    return 0;
  }
  static int opened(sqlite3* db, const char**, const sqlite3_api_routines*) {
    Target& t = current();
    if (t.out) sqlite3_trace_v2(db, SQLITE_TRACE_STMT, collect, t.out);
    if (t.on_open) t.on_open();
    return SQLITE_OK;
  }
  sqlite3* db_;
  Target previous_;
};

}  // namespace qv::testing
