// The task list of the UI state: one task per batch with its progress, the
// routine finished batches folded together (start-up rescans into one task;
// change scans, parse batches and search-by-meaning batches into one task per
// source and local day, at most 12 of each), and one task counting the files
// that wait for OCR while no AI engine is installed. Computed afresh on every
// snapshot; nothing of it is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/state/snapshot.h"

namespace qv {

// Connection held by the caller for the whole call; "E_DB" on any database failure.
Answer<std::vector<TaskItem>> build_task_list(Db& db, CoreState& core, const ScanProgressCopy& progress);

// The same at the time `now_ms`: its local date is the "today" whose times
// are shown without a date.
Answer<std::vector<TaskItem>> build_task_list_at(Db& db, CoreState& core, const ScanProgressCopy& progress,
                                                 int64_t now_ms);

// "%H:%M" for a time of today's local date, else "%m-%d %H:%M".
std::string task_time_text(int64_t unix_ms, int64_t now_ms);

}  // namespace qv
