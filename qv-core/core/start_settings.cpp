// The settings the start reads and settles: the local storage location, the
// one-off re-reading of notes, the paused and AI flags and the language.
#include <string_view>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/core/core.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_default_folders.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_paths.h"

namespace qv {

namespace {

constexpr std::string_view kHoldAiJobs =
    "UPDATE job SET status='held' WHERE workspace_id=?1 AND status='queued' AND kind IN ('ocr','embed')";
// A default local location made while its folder was only named (Documents
// did not answer) and holding no copy yet follows the folder found.
constexpr std::string_view kFollowFoundCollection =
    "UPDATE storage_location SET target=?3 WHERE workspace_id=?1 AND kind='local' AND is_default=1 AND "
    "deleted_at IS NULL AND target=?2 AND NOT EXISTS (SELECT 1 FROM file_copy c WHERE c.location_id=storage_location.id)";
constexpr std::string_view kForgetNoteTimes =
    "UPDATE file SET mtime=0 WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL";

// Every note is read again once, so the next scan gives notes their titles. The
// reset and the marker commit together: the marker never outlives a reset that
// failed, so a failed reset is tried again at the next start.
DbResult<void> reset_note_times_once(Db& db, const CoreHooks& hooks) {
  if (setting_get_bool(db, kSettingNotesTitleDedupe)) return {};
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto step = [&]() -> DbResult<void> {
    auto notes = hooks.notes_source_id(db);
    if (!notes) return std::unexpected(notes.error());
    if (*notes) {
      const DbValue params[] = {kWorkspaceId, **notes};
      if (auto r = db_execute(db, kForgetNoteTimes, params); !r) return std::unexpected(r.error());
    }
    if (auto put = setting_put_bool(db, kSettingNotesTitleDedupe, true); !put) return std::unexpected(put.error());
    return {};
  }();
  if (!step) {
    db_rollback_quietly(db);
    return step;
  }
  return db_commit(db);
}

}  // namespace

std::expected<void, ApiError> ensure_local_storage(Db& db, bool english) {
  auto count = count_local_storage_locations(db);
  if (!count) return std::unexpected(db_error_to_api_error(count.error()));
  if (*count > 0) return {};
  // A new library names its collection folder after the session's Documents:
  // the look at the settings beside is waited for within its deadline, and
  // one whose drive does not answer leaves the usual default.
  (void)look_up_known_folders();
  const DbValue params[] = {new_id(), kWorkspaceId, "本机资料库", default_collection_folder(english).string(), now_ms()};
  auto r = db_execute(db,
                      "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at) "
                      "VALUES(?1,?2,'local',?3,?4,1,'ok',?5)",
                      params);
  if (!r) return std::unexpected(db_error_to_api_error(r.error()));
  return {};
}

std::expected<StartSettings, ApiError> settle_start_settings(Db& db, const CoreHooks& hooks) {
  StartSettings out;
  out.english = read_ui_language(db).lang.starts_with("en");
  if (auto r = ensure_local_storage(db, out.english); !r) return std::unexpected(std::move(r.error()));

  // A failure does not stop the start; it is logged once the log works.
  if (auto r = reset_note_times_once(db, hooks); !r) out.notes_reset_failure = r.error().text();

  out.paused = setting_get_bool(db, kSettingPaused).value_or(false);
  const std::optional<bool> ai_stored = setting_get_bool(db, kSettingAiOn);
  if (ai_stored == false) {
    const DbValue ws[] = {kWorkspaceId};
    if (auto r = db_execute(db, kHoldAiJobs, ws); !r) return std::unexpected(db_error_to_api_error(r.error()));
  }
  out.ai_on = ai_stored.value_or(true);
  return out;
}

std::optional<std::filesystem::path> settle_default_folders(CoreState& core) {
  bool english = false;
  {
    LibraryLock lk(core);
    english = read_ui_language(lk.db()).lang.starts_with("en");
  }
  // The session's settings as they say now, looked at within the look's deadline.
  (void)look_up_known_folders();
  const std::filesystem::path notes_base = notes_base_folder(), collection_base = collection_base_folder();
  if (!look_for_default_subfolder(notes_base, DefaultFolderKind::Notes, english)) return notes_base;
  const std::filesystem::path named =
      default_subfolder_without_looking(collection_base, DefaultFolderKind::Collection, english);
  auto found = look_for_default_subfolder(collection_base, DefaultFolderKind::Collection, english);
  if (!found) return collection_base;
  if (*found != named) {
    LibraryLock lk(core);
    const DbValue params[] = {kWorkspaceId, named.string(), found->string()};
    (void)db_execute(lk.db(), kFollowFoundCollection, params);
  }
  return std::nullopt;
}

void tell_default_folders_not_found(CoreState& core, const std::filesystem::path& where) {
  const std::string shown = where.string();
  push_notice(core, "warn",
              new_keyed_text("msg.folder.documentsNotAnswering",
                             "「" + shown + "」所在的磁盘没有响应：笔记和收藏的默认文件夹要等它响应后才能确定",
                             Json::object({{"path", Json(shown)}})));
  log_activity(core, "warn", "core", std::nullopt,
               bilingual_text("「" + shown + "」所在的磁盘没有响应：笔记和收藏的默认文件夹要等它响应后才能确定",
                              "The drive holding \"" + shown +
                                  "\" is not responding: the default notes and collection folders are settled once "
                                  "it responds"));
}

}  // namespace qv
