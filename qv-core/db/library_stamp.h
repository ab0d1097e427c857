// The state of the library as one connection sees it, in two counters that
// move with every change: the rows this connection has changed since it opened
// (SQLite's running total, triggers included) and the data version, which
// moves when another connection commits. Equal stamps on one connection mean
// the committed library is the same, so what was read under the first can be
// kept for the second. A connection inside its own write transaction has no
// stamp: what it sees may yet be rolled back without moving either counter.
//
// Read on the caller's connection under the lock that guards it.
#pragma once

#include <cstdint>
#include <optional>

#include "qv-core/db/db.h"

namespace qv {

struct LibraryStamp {
  int64_t changes = -1;
  int64_t data_version = -1;
  bool operator==(const LibraryStamp&) const = default;
};

// The connection's stamp; none inside a write transaction of its own.
DbResult<std::optional<LibraryStamp>> library_stamp(Db& db);

// What a connection keeps of its reads under the stamp they were made at,
// kept on the connection itself (it goes with the connection when that is
// closed or replaced). `T` must be default-constructible.
template <class T>
struct StampedOnConnection {
  LibraryStamp stamp;
  T value;
};

// The kept value of `name` on `db`, made by SQLite's client data: created
// empty (stamp never equal to a real one) on first use; null when the
// connection refuses to keep it.
template <class T>
StampedOnConnection<T>* kept_on_connection(Db& db, const char* name) {
  auto* kept = static_cast<StampedOnConnection<T>*>(sqlite3_get_clientdata(db.handle(), name));
  if (kept) return kept;
  kept = new StampedOnConnection<T>;
  if (sqlite3_set_clientdata(db.handle(), name, kept,
                             [](void* p) { delete static_cast<StampedOnConnection<T>*>(p); }) != SQLITE_OK) {
    delete kept;
    return nullptr;
  }
  return kept;
}

}  // namespace qv
