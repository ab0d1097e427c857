// Opening the core: the ordered start-up, its repair statements, its log
// entries and the texts of a failed or repaired start.
#include "qv-core/core/core.h"

#include <chrono>
#include <system_error>
#include <variant>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/ai/llm_profile.h"
#include "qv-core/core/backup.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/health.h"
#include "qv-core/core/helpers.h"
#include "qv-core/db/file_counts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/migrations.h"
#include "qv-core/platform/platform_paths.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/services.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string num(int64_t v) { return std::to_string(v); }

// ---- Start-up repair of work an unclean exit left half done -----------------------

// Statements take ?1 = the workspace and ?2 = the time just before they run.
constexpr std::string_view kRepairCancelledRunning =
    "UPDATE job SET status='cancelled', updated_at=?2 WHERE workspace_id=?1 AND status='running'\n"
    "  AND EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')";
constexpr std::string_view kRepairCancelledParsing =
    "UPDATE file SET state='cancelled' WHERE workspace_id=?1 AND state='parsing' AND deleted_at IS NULL\n"
    "  AND id IN (SELECT file_id FROM job WHERE kind='parse' AND status='cancelled' AND file_id IS NOT NULL)\n"
    "  AND NOT EXISTS(SELECT 1 FROM job j WHERE j.file_id=file.id AND j.kind='parse' AND j.status IN "
    "('queued','running'))";
constexpr std::string_view kRepairRequeueRunning =
    "UPDATE job SET status='queued', updated_at=?2 WHERE workspace_id=?1 AND status='running'";
constexpr std::string_view kRepairDoneLater =
    "UPDATE job SET status='done', error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND status='failed' AND file_id IS NOT NULL\n"
    "  AND (error_key='err.ai.appShuttingDown' OR (error_key IS NULL AND error='软件正在关闭'))\n"
    "  AND NOT EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')\n"
    "  AND EXISTS(SELECT 1 FROM job d WHERE d.file_id=job.file_id AND d.kind=job.kind AND d.status='done'\n"
    "  AND d.updated_at > job.updated_at)";
constexpr std::string_view kRepairRequeueShutdown =
    "UPDATE job SET status='queued', attempts=MAX(attempts-1,0), next_at=0, error=NULL, error_key=NULL, "
    "error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND status='failed'\n"
    "  AND (error_key='err.ai.appShuttingDown' OR (error_key IS NULL AND error='软件正在关闭'))\n"
    "  AND NOT EXISTS(SELECT 1 FROM job k WHERE k.batch=job.batch AND k.status='cancelled')";
constexpr std::string_view kRepairOcrCancelled =
    "UPDATE file SET state='needs_ocr', err_code=NULL, error=NULL, error_key=NULL, error_args=NULL, updated_at=?2\n"
    "  WHERE workspace_id=?1 AND state='failed' AND err_code='E_CANCELLED' AND needs_ocr=1 AND deleted_at IS NULL";
constexpr std::string_view kCountOpenJobs =
    "SELECT COUNT(*) FROM job WHERE workspace_id=?1 AND status IN ('queued','running')";
constexpr std::string_view kRepairParsingFiles =
    "UPDATE file SET state='queued' WHERE workspace_id=?1 AND state='parsing' AND deleted_at IS NULL";
constexpr std::string_view kRepairUploadingCopies =
    "UPDATE file_copy SET status='queued' WHERE workspace_id=?1 AND status='uploading'";
constexpr std::string_view kCountLiveSources = "SELECT COUNT(*) FROM source WHERE workspace_id=?1 AND deleted_at IS NULL";
constexpr std::string_view kHoldAiJobs =
    "UPDATE job SET status='held' WHERE workspace_id=?1 AND status='queued' AND kind IN ('ocr','embed')";
constexpr std::string_view kForgetNoteTimes =
    "UPDATE file SET mtime=0 WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL";

