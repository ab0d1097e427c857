// The kept member counts of the smart folders: table `smart_member_count`,
// kept by triggers with every member row, which the folder list reads instead
// of counting the members. Functions here run on the caller's connection.
#pragma once

#include "qv-core/db/db.h"

namespace qv {

// Makes the table and its triggers where they are missing, filled from the
// members, in one BEGIN IMMEDIATE transaction (outside any other), and marks
// the connection as one that may read them. Runs after the migrations at
// every open.
DbResult<void> ensure_smart_member_counts(Db& db);

// Whether the kept counts are there to read on this connection; never writes.
DbResult<bool> smart_member_counts_kept(Db& db);

}  // namespace qv
