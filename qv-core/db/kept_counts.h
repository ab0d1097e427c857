// Tables of counts kept by triggers, made by the open beside the library's
// own tables: the shared steps that make them once and tell a connection it
// may read them.
#pragma once

#include <span>
#include <string_view>

#include "qv-core/db/db.h"

namespace qv {

struct KeptCounts {
  const char* mark;                         // the connection's mark, set once they are known to be there
  std::string_view triggers_present;        // counts the set's triggers in sqlite_master
  int64_t triggers = 0;                     // how many a whole set has
  std::span<const std::string_view> drops;  // drops every part of a half-made set
  std::string_view create;                  // makes the table and triggers and fills the table
};

// Makes the set where it is missing, in one BEGIN IMMEDIATE transaction
// (outside any other), and marks the connection.
DbResult<void> ensure_kept_counts(Db& db, const KeptCounts& k);

// Whether the set is there to read on this connection; never writes.
DbResult<bool> kept_counts_present(Db& db, const KeptCounts& k);

}  // namespace qv
