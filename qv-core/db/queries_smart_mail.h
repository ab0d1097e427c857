// Named library queries of the smart folders, the mail accounts and checks,
// the mail index and the saved mail copies.
//
// The same rules as the core queries: one fixed statement per query (two are
// assembled from fixed pieces), prepared on the caller's connection at each
// call, "ws_personal" and "local_user" bound where named, an empty result apart
// from a failure. Integers given here as 32- or 16-bit take the low bits of the
// stored 64-bit value. Callers hold the core's connection mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/db/db.h"

namespace qv {

// One mail account as the mail code holds it. The last error is a text only:
// these queries leave its message key and arguments empty.
struct MailAccount {
  std::string id, kind, address, host;
  uint16_t port = 0;
  bool ai = false;
  std::string status;
  std::optional<int64_t> last_check;
  std::optional<std::string> err;
};

// ---- smart folders and the library files they show ----

DbResult<std::optional<std::string>> find_smart_folder_by_name(Db& db, std::string_view name);
DbResult<int64_t> count_smart_folders(Db& db);
// One more than the highest live `sort`, 0 when there is no live folder.
DbResult<int64_t> next_smart_folder_sort(Db& db);
// Deleted folders too; no row is a NoRow failure.
DbResult<int64_t> read_smart_folder_last_opened_by_id(Db& db, std::string_view folder_id);
struct FileNameExt {
  std::string name, ext;
};
DbResult<std::optional<FileNameExt>> read_file_name_ext(Db& db, std::string_view file_id);
// Deleted files too.
DbResult<std::optional<int64_t>> read_file_mtime(Db& db, std::string_view file_id);

// ---- mail accounts, stored messages and locators ----

DbResult<std::optional<std::string>> read_mail_account_status(Db& db, std::string_view account_id);
DbResult<int64_t> count_mail_account_by_id(Db& db, std::string_view account_id);
DbResult<int64_t> count_mail_accounts_with_address(Db& db, std::string_view address);
DbResult<int64_t> count_mail_accounts(Db& db);
DbResult<std::optional<std::string>> read_llm_provider(Db& db);
DbResult<int64_t> count_messages_saved_at(Db& db, std::string_view folder_path);
DbResult<std::optional<std::string>> read_live_file_path(Db& db, std::string_view file_id);
DbResult<std::optional<int64_t>> read_mail_cursor_uid_validity(Db& db, std::string_view account_id,
                                                               std::string_view folder);
struct AddressMessageId {
  std::string address, message_id;
};
DbResult<std::optional<AddressMessageId>> read_gmail_locator(Db& db, std::string_view account_id,
                                                             std::string_view msg_key);
DbResult<bool> has_orphan_gmail_locators(Db& db);

// ---- check runs ----

struct MailRun {
  std::string id;
  uint32_t uid_validity = 0;
  int64_t since_ms = 0;
  bool manual = false;
  uint32_t days = 0, found = 0, fresh = 0, saved = 0, bad = 0;
  bool uid_reset = false;
};
DbResult<std::optional<MailRun>> read_mail_run(Db& db, std::string_view run_id);
// The oldest pending run of the account's folder.
DbResult<std::optional<MailRun>> find_pending_mail_run(Db& db, std::string_view account_id, std::string_view folder);
DbResult<int64_t> count_unfinished_run_items(Db& db, std::string_view run_id);
inline DbResult<int64_t> count_open_run_items(Db& db, std::string_view run_id) {
  return count_unfinished_run_items(db, run_id);
}
DbResult<int64_t> read_max_run_item_uid(Db& db, std::string_view run_id);

// ---- mail index ----

// {id, accountId, subject, fromAddr, at, legacySavedPath (null when absent),
// deleted, connected, originalAvailable}; deleted entries too.
DbResult<std::optional<Json>> read_mail_source_detail(Db& db, std::string_view source_id);

struct MailSourceWithAccount {
  std::string id, msg_key, folder;
  uint32_t uid_validity = 0, uid = 0;
  bool deleted = false;
  std::optional<MailAccount> account;  // absent when the account is missing or removed
};
DbResult<std::optional<MailSourceWithAccount>> read_mail_source_with_account(Db& db, std::string_view source_id);

struct IdDeleted {
  std::string id;
  bool deleted = false;
};
DbResult<std::optional<IdDeleted>> find_mail_source_by_key(Db& db, std::string_view account_id,
                                                           std::string_view msg_key);
DbResult<std::optional<IdDeleted>> find_mail_target_by_part(Db& db, std::string_view source_id,
                                                            std::string_view part_id);

struct MailTargetOpenInfo {
  std::string source_id, target_id, kind, account_id;
  bool original_available = false;
  std::string subject, label;
  std::string display_name;
};
// A searchable part of a live message; absent otherwise.
DbResult<std::optional<MailTargetOpenInfo>> read_mail_target_open_info(Db& db, std::string_view target_id);
// "邮件正文：" + subject for the body; "邮件附件：" + label + "（" + subject + "）" otherwise.
std::string format_mail_target_name(std::string_view kind, std::string_view label, std::string_view subject);

DbResult<std::optional<AddressMessageId>> read_gmail_source_locator(Db& db, std::string_view source_id);
DbResult<bool> mail_source_exists(Db& db, std::string_view source_id);
DbResult<bool> has_targets_needing_ocr(Db& db, std::string_view source_id);
DbResult<int64_t> count_mail_source_targets(Db& db, std::string_view source_id);
DbResult<int64_t> count_mail_source_indexed_targets(Db& db, std::string_view source_id);
// All entries (deleted ones too), or with task_view only those with an
// unfinished saved copy.
DbResult<int64_t> count_mail_sources(Db& db, bool task_view);
DbResult<int64_t> count_mail_targets(Db& db);
DbResult<int64_t> count_indexed_mail_targets(Db& db);
DbResult<int64_t> count_mail_targets_needing_ocr(Db& db);

// ---- saved copies ----

struct MailCopyJob {
  std::string source_id, location_id, manifest, msg_key, folder;
  uint32_t uid_validity = 0, uid = 0;
  MailAccount account;
};
// No row when the copy, its entry or its account is missing, belongs to another
// user, or the account is removed.
DbResult<std::optional<MailCopyJob>> read_mail_copy_job(Db& db, std::string_view copy_id);

struct LocationKindTargetStatus {
  std::string kind, target, status;
};
DbResult<std::optional<LocationKindTargetStatus>> read_copy_job_location(Db& db, std::string_view location_id);
DbResult<std::optional<LocationKindTargetStatus>> read_new_copy_location(Db& db, std::string_view location_id);

// The copy's status, its stored manifest text (the saved-copy code reads it,
// taking an unreadable one as an empty version-1 manifest) and its live location.
struct MailCopyWithLocation {
  std::string status, manifest;
  std::string location_kind, location_target, location_status;
};
DbResult<std::optional<MailCopyWithLocation>> read_mail_copy_with_location(Db& db, std::string_view copy_id);

struct MailCopyRow {
  std::string source_id, location_id, status, manifest;
};
DbResult<std::optional<MailCopyRow>> read_mail_copy(Db& db, std::string_view copy_id);
struct IdStatusManifest {
  std::string id, status, manifest;
};
DbResult<std::optional<IdStatusManifest>> find_mail_copy_for_location(Db& db, std::string_view source_id,
                                                                      std::string_view location_id);
struct SourceLocation {
  std::string source_id, location_id;
};
DbResult<std::optional<SourceLocation>> read_mail_copy_source_location(Db& db, std::string_view copy_id);
DbResult<std::optional<std::string>> read_mail_copy_status(Db& db, std::string_view copy_id);
struct InterruptedCopy {
  std::string id, source_id, location_id;
};
// Copies left running, and with include_queued also the queued ones.
DbResult<std::vector<InterruptedCopy>> read_interrupted_mail_copy(Db& db, bool include_queued);
// Complete copies, and historical ones with progress 100.
DbResult<int64_t> count_completed_mail_copies(Db& db);
DbResult<int64_t> count_mail_copies(Db& db);

}  // namespace qv
