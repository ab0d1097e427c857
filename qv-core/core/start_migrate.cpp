// Migrating the opened library at start.
#include <chrono>

#include "qv-core/core/core.h"
#include "qv-core/core/start_steps.h"

namespace qv {

std::expected<MigrationDone, ApiError> migrate_opened_library(OpenedLibrary& opened, const CoreHooks& hooks) {
  auto db_error = [](DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); };
  MigrationDone done;
  // With no script to run the migration still writes the reader floor and the fixed rows.
  const auto started = std::chrono::steady_clock::now();
  if (auto m = migrate_library(opened.db); !m) {
    if (opened.schema_upgrade) return std::unexpected(upgrade_error_to_api_error(m.error()));
    return db_error(m.error());
  }
  done.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  auto hints = hooks.retighten_key_hints(opened.db);
  if (!hints) return db_error(hints.error());
  done.hints_retightened = *hints;

  auto after = read_schema_version(opened.db);
  if (!after) return db_error(after.error());
  done.version_after = *after;
  return done;
}

}  // namespace qv
