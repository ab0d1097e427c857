// The follow a rescan keeps of the file rows changed while it read its
// source's rows beside the library lock: under the lock it judges again only
// those rows (scan_compare.h). It stands on the records the library connection
// keeps of its own changes and of those the watched connections note
// (`hold_file_change_place`, qv-core/sources/name_search_members.h), and on
// what they rest on: that those connections are the only ones of the program
// that write file rows.
//
// That is checked, not assumed: the library connection's data version moves
// with every commit of another connection (and with a cut of the log); a move
// while no watched connection committed or cut is a commit nobody followed
// (another program with the library open, say), and the follow then tells
// nothing, so the comparison is made whole. Moves are seen as a whole between
// the begin and the ask, so a foreign commit in a spell when a watched one
// committed too passes unseen; the watched connections keep file rows as
// their reads found them, and such a spell is short.
//
// Begin, ask and end with the library lock held; a follow that was begun is
// ended by `end`, or the library connection keeps noting its changes for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qv-core/db/db.h"
#include "qv-core/sources/name_search_members.h"

struct sqlite3;

namespace qv {

class FileChangeFollow {
 public:
  FileChangeFollow() = default;
  FileChangeFollow(FileChangeFollow&& other) noexcept;
  FileChangeFollow& operator=(FileChangeFollow&& other) noexcept;
  FileChangeFollow(const FileChangeFollow&) = delete;
  FileChangeFollow& operator=(const FileChangeFollow&) = delete;
  // The other connections' side needs no library lock; the library
  // connection's own is let go by `end`.
  ~FileChangeFollow();

  // Begins to follow the changes made from now on. With a transaction open on
  // the library connection nothing is followed (`changed` answers none).
  static FileChangeFollow begin(Db& library);
  // The row ids of the file rows changed since the follow began (perhaps more,
  // never fewer), sorted, each once; none when that cannot be told: nothing is
  // followed, the library connection was replaced, a hook was replaced, more
  // changed than is kept, or a connection nothing follows committed. Ask inside
  // a write transaction of the library connection, so that no other
  // connection commits after the answer.
  std::optional<std::vector<int64_t>> changed(Db& library) const;
  // Ends the follow.
  void end(Db& library);
  bool following() const { return library_ != nullptr; }

 private:
  sqlite3* library_ = nullptr;
  FileChangePlace at_;
  int64_t data_version_ = 0;  // of the library connection at the begin
};

}  // namespace qv
