// Versions and migrations of the library database.
//
// Table `meta` records the schema version a file has (`schema_version`, the
// number of the last migration script applied) and the lowest program schema
// version that may read it (`min_reader_version`). The compatibility verdict is
// taken before anything else touches the file; `migrate_library` brings an older
// file up to `kSupportedSchemaVersion`, one committed script at a time. All
// functions run on the caller's read-write connection; the open and the
// migration happen before any other thread uses the library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "qv-core/db/db.h"

namespace qv {

// The number of migration scripts, the schema version this program creates and
// the highest `min_reader_version` it accepts.
inline constexpr int64_t kSupportedSchemaVersion = 19;
// The reader floor this program writes: any program from schema version 1 on
// can read what it writes. A stored higher value is never lowered.
inline constexpr int64_t kMinReaderVersionWritten = 1;

enum class CompatVerdict : uint8_t {
  Compatible = 0,
  NewerCompatible = 1,  // the schema is newer than ours, but we may still read it
  TooNew = 2,           // the file demands a newer reader than this program
};

struct LibraryCompat {
  CompatVerdict verdict = CompatVerdict::Compatible;
  int64_t schema_version = 0;
  int64_t min_reader_version = 0;  // 0 when missing, NULL or not a number
};

// The migration scripts in order; script N (index N-1) takes a file from schema
// version N-1 to N.
std::span<const std::string_view> library_schema();

// The decimal reading of a version text: optional single sign, then ASCII digits
// only, within 64 bits; nothing otherwise.
std::optional<int64_t> parse_version_text(std::string_view text);

// The stored schema version (creating `meta` when missing); 0 when absent or NULL.
// A version text that cannot be read fails with SQLITE_CORRUPT when the file
// holds any other table, so a damaged record never re-runs every script over a
// populated library; on a file with nothing else it reads as 0.
DbResult<int64_t> read_schema_version(Db& db);

// The compatibility verdict: TooNew when a given `min_reader_version` exceeds
// ours (it wins), else NewerCompatible when the schema version exceeds ours.
DbResult<LibraryCompat> check_library_compat(Db& db);

// Called once by `migrate_library` right before the first script runs, with the
// version the file has; an error stops the run before anything is written. The
// core's open uses it to take the backup that must precede an upgrade.
using BeforeUpgradeHook = std::function<DbResult<void>(int64_t from_version)>;

// Applies the missing scripts, each with its new version in one BEGIN IMMEDIATE
// transaction (a script that fails only on "duplicate column name" is re-run
// statement by statement, skipping those), then writes the reader floor and the
// identity rows "ws_personal" and "local_user" when missing. A library that
// demands a newer reader is refused before anything is written. On failure the
// file keeps the version of the last committed script. Last, the indexes kept
// for speed alone are created where missing (`ensure_extra_indexes`), and the
// smart folders' kept member counts (`ensure_smart_member_counts`).
DbResult<void> migrate_library(Db& db, const BeforeUpgradeHook& before_upgrade = {});

// Creates the indexes that serve speed only (results never depend on them)
// where they are missing; runs after the migrations at every open, so an
// upgraded library gets them as well as a new one.
DbResult<void> ensure_extra_indexes(Db& db);

// Runs scripts first..last (1-based, inclusive) exactly as the runner would,
// recording each version, without the reader floor or identity rows. Lets tests
// and tools build a library of any earlier version.
DbResult<void> apply_schema_scripts(Db& db, int64_t first, int64_t last);

}  // namespace qv
