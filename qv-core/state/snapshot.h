// The UI snapshot: everything the page shows, gathered into one `GuiSnapshot`
// for the command `snapshot.get` and for the status broadcaster's qv://state
// event, plus the pieces the file commands share with it (finishing a file
// item, the newer-format mark, a file's copies, the engine's state, the note of
// an offline removable location).
//
// The builder only reads. It takes the core's locks one after the other and
// never waits for the library connection while holding another lock: the
// performance sample first (it locks the connection itself), then the
// connection for the database part (the scan-progress, engine and LLM-test
// locks briefly inside it), then the keyword index, then the activity log. Any
// number of builds may be asked for at once; the connection lock serialises them.
//
// What the builder needs of subsystems that sit elsewhere reaches it through
// `SnapshotServices` (least behaviour by default, replaced by the subsystem that
// owns each member), and through the command services (performance, free space, device
// identity, cloud drives, credentials, the engine's files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// A copy of the scan-progress map, taken under its lock.
using ScanProgressCopy = std::map<std::string, ScanProgress>;

// The engine installation's progress as the install job keeps it.
struct EngineInstallProgress {
  std::string stage;
  std::string stage_id;
  uint64_t done = 0;
  uint64_t total = 0;
  bool running = false;
};

// What the snapshot asks of the task list, mail, smart folders, notes, the
// desktop and the AI engine. Built once, then only read from any thread.
struct SnapshotServices {
  // The task list (connection held by the caller).
  std::function<Answer<std::vector<TaskItem>>(Db&, CoreState&, const ScanProgressCopy&)> build_task_list;
  // One task entry per status of the saved mail copies (connection held).
  std::function<Answer<std::vector<TaskItem>>(Db&)> count_mail_copies_by_status;
  // Reads what the mail marks of files that belong to saved mail need
  // (connection held) and hands back what sets them on the same list, to be
  // run once the connection is let go: it looks at saved mail folders, which
  // may lie on a drive that does not answer.
  std::function<Answer<std::function<void(std::vector<FileItem>&)>>(Db&, const std::vector<FileItem>&)>
      read_saved_mail_marks;
  // The smart folders in their JSON form (connection held).
  std::function<Answer<std::vector<Json>>(Db&)> list_smart_folders;
  // The live source that is the notes folder; none on any failure.
  std::function<std::optional<std::string>(Db&)> notes_source_id;
  // The page's keyed label for a source still carrying one of the default labels.
  std::function<std::optional<LocalizedText>(const std::string& label, const std::string& path, bool removable)>
      source_label;
  // The part of that label that needs no look at a drive (the stored label and
  // the path as written), carried while the drive has not answered yet.
  std::function<std::optional<LocalizedText>(const std::string& label, const std::string& path, bool removable)>
      source_label_without_drive;
  // The engine installation's progress (a copy taken under its own lock).
  std::function<EngineInstallProgress(CoreState&)> engine_install_progress;
  // The recorded engine fault (a copy taken under its own lock).
  std::function<std::optional<LocalizedText>(CoreState&)> engine_fault;
  // Whether an offline-components package sits on a drive (answered from a cache).
  std::function<bool()> offline_kit_available;
  // How many of the cache's looks have changed its answer (the first look's
  // answer counts); empty where no look runs in the background.
  std::function<uint64_t()> offline_kit_answers;
  // Whether such a look is under way: only then is an answer still to come.
  std::function<bool()> offline_kit_looking;
};

// Every member filled with its least behaviour: no tasks, no mail marks, no
// smart folders, no install under way, no fault, no kit; the saved-mail task
// entries, the notes source and the source labels from the library and the desktop.
SnapshotServices default_snapshot_services();

// Builds the whole UI state; a database failure anywhere that matters fails the
// whole build with "E_DB" and no partial snapshot. Takes the locks itself: the
// caller must hold none of the core's locks.
Answer<GuiSnapshot> build_gui_snapshot(CoreState& core, const CommandServices& services,
                                       const SnapshotServices& parts);
// The same with the installed command and snapshot services.
Answer<GuiSnapshot> build_gui_snapshot(CoreState& core);
// The same for a background thread: the wait for the library ends at the
// program's stop (its holder may be a long write that rolls back then), and
// the build fails with "E_STOPPING".
Answer<GuiSnapshot> build_gui_snapshot_until_stop(CoreState& core, const CommandServices& services,
                                                  const SnapshotServices& parts);
Answer<GuiSnapshot> build_gui_snapshot_until_stop(CoreState& core);

// The snapshot's JSON value as the page receives it. Cannot fail.
Json gui_snapshot_json(const GuiSnapshot& snapshot);
// The reply of `snapshot.get` with the given or the installed services; its
// wait for the library ends at the program's stop with "E_STOPPING".
Answer<Json> snapshot_reply(CoreState& core, const CommandServices& services, const SnapshotServices& parts);
Answer<Json> snapshot_reply(CoreState& core);

// ---- parts shared with the file commands (the caller holds the connection) ----

// Drops a trailing "." + ext from the name (ASCII case ignored) when the name
// is longer than that suffix; `offline` turns the state into "offline".
void finish_file_item(FileItem& item, bool offline);
// A file row of the list statements, whose first columns are id, source_id,
// name, ext, path, size, mtime, pages, needs_ocr, state, error, err_code,
// retries and the source's status; finished as above.
FileItem read_file_item_row(DbRow& r);
// Marks legacy .doc/.xls/.ppt items whose .docx/.xlsx/.pptx sibling is a live
// file (paths compared ignoring case). The first database error ends the work;
// marks already set stay.
Answer<void> mark_has_new_format(Db& db, std::vector<FileItem>& items);
// A file's copies in live locations, newest saved first, never-saved last.
Answer<std::vector<FileCopyItem>> list_file_copies(Db& db, const std::string& file_id);
// The AI engine as the page shows it: installing, a recorded fault, ready, or
// the last failed installation.
Answer<Engine> read_engine_status(CoreState& core, Db& db, const CommandServices& services,
                                  const SnapshotServices& parts);
// The note of an offline removable location: "needs confirming" when no
// identity was ever stored, "device changed" when the slot holds a readable
// volume, none when nothing can be read there.
std::optional<LocalizedText> removable_location_note(
    bool identity_missing, const std::string& target,
    const std::function<std::optional<std::string>(const std::string&)>& device_identity);
// True only when the target's parent is a folder, an identity is expected and
// the target's volume has exactly that identity.
bool storage_target_ok(const std::string& target, const std::optional<std::string>& expected,
                       const std::function<std::optional<std::string>(const std::string&)>& device_identity);

// The library's saved-mail copies counted by status as task entries.
Answer<std::vector<TaskItem>> count_mail_copy_tasks(Db& db);
// The keyed default label of a source (removable drive, mail folder, notes,
// Documents, Desktop, Downloads); none for a label the user chose.
std::optional<LocalizedText> default_source_label(const std::string& label, const std::string& path, bool removable);
// The same as far as it is known without a drive: a known folder's path is
// compared as written, never resolved.
std::optional<LocalizedText> source_label_without_drive(const std::string& label, const std::string& path,
                                                        bool removable);

}  // namespace qv