struct RepairCounts {
  int64_t done_later = 0;        // count A
  int64_t requeued_shutdown = 0; // count B
  int64_t ocr_again = 0;         // count C
  int64_t restored_jobs = 0;
  int64_t live_sources = 0;
};

DbResult<int64_t> run_timed(Db& db, std::string_view sql) {
  const DbValue params[] = {kWorkspaceId, now_ms()};
  return db_execute(db, sql, params);
}

DbResult<int64_t> run_ws(Db& db, std::string_view sql) {
  const DbValue params[] = {kWorkspaceId};
  return db_execute(db, sql, params);
}

DbResult<int64_t> count_ws(Db& db, std::string_view sql) {
  const DbValue params[] = {kWorkspaceId};
  return query_count_dynamic(db, sql, params);
}

// The order matters: cancelled batches are settled before what was running is
// queued again, failed jobs are looked at before they are requeued, and the
// restored-jobs count is taken after every job change.
DbResult<RepairCounts> repair_statements(Db& db) {
  RepairCounts c;
  if (auto r = run_timed(db, kRepairCancelledRunning); !r) return std::unexpected(r.error());
  if (auto r = run_ws(db, kRepairCancelledParsing); !r) return std::unexpected(r.error());
  if (auto r = run_timed(db, kRepairRequeueRunning); !r) return std::unexpected(r.error());
  auto a = run_timed(db, kRepairDoneLater);
  if (!a) return std::unexpected(a.error());
  c.done_later = *a;
  auto b = run_timed(db, kRepairRequeueShutdown);
  if (!b) return std::unexpected(b.error());
  c.requeued_shutdown = *b;
  auto ocr = run_timed(db, kRepairOcrCancelled);
  if (!ocr) return std::unexpected(ocr.error());
  c.ocr_again = *ocr;
  auto jobs = count_ws(db, kCountOpenJobs);
  if (!jobs) return std::unexpected(jobs.error());
  c.restored_jobs = *jobs;
  if (auto r = run_ws(db, kRepairParsingFiles); !r) return std::unexpected(r.error());
  if (auto r = run_ws(db, kRepairUploadingCopies); !r) return std::unexpected(r.error());
  auto sources = count_ws(db, kCountLiveSources);
  if (!sources) return std::unexpected(sources.error());
  c.live_sources = *sources;
  return c;
}

// The repair is all or nothing: a failure half way would leave some jobs
// settled and others not, and the next start would judge them differently.
DbResult<RepairCounts> repair_interrupted_work(Db& db) {
  if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto counts = repair_statements(db);
  if (!counts) {
    db_rollback_quietly(db);
    return counts;
  }
  if (auto c = db_commit(db); !c) return std::unexpected(c.error());
  return counts;
}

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

// ---- Default hooks ----------------------------------------------------------------

DbResult<std::optional<std::string>> notes_source_by_setting(Db& db) {
  // Without the notes subsystem's own lookup, only a folder stored in the
  // settings can be recognised.
  auto dir = setting_get_string(db, kSettingNotesDir);
  if (!dir) return std::optional<std::string>{};
  const DbValue params[] = {kWorkspaceId, *dir};
  auto row = db_query_row(db, "SELECT id FROM source WHERE workspace_id=?1 AND path=?2 AND deleted_at IS NULL", params,
                          [](DbRow& r) { return r.text(0); });
  if (!row) return std::unexpected(row.error());
  return *row;
}

// ---- Start-up texts -----------------------------------------------------------------

constexpr std::string_view kRepairedEn =
    "The library index file was damaged and was repaired automatically at startup (details on the Home page)";

BilingualText backup_phrase(const std::optional<BackupOutcome>& outcome, int64_t backup_ms) {
  if (outcome) {
    if (const auto* created = std::get_if<BackupCreated>(&*outcome)) {
      std::string name = created->path.filename().string();
      return bilingual_text(fill_template("{}（用时 {} 毫秒）", {name, num(backup_ms)}),
                            fill_template("{} (took {} ms)", {name, num(backup_ms)}));
    }
    if (const auto* failed = std::get_if<BackupFailed>(&*outcome)) {
      return bilingual_text(fill_template("失败（{}），照常升级", {failed->text}),
                            fill_template("failed ({}); upgrading anyway", {failed->text}));
    }
  }
  return bilingual_text("没有做", "not made");
}

}  // namespace

