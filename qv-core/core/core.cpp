// Opening the core: the start-up as its steps in order (each in a
// start_*.cpp file of its own), the core state's defaults, and the texts of a
// failed or repaired start.
#include "qv-core/core/core.h"

#include "qv-base/clock.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/private_files.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Without the notes subsystem's own lookup, only a folder stored in the
// settings can be recognised.
DbResult<std::optional<std::string>> notes_source_by_setting(Db& db) {
  auto dir = setting_get_string(db, kSettingNotesDir);
  // No stored folder is a successful answer with no id, not an error.
  if (!dir) return std::optional<std::string>{};
  return find_source_id_by_path(db, *dir);
}

// The core state as the start leaves it, holding the library connection and the keyword index.
std::shared_ptr<CoreState> make_core_state(const fs::path& data_dir, std::shared_ptr<const CoreServices> services,
                                           Db db, std::unique_ptr<search::SearchIndex> index,
                                           const std::optional<DbRecoveredInfo>& recovered, const RepairCounts& repair,
                                           const StartSettings& settings);

constexpr std::string_view kRepairedEn =
    "The library index file was damaged and was repaired automatically at startup (details on the Home page)";

}  // namespace

// ---- Small texts ------------------------------------------------------------------------

std::string version_label() { return std::string(build_label()); }

std::string version_label_en_of(std::string_view label) {
  for (auto [zh, en] : {std::pair<std::string_view, std::string_view>{" 测试版 ", " Beta "}, {" 候选版 ", " RC "}}) {
    size_t at = label.find(zh);
    if (at == std::string_view::npos) continue;
    std::string_view digits = label.substr(at + zh.size());
    // Starting from false for an empty tail keeps a label that ends right after the marker from
    // being translated.
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) return std::string(label.substr(0, at)) + std::string(en) + std::string(digits);
  }
  return std::string(label);
}

std::string version_label_en() { return version_label_en_of(build_label()); }

