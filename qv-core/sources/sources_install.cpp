/*
 * Assigns this folder's functions to the slots of the services record, so that other code reaches
 * sources, notes and the watcher through those slots; the rescan goes into both the command and
 * the hook slots.
 */
#include "qv-core/sources/sources_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-core/sources/cloud_drive.h"
#include "qv-core/sources/file_list.h"
#include "qv-core/sources/folder_watcher.h"
#include "qv-core/sources/notes.h"
#include "qv-core/sources/sources_ops.h"

namespace qv {

void install_sources(CoreServices& services) {
  CommandServices& c = services.command;
  c.add_source = add_source;
  c.rescan_all_sources = rescan_all_sources;
  c.is_cloud_drive_path = [](const std::string& path) { return is_cloud_drive_path(path); };
  c.classify_drop = classify_drop;
  c.list_files = list_files;
  c.get_note = get_note;
  c.save_note = save_note;
  c.delete_note = delete_note;
  c.note_folders = note_folders;
  services.hooks.rescan_all_sources = rescan_all_sources;
  services.hooks.notes_source_id = notes_source_id;
  // This slot's type cannot carry an error, so a failed lookup and an absent notes source both
  // give nullopt; the hook above passes the DbResult on.
  services.snapshot.notes_source_id = [](Db& db) -> std::optional<std::string> {
    auto r = notes_source_id(db);
    return r ? *r : std::nullopt;
  };
  services.background.run_folder_watcher = [](std::shared_ptr<CoreState> core, ReadySender ready) {
    run_folder_watcher(std::move(core), std::move(ready));
  };
}

}  // namespace qv