// ---- Small texts ------------------------------------------------------------------------

std::string version_label() { return std::string(build_label()); }

std::string version_label_en_of(std::string_view label) {
  for (auto [zh, en] : {std::pair<std::string_view, std::string_view>{" 测试版 ", " Beta "}, {" 候选版 ", " RC "}}) {
    size_t at = label.find(zh);
    if (at == std::string_view::npos) continue;
    std::string_view digits = label.substr(at + zh.size());
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) return std::string(label.substr(0, at)) + std::string(en) + std::string(digits);
  }
  return std::string(label);
}

std::string version_label_en() { return version_label_en_of(build_label()); }

std::string count_phrase(uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

std::string count_phrase(int64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

BilingualText db_repaired_text(std::string zh) { return bilingual_text(std::move(zh), std::string(kRepairedEn)); }

std::string db_recovered_message(const DbRecoveredInfo& info) {
  if (info.kind == "restored") {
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

ApiError upgrade_error_to_api_error(const DbError& e) {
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
      return api_error("E_DB_CORRUPT", "err.core.dbCorrupt",
                       "资料库文件损坏，没能升级。下次打开时览匣会用最新备份恢复。");
    case SQLITE_FULL:
      return api_error("E_DB_FULL", "err.core.dbDiskFull",
                       "硬盘空间不够，资料库没能升级。你的资料没有改动。请清出一些空间后再打开览匣。");
    default:
      return api_error("E_DB_UPGRADE", "err.core.dbUpgradeFailed",
                       fill_template("资料库升级失败：{}。你的资料没有改动。", {e.text()}),
                       Json::object({{"detail", e.text()}}));
  }
}

std::string startup_failure_text(const ApiError& e, const fs::path& data_dir) {
  if (e.code == "E_DB_TOO_NEW") {
    return e.msg +
           "\n\n你的资料没有被改动。\n\nThis library was created by a newer version of the app, so this version will "
           "not open it. Your data has not been changed. Please install the latest version, then open the library "
           "again.";
  }
  auto string_arg = [&](std::string_view name) -> std::string {
    const Json* v = e.args.find(name);
    return v && v->as_string() ? *v->as_string() : std::string();
  };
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
  std::lock_guard lock(core.notice_mu);
  core.notice_sink = std::move(sink);
}

std::expected<void, ApiError> ensure_local_storage(Db& db, bool english) {
  auto count = count_ws(db, "SELECT COUNT(*) FROM storage_location WHERE workspace_id=?1 AND kind='local' AND "
                            "deleted_at IS NULL");
  if (!count) return std::unexpected(db_error_to_api_error(count.error()));
  if (*count > 0) return {};
  const DbValue params[] = {new_id(), kWorkspaceId, "本机资料库", default_collection_folder(english).string(), now_ms()};
  auto r = db_execute(db,
                      "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at) "
                      "VALUES(?1,?2,'local',?3,?4,1,'ok',?5)",
                      params);
  if (!r) return std::unexpected(db_error_to_api_error(r.error()));
  return {};
}

CoreHooks default_core_hooks() {
  CoreHooks h;
  h.retighten_key_hints = retighten_key_hints;
  h.notes_source_id = notes_source_by_setting;
  h.recover_interrupted_copies = [](CoreState&) -> std::expected<void, ApiError> { return {}; };
  h.purge_deleted_smart_rows = [](Db&) -> DbResult<void> { return {}; };
  h.seed_preset_smart_folders = [](CoreState&) -> std::expected<void, ApiError> { return {}; };
  h.rescan_all_sources = [](CoreState&, RescanReason) -> std::expected<void, ApiError> { return {}; };
  return h;
}

std::expected<std::shared_ptr<CoreState>, ApiError> open_core(const fs::path& data_dir,
                                                              std::shared_ptr<const CoreServices> services) {
  if (!services) services = std::make_shared<const CoreServices>(default_core_services());
  const CoreHooks& hooks = services->hooks;
  using Unexpected = std::unexpected<ApiError>;
  auto db_error = [](DbError e) { return Unexpected(db_error_to_api_error(std::move(e))); };

  // 1. The data folder.
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Unexpected(api_error_no_key("E_IO", ec.message()));

  // 2. The mail temporary area.
  if (auto r = remove_mail_temp_dir(data_dir); !r) {
    return Unexpected(api_error("E_IO", "err.core.mailTempCleanupFailed",
                                fill_template("无法清理邮件临时区：{}", {r.error()}),
                                Json::object({{"e", r.error()}})));
  }

  // 3. Health check and, when needed, restore.
  const bool unclean_exit = fs::exists(fs::symlink_status(data_dir / ".running", ec));
  auto health = check_library_health(data_dir);
  if (!health) return Unexpected(api_error_no_key("E_DB_RECOVER", health.error()));
  std::optional<DbRecoveredInfo> recovered = std::move(*health);

  // 4. The library.
  const fs::path library = data_dir / "library.db";
  auto opened = open_library_db(library);
  if (!opened) return db_error(opened.error());
  Db db = std::move(*opened);

  // 5. Compatibility.
  auto compat = check_library_compat(db);
  if (!compat) return db_error(compat.error());
  if (compat->verdict == CompatVerdict::TooNew) {
    std::string have = num(compat->schema_version);
    std::string floor = num(compat->min_reader_version);
    std::string ours = num(kSupportedSchemaVersion);
    return Unexpected(api_error(
        "E_DB_TOO_NEW", "err.core.libraryVersionTooNew",
        fill_template("这个资料库是更新版本的览匣建的（数据库结构 v{}，至少要支持到 v{} 的览匣才能读），这个览匣只支持到 "
                      "v{}。为了不弄坏你的资料，这次不打开它。请安装最新版览匣再打开。",
                      {have, floor, ours}),
        Json::object({{"db_version", have}, {"min_reader", floor}, {"schema_version", ours}})));
  }

  // 6. What the upgrade needs.
  auto v_before = read_schema_version(db);
  if (!v_before) return db_error(v_before.error());
  bool schema_upgrade = false;
  bool index_rebuild = false;
  if (*v_before > 0) {
    schema_upgrade = *v_before < kSupportedSchemaVersion;
    auto needs = search::search_index_needs_rebuild(db.handle());
    if (!needs) return Unexpected(search_error_to_api_error(std::move(needs.error())));
    index_rebuild = *needs;
  }

  // 7. A backup before anything touches existing data.
  std::optional<BackupOutcome> backup;
  int64_t backup_ms = 0;
  if (schema_upgrade || index_rebuild) {
    auto started = Clock::now();
    backup = backup_library_db(data_dir, true);
    backup_ms = elapsed_ms(started);
    if (const auto* failed = std::get_if<BackupFailed>(&*backup); failed && index_rebuild) {
      return Unexpected(api_error(
          "E_DB_BACKUP", "err.core.dbBackupRequired",
          fill_template("升级前备份失败（{}）。这次升级会改动已有数据，为了安全没有升级。你的资料没有改动。", {failed->text}),
          Json::object({{"e", failed->text}})));
    }
  }

  // 8. Migration (with no script to run it writes the reader floor and fixed rows).
  auto migrate_started = Clock::now();
  if (auto m = migrate_library(db); !m) {
    if (schema_upgrade) return Unexpected(upgrade_error_to_api_error(m.error()));
    return db_error(m.error());
  }
  int64_t migrate_ms = elapsed_ms(migrate_started);

  // 9. Stored key hints masked again.
  auto hints = hooks.retighten_key_hints(db);
  if (!hints) return db_error(hints.error());

  // 10. The version now.
  auto v_after = read_schema_version(db);
  if (!v_after) return db_error(v_after.error());

  // 11. The keyword index on the same file.
  auto index = search::search_index_open(library.string());
  if (!index) return Unexpected(search_error_to_api_error(std::move(index.error())));

  // 12. Work an unclean exit left half done.
  auto repair = repair_interrupted_work(db);
  if (!repair) return db_error(repair.error());
  if (unclean_exit) {
    if (auto counts = verify_file_counts(db); !counts) return db_error(counts.error());
  }

  // 13. The local storage location.
  UiLanguage lang = read_ui_language(db);
  const bool english = lang.lang.starts_with("en");
  if (auto r = ensure_local_storage(db, english); !r) return Unexpected(std::move(r.error()));

  // 14. The one-off notes marker: every note is read again by the next scan. A
  // failure does not stop the start; it is logged once the log works.
  std::optional<std::string> notes_reset_failure;
  if (auto r = reset_note_times_once(db, hooks); !r) notes_reset_failure = r.error().text();

  // 15. Flags and language.
  const bool paused = setting_get_bool(db, kSettingPaused).value_or(false);
  const std::optional<bool> ai_stored = setting_get_bool(db, kSettingAiOn);
  if (ai_stored == false) {
    if (auto r = run_ws(db, kHoldAiJobs); !r) return db_error(r.error());
  }

  // 16. The core state; from here on the activity log works.
  auto core = std::make_shared<CoreState>();
  core->data_dir = data_dir;
  core->services = services;
  LibraryLock(*core).db() = std::move(db);
  core->keyword_index = std::move(index->index);
  core->log.set_file(open_log_file(data_dir));
  if (repair->live_sources > 0) core->restored_at = now_ms();
  core->restored_jobs = repair->restored_jobs;
  if (recovered) core->db_recovered = db_recovered_message(*recovered);
  core->db_recovered_info = recovered;
  core->paused = paused;
  core->ai_on = ai_stored.value_or(true);
  core->english = english;
  core->created_at = now_ms();

  const std::string label = version_label();
  const std::string ours = num(kSupportedSchemaVersion);
  const std::string after = num(*v_after);
  log_activity(*core, "info", "core", std::nullopt,
               bilingual_text(fill_template("启动：览匣 {}，数据库结构版本 v{}（这个程序支持到 v{}），恢复 {} 个未完成任务",
                                            {label, after, ours, num(repair->restored_jobs)}),
                              fill_template("Start: {} {}, database schema v{} (this program supports up to v{}), {} "
                                            "resumed",
                                            {brand_name_en(), version_label_en(), after, ours,
                                             count_phrase(repair->restored_jobs, "unfinished task",
                                                          "unfinished tasks")})));
  if (backup) {
    const bool backup_failed = std::holds_alternative<BackupFailed>(*backup);
    BilingualText phrase = backup_phrase(backup, backup_ms);
    const std::string before = num(*v_before);
    log_activity(*core, backup_failed ? "warn" : "info", "db",
                 backup_failed ? std::optional<std::string_view>("W_DB_BACKUP") : std::nullopt,
                 bilingual_text(fill_template("数据库升级：v{} → v{}，用时 {} 毫秒；升级前备份：{}",
                                              {before, after, num(migrate_ms), phrase.zh}),
                                fill_template("Database upgrade: v{} → v{}, took {} ms; backup before upgrade: {}",
                                              {before, after, num(migrate_ms), *phrase.en})));
  }
  if (const auto& rebuilt = index->report.rebuilt) {
    const std::string from = num(index->report.from_version);
    const std::string to = num(index->report.to_version);
    const std::string ms = num(static_cast<int64_t>(rebuilt->elapsed_ms));
    log_activity(*core, "info", "core", std::nullopt,
                 bilingual_text(fill_template("搜索库升级：第 {} 版 → 第 {} 版，重建关键词索引 {} 段，用时 {} 毫秒",
                                              {from, to, num(rebuilt->chunks), ms}),
                                fill_template("Search index upgrade: v{} → v{}, rebuilt the keyword index for {}, took {} ms",
                                              {from, to, count_phrase(uint64_t{rebuilt->chunks}, "passage", "passages"),
                                               ms})));
  }
  if (*hints > 0) {
    log_activity(*core, "info", "llm", std::nullopt,
                 bilingual_text("已收紧已保存 API Key 的脱敏提示", "Tightened the masked hint of the saved API key"));
  }
  if (repair->requeued_shutdown + repair->ocr_again != 0) {
    log_activity(*core, "info", "core", std::nullopt,
                 bilingual_text(
                     fill_template("关闭时被打断、以前记成失败的 {} 个任务退回排队；{} 个扫描件改回等待识别",
                                   {num(repair->requeued_shutdown), num(repair->ocr_again)}),
                     fill_template("Queued again: {} interrupted at shutdown (earlier marked as failed); waiting for OCR "
                                   "again: {}",
                                   {count_phrase(repair->requeued_shutdown, "task", "tasks"),
                                    count_phrase(repair->ocr_again, "scanned file", "scanned files")})));
  }
  if (repair->done_later != 0) {
    log_activity(*core, "info", "core", std::nullopt,
                 bilingual_text(fill_template("关闭时被打断、以前记成失败的 {} 个任务后来已经做完，直接标成完成，不再重算",
                                              {num(repair->done_later)}),
                                fill_template("Marked as done, not redone: {} interrupted at shutdown (earlier marked "
                                              "as failed) but finished later",
                                              {count_phrase(repair->done_later, "task", "tasks")})));
  }
  if (compat->verdict == CompatVerdict::NewerCompatible) {
    const std::string theirs = num(compat->schema_version);
    log_activity(*core, "warn", "db", std::string_view("W_DB_NEWER"),
                 bilingual_text(fill_template("数据库结构是 v{}，比这个程序（v{}）新：按兼容方式打开，新版本加的功能这里用"
                                              "不了；建议安装最新版览匣",
                                              {theirs, ours}),
                                fill_template("The database schema is v{}, newer than this program (v{}): opened in "
                                              "compatible mode, features added by newer versions are not available "
                                              "here. Install the latest {}",
                                              {theirs, ours, brand_name_en()})));
  }
  if (core->db_recovered) {
    log_activity(*core, "warn", "db", std::string_view("E_DB_RECOVERED"), db_repaired_text(*core->db_recovered));
  }
  if (notes_reset_failure) {
    log_activity(*core, "warn", "db", std::nullopt,
                 bilingual_text(fill_template("笔记没能重新读取，下次启动再试：{}", {*notes_reset_failure}),
                                fill_template("Notes could not be set to be read again; this is tried again at the "
                                              "next start: {}",
                                              {*notes_reset_failure})));
  }

  // 17. Saved mail copies left unfinished.
  if (auto r = hooks.recover_interrupted_copies(*core); !r) {
    log_activity(*core, "warn", "core", std::string_view(r.error().code),
                 bilingual_text("邮件收藏恢复暂未完成；可以稍后重试",
                                "Restoring saved emails is not finished yet; you can retry later"));
  }

  // 18. Smart-folder rows of deleted files.
  {
    LibraryLock lock(*core);
    if (auto r = hooks.purge_deleted_smart_rows(lock.db()); !r) return db_error(r.error());
  }

  // 19. The preset smart folder.
  if (auto r = hooks.seed_preset_smart_folders(*core); !r) {
    log_activity(*core, "warn", "smart", std::string_view(r.error().code),
                 bilingual_text(fill_template("预建智能文件夹没成功：{}", {r.error().msg}),
                                fill_template("Pre-building smart folders failed: {}", {api_error_text_en(r.error())})));
  }

  // 20. A rescan of the live sources.
  if (repair->live_sources > 0) {
    if (auto r = hooks.rescan_all_sources(*core, RescanReason::Startup); !r) return Unexpected(std::move(r.error()));
  }

  return core;
}

}  // namespace qv
