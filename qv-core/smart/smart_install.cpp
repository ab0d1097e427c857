/*
 * Connects the smart-folder functions to the services record, through which the rest of the core
 * calls them. Installing only assigns; the work happens when a member is called. The lambdas fit
 * results to each slot: they drop counts, turn database errors into API errors, or log a failure.
 */
#include "qv-core/smart/smart_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/smart/dup.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"

namespace qv {

void install_smart(CoreServices& services) {
  services.hooks.purge_deleted_smart_rows = purge_deleted_smart_rows;
  services.hooks.seed_preset_smart_folders = seed_preset_smart_folders;
  // This slot returns nothing, so a failed purge can only be logged. A purge cut short by the
  // close returns success and logs no warning.
  services.command.purge_removed_source_smart_rows = [](CoreState& core, const std::string& source_id) {
    if (auto r = purge_removed_source_smart_rows(core, source_id); !r)
      log_activity(core, "warn", "smart", r.error().code,
                   bilingual_text("已移除的文件夹在智能文件夹里的条目暂未清完；下次启动会清",
                                  "The removed folder's entries in smart folders are not all cleared yet; the next "
                                  "start clears them"));
  };
  services.command.handle_smart_command = handle_smart_command;
  // Only rules with words and synonyms on are recomputed; the first folder that fails ends the
  // pass.
  services.command.recompute_smart_folders = [](CoreState& core) -> Answer<void> {
    if (auto r = recompute_synonym_smart_folders(core); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  services.command.find_duplicates = find_duplicates_json;
  // May block for up to 120 seconds while scans finish, so it belongs on a background thread.
  services.background.recompute_smart_folders_on_start = [](CoreState& core) -> Answer<void> {
    if (auto r = recompute_smart_folders_on_start(core); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  services.snapshot.list_smart_folders = [](Db& db) -> Answer<std::vector<Json>> {
    auto r = list_smart_folders(db);
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
    return std::move(*r);
  };
  // A rule without a time condition returns success with nothing recomputed.
  services.command.refresh_smart_folder = [](CoreState& core, const std::string& folder_id) -> Answer<void> {
    return refresh_smart_folder(core, folder_id);
  };
  // Memberships after the pipeline indexed a file or finished a scan.
  services.jobs.match_file_to_smart_folders = [](CoreState& core, const std::string& file_id) {
    match_file_to_smart_folders(core, file_id);
  };
  // Above kPerFileMatchLimit files, every folder is recomputed instead of matching file by file.
  services.jobs.match_smart_folders_after_scan = [](CoreState& core, const std::vector<std::string>& file_ids) {
    match_smart_folders_after_scan(core, file_ids);
  };
  services.jobs.match_files_to_smart_folders = [](CoreState& core, const std::vector<std::string>& file_ids) {
    match_files_to_smart_folders(core, file_ids);
  };
}

}  // namespace qv
