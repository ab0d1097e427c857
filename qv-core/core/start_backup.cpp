// The backup taken at start before an upgrade touches existing data.
#include <chrono>
#include <variant>

#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"

namespace qv {

std::expected<std::optional<StartBackup>, ApiError> back_up_before_change(const std::filesystem::path& data_dir,
                                                                          const OpenedLibrary& opened) {
  if (!opened.schema_upgrade && !opened.index_rebuild) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  StartBackup backup{.outcome = backup_library_db(data_dir, true)};
  backup.ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A schema upgrade goes on without its backup (the log warns); a keyword-index
  // rebuild rewrites every passage and does not.
  if (const auto* failed = std::get_if<BackupFailed>(&backup.outcome); failed && opened.index_rebuild) {
    return std::unexpected(api_error(
        "E_DB_BACKUP", "err.core.dbBackupRequired",
        fill_template("升级前备份失败（{}）。这次升级会改动已有数据，为了安全没有升级。你的资料没有改动。", {failed->text}),
        Json::object({{"e", failed->text}})));
  }
  return backup;
}

}  // namespace qv
