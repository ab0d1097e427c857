// A full disk behind SQLite's words. A write refused for want of room often
// comes back from SQLite as a plain I/O error ("disk I/O error"): growing the
// shared-memory file or the log file fails that way. Only the system error
// under it (ENOSPC) tells a full disk, which the person mends by freeing
// space, from a failing one, and the texts shown must say which.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv {

// Whether the connection's last failure was a write the system refused for
// want of room, whatever SQLite's own code for it.
inline bool sqlite_failed_for_room(sqlite3* db) {
  if (!db) return false;
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  return (primary == SQLITE_IOERR || primary == SQLITE_FULL) && sqlite3_system_errno(db) == ENOSPC;
}

// SQLite's message of the connection's last failure, with the system's words
// added when it was a refused write on a full disk and SQLite did not say so:
// "disk I/O error (No space left on device)".
inline std::string sqlite_message_with_room(sqlite3* db) {
  std::string msg = sqlite3_errmsg(db);
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR && sqlite_failed_for_room(db))
    msg += " (" + std::string(std::strerror(ENOSPC)) + ")";
  return msg;
}

}  // namespace qv
