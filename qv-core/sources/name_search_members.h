// The members of a name search of the file list, kept on the library
// connection between requests and brought up to date row by row.
//
// A name that most files hold ("report") has hundreds of thousands of
// members: counting them means testing every name, far more than the page's
// 3 s repeats can pay for. So the first request reads every member once and
// keeps, per search, which row ids are members and every member's row id in
// list order (by time; files of one time are put in order when a page is
// read). Later requests judge again only the file rows changed since: through
// this connection, which SQLite reports before each change (a row replaced by
// INSERT OR REPLACE included), and through the keyword writer's connection,
// which reports the rows its committed transactions changed
// (`watch_file_changes`, `report_file_changes`). The answer is the one a fresh
// read gives. Anything the changes cannot tell leads to a fresh read: a commit
// by a connection that reported nothing, a changed source row id or status,
// an open transaction, or more changes than are logged.
//
// One lag remains: a request that finds a new report takes every commit since
// the last request as reported, so the rows of a commit whose own report
// had not yet arrived are judged at the next request and show one request
// late. That they are judged at all rests on the keyword writer being the only
// other connection that writes file rows: every commit but this connection's
// is reported in the end. A writer that never reports would hide its rows
// whenever its commit fell between a report and the request that reads it.
//
// Call with the library lock held; everything lives on the connection and
// goes with it when it is closed or replaced. A fresh read may happen with the
// lock let go, on a connection of its own (`ReadAside`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"

struct sqlite3;

namespace qv {

// The SQL function, on the connection the members are read on, that notes the row id and the
// time it is given as a member of the search being read and answers 1.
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

// How one name search reads its members. Both statements select f.rowid and
// f.mtime of the members and nothing else.
struct NameSearchReads {
  std::string key;  // the filters and the text: the same key, the same members
  // Every member, read on the connection given; asked for only when the
  // members are read afresh.
  std::function<std::expected<BoundSql, ApiError>(Db&)> every;
  // The members among the rows whose row ids are in a JSON array, bound
  // after some_params.
  std::string some_sql;
  std::vector<DbValue> some_params;
};

struct NameSearchPage {
  int64_t total = 0;
  // The files the page is taken from, by row id: the page's own and, where
  // the page begins or ends amid files of one time, every file of that time.
  // The caller puts them in list order and skips `skip` of them.
  std::vector<int64_t> rowids;
  int64_t skip = 0;
  // The members were read afresh, so many that their freed blocks are worth
  // handing back to the system (`trim_freed_memory`, without the lock).
  bool worth_trimming = false;
};

// How members read afresh are read with the library lock let go: on a
// read-only connection of their own (one that knows the functions the
// statements use), after which the rows changed meanwhile, by this connection
// or reported by another, are judged again under the lock. When what changed
// meanwhile cannot be told (the library connection was replaced, the changes
// were not all logged, a source row changed), they are read again under it.
struct ReadAside {
  std::function<std::expected<Db, ApiError>()> open;
  std::function<void()> unlock;
  std::function<Db&()> relock;  // answers the library connection, which may be a new one
};

// The total of a name search and the files its page [offset, offset + limit)
// is taken from. With `aside`, a fresh read of the members happens there.
std::expected<NameSearchPage, ApiError> name_search_page(Db& db, const NameSearchReads& reads, int64_t offset,
                                                         int64_t limit, const ReadAside* aside = nullptr);

// Hands the memory freed by a large read back to the system. It walks the
// whole heap: call it with the library lock released.
void trim_freed_memory();

// A place in the records of the file rows changed on the library file, kept
// for the library connection: those changed through it (its pre-update hook)
// and those changed through a watched connection (`watch_file_changes`), each
// noted as it is made, whether its transaction commits or not, a watched
// batch under way at the place from that batch's start. What changes from a
// place on is kept until the place is let go. The follow of a scan stands on
// it (`FileChangeFollow`, qv-core/jobs/file_change_follow.h).
struct FileChangePlace {
  uint64_t serial = 0;   // of the library connection's record, told apart from a later one's
  uint64_t own = 0;      // in the library connection's log
  uint64_t others = 0;   // in the watched connections' notes
  uint64_t commits = 0;  // the watched connections' commits and log cuts by then
  std::shared_ptr<void> record;  // the watched connections' record of the file
};
// Takes a place now, with the library lock held and no transaction open on
// the library connection (none then).
std::optional<FileChangePlace> hold_file_change_place(sqlite3* library);
struct FileChangesSince {
  std::vector<int64_t> rows;  // the file rows changed since the place, sorted, each once
  uint64_t commits = 0;       // the watched connections' commits and log cuts by now
};
// The file rows changed since `at` (perhaps more, never fewer); none when
// that cannot be told: the library connection was replaced, a hook was
// replaced, or more changed than is kept. With the library lock held.
std::optional<FileChangesSince> file_changes_since(sqlite3* library, const FileChangePlace& at);
// Lets the place go: the library connection's side with the library lock
// held (null `library`: only the other side), the other side needs none.
void let_go_file_change_place(sqlite3* library, FileChangePlace& at);
void let_go_others_place(FileChangePlace& at);

// On a connection other than the library's that writes file rows (the
// keyword writer's): notes the row ids of the file rows it changes from now
// on. Call with that connection held.
void watch_file_changes(sqlite3* db);
// Hands what was noted on `db` since the last report to the name searches
// kept on the library connection of the same file. Call with `db` held, after
// its transaction is over (committed or not).
void report_file_changes(sqlite3* db);
// Counts a cut of the library file's log (a truncating checkpoint) made on
// `db`: it moves the data version of every other connection as a commit does,
// and changes no row.
void note_log_cut(sqlite3* db);

}  // namespace qv
