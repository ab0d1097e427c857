// The start-up entries of the activity log: the start itself, the upgrade and
// its backup, the keyword index's upgrade, and what the start repaired.
#include <string>
#include <variant>

#include "qv-core/core/catalogue.h"
#include "qv-core/core/core.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace {

// The templates are filled with text, so numbers become digits here first.
std::string num(int64_t v) { return std::to_string(v); }

// The backup's part of the upgrade entry.
BilingualText backup_phrase(const StartBackup& backup) {
  if (const auto* created = std::get_if<BackupCreated>(&backup.outcome)) {
    // Only the file name goes into the log, not the folder it lies in.
    std::string name = created->path.filename().string();
    return bilingual_text(fill_template("{}（用时 {} 毫秒）", {name, num(backup.ms)}),
                          fill_template("{} (took {} ms)", {name, num(backup.ms)}));
  }
  // A failed backup gets this far only when the upgrade could go on: back_up_before_change ends
  // the start when the keyword index needs a rebuild as well, so "upgrading anyway" holds.
  if (const auto* failed = std::get_if<BackupFailed>(&backup.outcome)) {
    return bilingual_text(fill_template("失败（{}），照常升级", {failed->text}),
                          fill_template("failed ({}); upgrading anyway", {failed->text}));
  }
  // The remaining case, neither created nor failed.
  return bilingual_text("没有做", "not made");
}

}  // namespace

