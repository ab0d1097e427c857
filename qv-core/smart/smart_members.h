// Keeping smart-folder members true: one folder against the whole library, or
// one file against every folder, with pins and exclusions applied on top of
// the rule. Also the shared reads of folders, members, pins and exclusions,
// the purge of rows of deleted files and the recomputes the core, the command
// dispatcher and the worker trigger.
//
// `sync_smart_folder` and `sync_file_memberships` hold `smart_sync_lock` from
// first step to last; evaluation runs outside the library lock, and each write
// is one `BEGIN IMMEDIATE` transaction, rolled back on failure. Callers hold
// no core lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/records/smart_rules.h"
#include "qv-core/smart/smart_eval.h"

namespace qv {

struct CoreState;

struct SmartFolderRule {
  std::string id;
  Rule rule;
};

// The three tables a folder's file set is read from; their names are the only
// text ever pasted into these statements.
enum class FolderTable { Pin, Exclude, Member };

// Live folders in display order; an unreadable stored rule reads as the
// default rule.
std::expected<std::vector<SmartFolderRule>, ApiError> load_smart_folders(CoreState& core);
// One live folder; "E_NOT_FOUND" / "err.core.smartFolderMissing" otherwise.
std::expected<SmartFolderRule, ApiError> load_smart_folder(CoreState& core, std::string_view folder_id);
ApiError smart_folder_missing_error();
std::expected<FileIdSet, ApiError> read_folder_file_set(CoreState& core, FolderTable table,
                                                        std::string_view folder_id);
// The ids whose file row exists and is live.
std::expected<FileIdSet, ApiError> filter_live_file_ids(CoreState& core, const FileIdSet& ids);

// Brings one folder's members up to date; the number of members.
std::expected<int64_t, ApiError> sync_smart_folder(CoreState& core, std::string_view folder_id);
// Brings one file's memberships in every live folder up to date; a file that
// is not live loses its member and pin rows (its exclusions stay).
std::expected<void, ApiError> sync_file_memberships(CoreState& core, std::string_view file_id);
// The same for several files at once: the folders read once, one transaction,
// and no write at all for a file no folder takes that has no member or pin row.
std::expected<void, ApiError> sync_files_memberships(CoreState& core, const std::vector<std::string>& file_ids);
// Before a folder's files are listed: re-evaluates it only when its rule has a
// time window, since only such folders age while nothing changes.
std::expected<void, ApiError> refresh_smart_folder(CoreState& core, std::string_view folder_id);
// Member and pin rows of deleted files (exclusions stay). Connection held by
// the caller.
DbResult<void> purge_deleted_smart_rows(Db& db);
// The same for the files of one removed source, in slices of about a tenth of
// a second with the library let go between them, so the page is answered
// meanwhile however many of its files the folders held. Ends at the stop; the
// purge of the next start takes up what is left.
std::expected<void, ApiError> purge_removed_source_smart_rows(CoreState& core, std::string_view source_id);

// Every live folder, in order; stops at the first failure. A folder whose
// members were last worked out from the same rule, time window and unchanged
// files, pins, exclusions and keyword index is current already and passed
// over. The number of folders now current.
std::expected<int64_t, ApiError> recompute_smart_folders_on_start(CoreState& core);
// Only the folders whose rule has words and uses synonyms.
std::expected<int64_t, ApiError> recompute_synonym_smart_folders(CoreState& core);

// Files whose keyword-index entries a scan changed: one by one up to this many,
// above it every folder once (cheaper than hundreds of per-file passes).
inline constexpr size_t kPerFileMatchLimit = 200;
// After a scan; failures are logged (warn, "smart"), never returned.
void match_smart_folders_after_scan(CoreState& core, const std::vector<std::string>& file_ids);
// After a job indexed one file; failures are logged like the above.
void match_file_to_smart_folders(CoreState& core, std::string_view file_id);
// After the keyword writer committed several files' documents at once.
void match_files_to_smart_folders(CoreState& core, const std::vector<std::string>& file_ids);

}  // namespace qv
