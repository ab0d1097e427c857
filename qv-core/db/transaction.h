// A transaction around a body of library statements, for callers whose body
// answers a DbResult: the body's failure or the COMMIT's rolls it all back.
#pragma once

#include <expected>

#include "qv-core/db/db.h"

namespace qv {

// Runs `body` inside BEGIN DEFERRED ... COMMIT and answers what it answered.
template <class F>
auto db_in_transaction(Db& db, F&& body) -> decltype(body()) {
  if (auto b = db_execute(db, "BEGIN DEFERRED"); !b) return std::unexpected(b.error());
  auto r = body();
  if (!r) {
    db_rollback_quietly(db);
    return r;
  }
  if (auto c = db_commit(db); !c) return std::unexpected(c.error());
  return r;
}

}  // namespace qv