// Runs after the other start steps, since it reads what they reported. The start entry is always
// written; each later one has its own condition, so a start with nothing to tell leaves a single
// entry.
void log_start(CoreState& core, const StartReport& r) {
  const std::string label = version_label();
  const std::string ours = num(kSupportedSchemaVersion);
  // Read after the migration, so the start entry shows the schema now in use; the earlier version
  // appears only in the upgrade entry.
  const std::string after = num(r.migration.version_after);
  // The restored count covers the queued and running jobs left after the repair plus the stranded
  // ones it queued again. Tasks that were simply waiting are therefore in it, and so are the
  // requeued ones reported separately below.
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("启动：览匣 {}，数据库结构版本 v{}（这个程序支持到 v{}），恢复 {} 个未完成任务",
                                            {label, after, ours, num(r.repair.restored_jobs)}),
                              fill_template("Start: {} {}, database schema v{} (this program supports up to v{}), {} "
                                            "resumed",
                                            {brand_name_en(), version_label_en(), after, ours,
                                             count_phrase(r.repair.restored_jobs, "unfinished task",
                                                          "unfinished tasks")})));
  // back_up_before_change gives a backup record for a schema upgrade or for an index rebuild. With
  // a rebuild alone the two versions can be equal, so the entry may read v5 → v5.
  if (r.backup) {
    const bool backup_failed = std::holds_alternative<BackupFailed>(r.backup->outcome);
    // Each branch of backup_phrase fills the English text too, which the dereference of phrase.en
    // below relies on.
    BilingualText phrase = backup_phrase(*r.backup);
    const std::string before = num(r.opened.version_before);
    log_activity(core, backup_failed ? "warn" : "info", "db",
                 backup_failed ? std::optional<std::string_view>("W_DB_BACKUP") : std::nullopt,
                 bilingual_text(fill_template("数据库升级：v{} → v{}，用时 {} 毫秒；升级前备份：{}",
                                              {before, after, num(r.migration.ms), phrase.zh}),
                                fill_template("Database upgrade: v{} → v{}, took {} ms; backup before upgrade: {}",
                                              {before, after, num(r.migration.ms), *phrase.en})));
  }
  // Set only when the index was rebuilt. Its versions are counted apart from the schema's, so they
  // come from the index report and not from the migration.
  if (const auto& rebuilt = r.index_report.rebuilt) {
    const std::string from = num(r.index_report.from_version);
    const std::string to = num(r.index_report.to_version);
    const std::string ms = num(static_cast<int64_t>(rebuilt->elapsed_ms));
    log_activity(core, "info", "core", std::nullopt,
                 bilingual_text(fill_template("搜索库升级：第 {} 版 → 第 {} 版，重建关键词索引 {} 段，用时 {} 毫秒",
                                              {from, to, num(rebuilt->chunks), ms}),
                                fill_template("Search index upgrade: v{} → v{}, rebuilt the keyword index for {}, took {} ms",
                                              {from, to, count_phrase(uint64_t{rebuilt->chunks}, "passage", "passages"),
                                               ms})));
  }
  // This is the number of rows the hook changed, used only as a yes or no: the entry reads the
  // same for one row or several.
  if (r.migration.hints_retightened > 0) {
    log_activity(core, "info", "llm", std::nullopt,
                 bilingual_text("已收紧已保存 API Key 的脱敏提示", "Tightened the masked hint of the saved API key"));
  }
  // Both are counts of changed rows and cannot be negative, so the sum is zero only when both are.
  // One entry serves the two: 3 tasks and 0 files still writes both numbers.
  if (r.repair.requeued_shutdown + r.repair.ocr_again != 0) {
    log_activity(core, "info", "core", std::nullopt,
                 bilingual_text(
                     fill_template("关闭时被打断、以前记成失败的 {} 个任务退回排队；{} 个扫描件改回等待识别",
                                   {num(r.repair.requeued_shutdown), num(r.repair.ocr_again)}),
                     fill_template("Queued again: {} interrupted at shutdown (earlier marked as failed); waiting for OCR "
                                   "again: {}",
                                   {count_phrase(r.repair.requeued_shutdown, "task", "tasks"),
                                    count_phrase(r.repair.ocr_again, "scanned file", "scanned files")})));
  }
  // No task is counted both here and as requeued: the repair marks these done first, and the
  // requeue that follows takes only jobs still marked failed.
  if (r.repair.done_later != 0) {
    log_activity(core, "info", "core", std::nullopt,
                 bilingual_text(fill_template("关闭时被打断、以前记成失败的 {} 个任务后来已经做完，直接标成完成，不再重算",
                                              {num(r.repair.done_later)}),
                                fill_template("Marked as done, not redone: {} interrupted at shutdown (earlier marked "
                                              "as failed) but finished later",
                                              {count_phrase(r.repair.done_later, "task", "tasks")})));
  }
  // The one verdict about a newer library that can reach the log; TooNew has already ended the
  // start in open_library_for_start.
  if (r.opened.compat.verdict == CompatVerdict::NewerCompatible) {
    const std::string theirs = num(r.opened.compat.schema_version);
    log_activity(core, "warn", "db", std::string_view("W_DB_NEWER"),
                 bilingual_text(fill_template("数据库结构是 v{}，比这个程序（v{}）新：按兼容方式打开，新版本加的功能这里用"
                                              "不了；建议安装最新版览匣",
                                              {theirs, ours}),
                                fill_template("The database schema is v{}, newer than this program (v{}): opened in "
                                              "compatible mode, features added by newer versions are not available "
                                              "here. Install the latest {}",
                                              {theirs, ours, brand_name_en()})));
  }
  // Taken from the core, not from the report. It is logged as a warning in spite of its E_ code,
  // because the start went on.
  if (core.db_recovered) {
    log_activity(core, "warn", "db", std::string_view("E_DB_RECOVERED"), db_repaired_text(*core.db_recovered));
  }
  // A failed notes reset does not stop the start, so it is only logged, with the same failure text
  // put into both languages.
  if (const auto& failure = r.settings.notes_reset_failure) {
    log_activity(core, "warn", "db", std::nullopt,
                 bilingual_text(fill_template("笔记没能重新读取，下次启动再试：{}", {*failure}),
                                fill_template("Notes could not be set to be read again; this is tried again at the "
                                              "next start: {}",
                                              {*failure})));
  }

}

}  // namespace qv
