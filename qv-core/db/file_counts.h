// The live-file counts of table `file_count`, kept by triggers with every row
// of `file` (by workspace, source, state and whether the file was retried),
// and their check against a full count. Functions here run on the caller's
// connection under the core's connection mutex.
#pragma once

#include "qv-core/db/db.h"

namespace qv {

// Compares the kept counts with a count of every live file and, when they
// differ, writes them again from that count in one transaction. True when
// they were written again. Meant for the open after an unclean exit: it reads
// every file.
DbResult<bool> verify_file_counts(Db& db);

}  // namespace qv
