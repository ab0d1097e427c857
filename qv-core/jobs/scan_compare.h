// The scan's comparison of a source's walk with the source's file rows, and
// the writes that bring the rows into line. The reads of the files it finds
// new or changed are not queued in its transaction: it leaves a mark of them,
// and they are queued in slices after its commit (queue_slices.h). It runs
// in one of two ways with one outcome, always inside the caller's write
// transaction of the library connection, with the library lock held:
//  - whole (`compare_entries`): every row of the source is loaded under the
//    lock and every entry looked up among them. A source's first scan (no
//    rows yet) and any scan whose rows changed in a way that cannot be told
//    run so.
//  - planned: `read_scan_plan` reads the rows on a read-only connection of
//    its own with the library lock let go and keeps only what differs (the
//    entries without a matching row, the rows no entry met). Under the lock,
//    `compare_planned` judges again every entry and row that a file row
//    changed since that read touches, and writes what differs. A rescan that
//    finds nothing changed holds the lock for a few statements instead of
//    reading a million rows under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/db/db.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-core/sources/walk.h"

namespace qv {

// A file recorded by name only, with the stamp and the state its row got.
struct NameOnly {
  std::string id, name;
  FileStamp stamp;
  std::string state;
};

// The reads a committed comparison leaves owed (queue_slices.h): its mark's
// key and the parse batch they go in.
struct OwedReads {
  std::string key, parse_batch;
};

// What a comparison did.
struct Counts {
  uint64_t added = 0, changed = 0;
  uint32_t cloud = 0, legacy = 0;
  std::vector<std::string> removed;
  std::vector<NameOnly> name_only;
  bool source_gone = false;  // removed (or replaced) since the scan began: nothing was compared
  bool stopped = false;      // the program stopped during the comparison: to be rolled back
  std::optional<OwedReads> reads_owed;  // to be queued after the commit
};

// One scan's comparison: what it compares and with what it writes.
struct Comparison {
  const std::string& source_id;
  int64_t generation = 0;  // of the source when the scan began
  const std::string& label;
  const ScanWalkResult& walk;
  const ClaimedJob& job;
  int64_t now = 0;
  const std::atomic<bool>& stop;
};

// The whole comparison, inside the caller's transaction.
DbResult<void> compare_entries(Db& db, const Comparison& cmp, Counts& c);

// The source's rows as a read beside the library lock found them, compared
// with the walk.
struct ScanPlan;
struct ScanPlanDeleter {
  void operator()(ScanPlan* plan) const;
};
using ScanPlanPtr = std::unique_ptr<ScanPlan, ScanPlanDeleter>;

// Reads the source's rows on `aside` in one read transaction and compares
// them with the walk. Null with `stopped` set when the stop flag was raised.
DbResult<ScanPlanPtr> read_scan_plan(Db& aside, const std::string& source_id, const ScanWalkResult& walk,
                                     const std::atomic<bool>& stop, bool& stopped);
// How many rows of the source the read found (none for a first scan).
size_t scan_plan_rows(const ScanPlan& plan);
// Whether no connection but `aside` committed since the plan's read. Ask with
// the library's write transaction open.
DbResult<bool> nothing_committed_since(Db& aside, const ScanPlan& plan);

// The comparison from the plan, inside the caller's transaction: `changed`
// holds (at least) the row ids of every file row changed since the plan's
// read began, sorted.
DbResult<void> compare_planned(Db& db, const Comparison& cmp, ScanPlan& plan, const std::vector<int64_t>& changed,
                               Counts& c);

}  // namespace qv
