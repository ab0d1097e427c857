// The steps of the core's start, in the order `open_core` runs them. Each runs
// on the opening thread while no other thread uses the library, keeps no state
// of its own, and stops the start with the error it returns; what one step
// finds is handed to the next as a plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/core/api_error.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/services.h"
#include "qv-core/db/db.h"
#include "qv-core/db/migrations.h"
#include "qv-core/records/status_records.h"
#include "qv-search/search_index.h"

namespace qv {

struct CoreState;

// The library as opened, and what its upgrade needs.
struct OpenedLibrary {
  Db db;
  LibraryCompat compat;
  int64_t version_before = 0;  // 0: a new library
  bool schema_upgrade = false;
  bool index_rebuild = false;  // the keyword index's stored format is old
};

// A backup asked for before an upgrade, and how long it took.
struct StartBackup {
  BackupOutcome outcome;
  int64_t ms = 0;
};

// What the migration did.
struct MigrationDone {
  int64_t ms = 0;
  int64_t hints_retightened = 0;
  int64_t version_after = 0;
};

// What the repair of interrupted work changed and found.
struct RepairCounts {
  int64_t done_later = 0;         // failed at shutdown, done later by a newer job
  int64_t requeued_shutdown = 0;  // failed at shutdown, queued again
  int64_t ocr_again = 0;          // scanned files waiting for OCR again
  int64_t restored_jobs = 0;      // queued or running after the repair
  int64_t live_sources = 0;
};

// The flags and language the core state starts with.
struct StartSettings {
  bool english = false;
  bool paused = false;
  bool ai_on = true;
  std::optional<std::string> notes_reset_failure;  // logged, never stops the start
};

// Everything the start-up entries of the activity log report.
struct StartReport {
  const OpenedLibrary& opened;
  const std::optional<StartBackup>& backup;
  const MigrationDone& migration;
  const search::SchemaReport& index_report;
  const RepairCounts& repair;
  const StartSettings& settings;
};

// The library's health as the start found it.
struct LibraryHealth {
  std::optional<DbRecoveredInfo> recovered;  // set when it was repaired or restored
  bool unclean_exit = false;                 // the last run left its `.running` marker behind
};

// Creates the data folder, empties its mail temporary area and checks the
// library's health, restoring the newest sound backup over a damaged one; the
// recovery record when it repaired or restored, and whether the last run ended
// uncleanly.
std::expected<LibraryHealth, ApiError> check_and_repair_library(const std::filesystem::path& data_dir);

// Opens the library file, refuses one that a newer program protected, and
// judges whether the schema and the keyword index need an upgrade.
std::expected<OpenedLibrary, ApiError> open_library_for_start(const std::filesystem::path& library);

// Backs the library up when an upgrade is due; a failed backup stops the start
// only when the keyword index is to be rebuilt.
std::expected<std::optional<StartBackup>, ApiError> back_up_before_change(const std::filesystem::path& data_dir,
                                                                          const OpenedLibrary& opened);

// Runs the migrations, re-masks stored key hints and reads the version reached.
std::expected<MigrationDone, ApiError> migrate_opened_library(OpenedLibrary& opened, const CoreHooks& hooks);

// Opens the keyword index on the library file, upgrading its format when old.
std::expected<search::OpenedSearchIndex, ApiError> open_keyword_index(const std::filesystem::path& library);

// Settles, all or nothing, the work an unclean exit left half done; after an
// unclean exit also checks the kept live-file counts against a full count and
// writes them again when they differ.
DbResult<RepairCounts> repair_interrupted_work(Db& db, bool unclean_exit);

// Ensures the local storage location, reads notes again once, and reads the
// flags and language, holding AI jobs when AI is off.
std::expected<StartSettings, ApiError> settle_start_settings(Db& db, const CoreHooks& hooks);

// Finds the default folders under Documents (notes, collection) through drive
// looks, never on the start's main thread: the start only names them, so a
// Documents folder on a drive that does not answer holds no start. A default
// local location not used yet follows the folder found. None once found; else
// the folder whose drive did not answer, to be asked again later.
std::optional<std::filesystem::path> settle_default_folders(CoreState& core);
// Tells the person (a "warn" notice and the activity log) where the default
// folders could not be looked for.
void tell_default_folders_not_found(CoreState& core, const std::filesystem::path& where);

// Writes the start-up entries of the activity log.
void log_start(CoreState& core, const StartReport& report);

// Settles saved mail copies, purges smart-folder rows of deleted files, seeds
// the preset smart folder and queues the first rescan of the live sources.
std::expected<void, ApiError> start_first_work(CoreState& core, const CoreHooks& hooks, bool has_live_sources);

}  // namespace qv