std::string count_phrase(uint64_t count, std::string_view singular, std::string_view plural) {
  // Only exactly 1 takes the singular, so 0 reads as plural.
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

// The signed overload keeps a negative count readable: converted to uint64_t, -1 would print as
// 18446744073709551615.
std::string count_phrase(int64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

// Only the Chinese half comes from the caller. The English half is fixed, so details in the
// Chinese text do not appear in it.
BilingualText db_repaired_text(std::string zh) { return bilingual_text(std::move(zh), std::string(kRepairedEn)); }

// Every kind other than "restored" gets the second text, which tells the user to add the folders
// again, so a new kind needs a branch of its own.
std::string db_recovered_message(const DbRecoveredInfo& info) {
  if (info.kind == "restored") {
    // Without a backup time an empty text is passed, so the template still gets a value for each
    // of its three placeholders.
    std::string when = info.backup_at ? local_time_text(*info.backup_at, "%m月%d日 %H:%M") : "";
    return fill_template(
        "资料库的索引文件损坏了（可能是上次突然断电或强行关机），已自动用 {} 的备份恢复，并重新扫描补齐之后的变化。"
        "你的原文件没有受影响。损坏的文件留在 {}。（技术细节：{}）",
        {when, info.broken_dir, info.detail});
  }
  return fill_template(
      "资料库的索引文件损坏了，而且还没有可用的备份，只能重新开始：请重新添加文件夹，览匣会重新建索引。"
      "你的原文件没有受影响。损坏的文件留在 {}。（技术细节：{}）",
      {info.broken_dir, info.detail});
}

// Sorts a failed upgrade by what the user can do about it. The codes chosen here are matched again
// in startup_failure_text to pick the English text, so a code added or renamed here has to be
// changed there too, or the start failure falls back to the general advice.
ApiError upgrade_error_to_api_error(const DbError& e) {
  // The cases are SQLite's primary codes. An extended code such as SQLITE_BUSY_SNAPSHOT (517)
  // would match none of them and end in the default branch.
  switch (e.primary_code()) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return api_error("E_DB_READONLY", "err.core.dbReadOnly", "览匣没有权限改写资料库，没能升级。你的资料没有改动。");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return api_error("E_DB_BUSY", "err.core.dbBusy",
                       "资料库正被别的程序占用（可能是杀毒或备份软件），没能升级。你的资料没有改动。请稍后再打开览匣。");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      // Unlike the other texts this one does not say the data is unchanged. It points to the next
      // start, where open_core runs the library check before anything opens the file.
      return api_error("E_DB_CORRUPT", "err.core.dbCorrupt",
                       "资料库文件损坏，没能升级。下次打开时览匣会用最新备份恢复。");
    case SQLITE_FULL:
      return api_error("E_DB_FULL", "err.core.dbDiskFull",
                       "硬盘空间不够，资料库没能升级。你的资料没有改动。请清出一些空间后再打开览匣。");
    default:
      // The raw text also goes into args as "detail", because startup_failure_text reads it back
      // from there for its English sentence.
      return api_error("E_DB_UPGRADE", "err.core.dbUpgradeFailed",
                       fill_template("资料库升级失败：{}。你的资料没有改动。", {e.text()}),
                       Json::object({{"detail", e.text()}}));
  }
}

// Builds one text with the Chinese paragraph first, the English one after it and the log folder's
// path at the end. A code with an English sentence below uses e.msg as its Chinese paragraph;
// other errors are wrapped in general advice in both languages.
std::string startup_failure_text(const ApiError& e, const fs::path& data_dir) {
  // Returns early, without the retry steps or the log folder, because opening the library again
  // with the same version would be refused again.
  if (e.code == "E_DB_TOO_NEW") {
    return e.msg +
           "\n\n你的资料没有被改动。\n\nThis library was created by a newer version of the app, so this version will "
           "not open it. Your data has not been changed. Please install the latest version, then open the library "
           "again.";
  }
  // A missing or non-text argument becomes an empty text, so an incomplete error still yields a
  // whole message.
  auto string_arg = [&](std::string_view name) -> std::string {
    const Json* v = e.args.find(name);
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  // Stays empty for a code not listed below, and that is what selects the general paragraphs
  // further down.
  std::optional<std::string> en;
  if (e.code == "E_DB_FULL") {
    en = "There is not enough disk space, so the library could not be upgraded. Your data has not been changed. Free "
         "up some space, then open the app again.";
  } else if (e.code == "E_DB_BUSY") {
    en = "Another program is using the library (maybe antivirus or backup software), so it could not be upgraded. "
         "Your data has not been changed. Open the app again later.";
  } else if (e.code == "E_DB_BACKUP") {
    en = fill_template(
        "The backup before the upgrade failed ({}). This upgrade changes existing data, so it was not done. Your data "
        "has not been changed.",
        {string_arg("e")});
  } else if (e.code == "E_DB_CORRUPT") {
    en = "The library file is damaged, so it could not be upgraded. Next time you open the app, it will restore the "
         "latest backup.";
  } else if (e.code == "E_DB_UPGRADE") {
    en = fill_template("The library could not be upgraded: {}. Your data has not been changed.",
                       {string_arg("detail")});
  } else if (e.code == "E_DB_READONLY") {
    en = "The app does not have permission to change the library, so it could not be upgraded. Your data has not "
         "been changed.";
  }
  std::string zh_paragraph;
  std::string en_paragraph;
  if (en) {
    zh_paragraph = e.msg;
    en_paragraph = *en;
  } else if (is_disk_full_text(e.msg)) {
    // Neither a second start nor a restart frees a byte: the way out is space.
    zh_paragraph = fill_template("览匣打不开资料库：{}\n\n硬盘空间不够了。请清出一些空间后再打开览匣，你的资料没有改动。",
                                 {e.msg});
    // The message is inserted as it is in both languages, so the English paragraph can contain
    // Chinese text.
    en_paragraph = fill_template(
        "The app could not open the library: {}\n\nThe disk is full. Free up some space, then open the app again. "
        "Your data has not been changed.",
        {e.msg});
  } else {
    zh_paragraph = fill_template("览匣打不开资料库：{}\n\n可以按顺序试试：\n1. 关掉览匣，再重新打开；\n2. 重启电脑后再打开。",
                                 {e.msg});
    en_paragraph = fill_template(
        "The app could not open the library: {}\n\nTry these steps in order:\n1. Close the app and open it again.\n2. "
        "Restart your computer, then open the app again.",
        {e.msg});
  }
  return zh_paragraph + "\n如果还是这样，请把下面这个文件夹里的日志发给开发者：\n\n" + en_paragraph +
         "\nIf this keeps happening, send the logs in this folder to the developer:\n\n" + (data_dir / "logs").string();
}

// ---- Core state ------------------------------------------------------------------------

void set_notice_sink(CoreState& core, NoticeSink sink) {
  // The sink is replaced under notice_mu, so code that reads it must hold the same lock to see
  // either the old or the new one whole.
  std::lock_guard lock(core.notice_mu);
  core.notice_sink = std::move(sink);
}

// Gives each hook set here a callable value. Apart from the notes lookup, which reads the library,
// they do nothing and report success, so a hook left at its default cannot fail the start.
CoreHooks default_core_hooks() {
  CoreHooks h;
  h.retighten_key_hints = [](Db&) -> DbResult<int64_t> { return 0; };
  h.notes_source_id = notes_source_by_setting;
  h.recover_interrupted_copies = [](CoreState&) -> std::expected<void, ApiError> { return {}; };
  h.purge_deleted_smart_rows = [](Db&) -> DbResult<void> { return {}; };
  h.seed_preset_smart_folders = [](CoreState&) -> std::expected<void, ApiError> { return {}; };
  h.rescan_all_sources = [](CoreState&, RescanReason) -> std::expected<void, ApiError> { return {}; };
  return h;
}

// Runs the start steps in a fixed order and returns at the first error that a step reports. Until
// make_core_state takes them over, the connection and the index belong to local variables, so an
// early return releases them without further clean-up.
std::expected<std::shared_ptr<CoreState>, ApiError> open_core(const fs::path& data_dir, const CoreHooks& hooks,
                                                              std::shared_ptr<const CoreServices> services) {
  drive_guard::set_data_folder(data_dir);
  // Comes before the library is opened because it may put a backup in the library's place, and a
  // connection opened earlier would still hold the old file.
  auto health = check_and_repair_library(data_dir);
  if (!health) return std::unexpected(std::move(health.error()));
  // Most of the user's folders share the data folder's drive by their text: a
  // slow look there must not make them all read as unplugged.
  keep_looking_at_mount(mount_point_of(data_dir));
  const fs::path library = data_dir / "library.db";
  auto opened = open_library_for_start(library);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Has to come before the migration: if the copy fails, the start ends here with the library's
  // structure not yet changed.
  auto backup = back_up_before_change(data_dir, *opened);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto migration = migrate_opened_library(*opened, hooks);
  if (!migration) return std::unexpected(std::move(migration.error()));
  // Opened by path rather than through opened->db, and only after the migration, so it meets the
  // library in its upgraded form.
  auto index = open_keyword_index(library);
  if (!index) return std::unexpected(std::move(index.error()));
  // The repair learns from the health check whether the last run ended uncleanly. Its live_sources
  // count is used twice later: to set restored_at and to tell start_first_work whether there are
  // sources.
  auto repair = repair_interrupted_work(opened->db, health->unclean_exit);
  // This step reports a DbError, so it is converted here; the errors of the other steps are passed
  // on as they are.
  if (!repair) return std::unexpected(db_error_to_api_error(std::move(repair.error())));
  auto settings = settle_start_settings(opened->db, hooks);
  if (!settings) return std::unexpected(std::move(settings.error()));

  // From here on the activity log works.
  auto core = make_core_state(data_dir, std::move(services), std::move(opened->db), std::move(index->index),
                              health->recovered, *repair, *settings);
  // The connection and the index have been moved into the core by now, so the report may use only
  // the remaining fields of *opened and must not touch opened->db.
  log_start(*core, StartReport{.opened = *opened,
                               .backup = *backup,
                               .migration = *migration,
                               .index_report = index->report,
                               .repair = *repair,
                               .settings = *settings});
  // What this start wrote through helpers that keep the usual permissions (a
  // restored library, the running marker) is made private as well.
  tighten_data_folder(data_dir);

  // Comes last because the hooks receive the core itself and need it complete. On failure the
  // local pointer is dropped and the caller gets the error instead of a half-started core.
  if (auto r = start_first_work(*core, hooks, repair->live_sources > 0); !r) return std::unexpected(std::move(r.error()));
  return core;
}

namespace {

std::shared_ptr<CoreState> make_core_state(const fs::path& data_dir, std::shared_ptr<const CoreServices> services,
                                           Db db, std::unique_ptr<search::SearchIndex> index,
                                           const std::optional<DbRecoveredInfo>& recovered, const RepairCounts& repair,
                                           const StartSettings& settings) {
  auto core = std::make_shared<CoreState>();
  core->data_dir = data_dir;
  core->services = std::move(services);
  // The temporary lock lives until the end of this statement, so the connection is moved in under
  // it and the lock is free again on the next line.
  LibraryLock(*core).db() = std::move(db);
  core->keyword_index = std::move(index);
  core->log.set_file(open_log_file(data_dir));
  // With no live sources restored_at keeps its default, so an empty library is not marked as
  // restored.
  if (repair.live_sources > 0) core->restored_at = now_ms();
  core->restored_jobs = repair.restored_jobs;
  // The recovery is kept in two forms, the finished Chinese message here and the raw record below.
  // Both stay unset after a start without recovery.
  if (recovered) core->db_recovered = db_recovered_message(*recovered);
  core->db_recovered_info = recovered;
  // The stored pause is in place before the core is handed out, so library_at_work respects it
  // from its first look.
  core->paused = settings.paused;
  core->ai_on = settings.ai_on;
  core->english = settings.english;
  core->created_at = now_ms();
  return core;
}

}  // namespace

}  // namespace qv
