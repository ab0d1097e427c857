// The members of a name search of the file list, kept on the library
// connection between requests and brought up to date row by row.
//
// A name that most files hold ("report") has hundreds of thousands of
// members: counting them means testing every name, far more than the page's
// 3 s repeats can pay for. So the first request reads every member once and
// keeps, per search, which row ids are members (and, when they are few enough,
// every member in list order). Later requests judge again only the file rows
// changed through this connection since, which SQLite reports before each
// change (a row replaced by INSERT OR REPLACE included); the answer is the one
// a fresh read gives. Anything the changes cannot tell leads to a fresh read:
// a commit by another connection, a changed source row id or status, an open
// transaction, or more changes than are logged.
//
// Call with the library lock held; everything lives on the connection and
// goes with it when it is closed or replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"

namespace qv {

// The SQL function, on the library connection, that notes the row id it is
// given as a member of the search being read and answers 1.
inline constexpr const char* kNameMemberFunction = "qv_name_member";

// A statement with its parameters.
struct BoundSql {
  std::string sql;
  std::vector<DbValue> params;
  // The statement counts the members, noting each through
  // kNameMemberFunction (a walk over every file returns no rows to count);
  // otherwise it selects them as below.
  bool notes_members = false;
};

// How one name search reads its members. Both statements select f.rowid,
// f.mtime and f.id of the members and nothing else.
struct NameSearchReads {
  std::string key;  // the filters and the text: the same key, the same members
  // Every member; asked for only when the members are read afresh.
  std::function<std::expected<BoundSql, ApiError>()> every;
  // The members among the rows whose row ids are in a JSON array, bound
  // after some_params.
  std::string some_sql;
  std::vector<DbValue> some_params;
  // Members are kept in list order when at most this many.
  int64_t keep_order_up_to = 0;
};

struct NameSearchPage {
  int64_t total = 0;
  // The page's files by row id, newest first, when the members are kept in
  // order; otherwise the caller walks the list in time order itself.
  std::optional<std::vector<int64_t>> rowids;
};

// The total of a name search and, when its members are few enough, the page
// [offset, offset + limit) of them.
std::expected<NameSearchPage, ApiError> name_search_page(Db& db, const NameSearchReads& reads, int64_t offset, int64_t limit);

}  // namespace qv
