// The named queries of the smart-folder and mail tables.
#include "qv-core/db/queries_smart_mail.h"

#include "qv-core/db/library.h"
#include "qv-core/db/queries_support.h"

namespace qv {
namespace {

// The workspace id and local user id below are what the queries bind. A statement's parameters are
// listed in the order of its ?1, ?2 and so on, so list and SQL must change together. A row lookup
// gives three outcomes: an error, an empty optional for no row, or the mapped row. Lookups through
// read_mail_run, read_file_mtime, read_smart_folder_last_opened_by_id and the run-item counts go
// by id alone, without the workspace. Row mappers read columns by position, so reordering a SELECT
// means renumbering its mapper.
constexpr std::string_view W = kWorkspaceId;
constexpr std::string_view U = kLocalUserId;

using query_support::count;
using query_support::one_flag;
using query_support::one_text;

// The account columns kind..err starting at `first`, with the id given.
MailAccount read_account(DbRow& r, std::string id, int first) {
  MailAccount a;
  a.id = std::move(id);
  a.kind = r.text(first);
  a.address = r.text(first + 1);
  a.host = r.text(first + 2);
  // Keeps the low 16 bits, so a stored 66529 would come back as 993.
  a.port = r.u16_low(first + 3);
  a.ai = r.flag(first + 4);
  a.status = r.text(first + 5);
  // Read as optional so that a NULL time stays apart from a stored 0.
  a.last_check = r.opt_i64(first + 6);
  a.err = r.opt_text(first + 7);
  return a;
}

// Shared by read_mail_run and find_pending_mail_run, so both must select the same ten columns in
// this order, which is also the field order of MailRun. Several neighbours have the same type, so
// a swap of found and fresh, say, would compile and only show as wrong numbers.
MailRun read_run(DbRow& r) {
  return MailRun{r.text(0),     r.u32_low(1), r.i64(2),     r.flag(3),    r.u32_low(4), r.u32_low(5),
                 r.u32_low(6), r.u32_low(7), r.u32_low(8), r.flag(9)};
}

}  // namespace

// ---- smart folders ----

DbResult<std::optional<std::string>> find_smart_folder_by_name(Db& db, std::string_view name) {
  // Only live folders are matched, so a name held just by a deleted folder comes back as no match.
  return one_text(db, "SELECT id FROM smart_folder WHERE workspace_id=?1 AND deleted_at IS NULL AND name=?2", {W, name});
}

DbResult<int64_t> count_smart_folders(Db& db) {
  return count(db, "SELECT COUNT(*) FROM smart_folder WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

DbResult<int64_t> next_smart_folder_sort(Db& db) {
  // MAX over no rows is NULL, which COALESCE turns into -1 and the addition into 0. Live sorts 0,
  // 1 and 4 give 5, so gaps are not filled. Deleted folders are left out, so with 0 and 1 live and
  // 2 deleted the answer is 2 again.
  return count(db, "SELECT COALESCE(MAX(sort),-1)+1 FROM smart_folder WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

DbResult<int64_t> read_smart_folder_last_opened_by_id(Db& db, std::string_view folder_id) {
  // The result has two layers: the outer one carries a database failure, the inner optional says
  // whether a row was found. Both have to be checked before the double dereference at the end.
  auto r = db_query_row(db, "SELECT last_opened_at FROM smart_folder WHERE id=?1", {folder_id},
                        [](DbRow& row) { return row.i64(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  // The return type has no room for "not found", so a missing row becomes an error here, unlike
  // the lookups that return an optional.
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

DbResult<std::optional<FileNameExt>> read_file_name_ext(Db& db, std::string_view file_id) {
  return db_query_row(db, "SELECT name, ext FROM file WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                      {W, file_id}, [](DbRow& r) { return FileNameExt{r.text(0), r.text(1)}; });
}

DbResult<std::optional<int64_t>> read_file_mtime(Db& db, std::string_view file_id) {
  // The id is the table's primary key, so at most one row can match even without the workspace in
  // the condition.
  return db_query_row(db, "SELECT mtime FROM file WHERE id=?1", {file_id}, [](DbRow& r) { return r.i64(0); });
}

// ---- mail accounts, stored messages and locators ----

DbResult<std::optional<std::string>> read_mail_account_status(Db& db, std::string_view account_id) {
  return one_text(db, "SELECT status FROM mail_account WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                  {W, account_id});
}

DbResult<int64_t> count_mail_account_by_id(Db& db, std::string_view account_id) {
  return count(db, "SELECT COUNT(*) FROM mail_account WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
               {W, account_id});
}

DbResult<int64_t> count_mail_accounts_with_address(Db& db, std::string_view address) {
  // A removed account does not count, so its address gives 0 once no live account holds it.
  return count(db, "SELECT COUNT(*) FROM mail_account WHERE workspace_id=?1 AND deleted_at IS NULL AND address=?2",
               {W, address});
}

DbResult<int64_t> count_mail_accounts(Db& db) {
  return count(db, "SELECT COUNT(*) FROM mail_account WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

DbResult<std::optional<std::string>> read_llm_provider(Db& db) {
  // The profile id is the primary key of the whole table, so there is at most one 'default' row in
  // a library. If that row belongs to another workspace, the result is empty.
  return one_text(db, "SELECT provider FROM llm_profile WHERE id='default' AND workspace_id=?1", {W});
}

DbResult<int64_t> count_messages_saved_at(Db& db, std::string_view folder_path) {
  // The path is compared whole: a message saved in a subfolder of folder_path is not counted.
  return count(db, "SELECT COUNT(*) FROM mail_message WHERE workspace_id=?1 AND saved_path=?2", {W, folder_path});
}

DbResult<std::optional<std::string>> read_live_file_path(Db& db, std::string_view file_id) {
  return one_text(db, "SELECT path FROM file WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL", {W, file_id});
}

DbResult<std::optional<int64_t>> read_mail_cursor_uid_validity(Db& db, std::string_view account_id,
                                                               std::string_view folder) {
  // The value is returned with all its 64 bits, while MailRun keeps only the low 32. The two can
  // therefore be compared directly only for values from 0 to 4294967295.
  return db_query_row(db,
                      "SELECT uid_validity FROM mail_cursor WHERE workspace_id=?1 AND account_id=?2 AND folder=?3",
                      {W, account_id, folder}, [](DbRow& r) { return r.i64(0); });
}

DbResult<std::optional<AddressMessageId>> read_gmail_locator(Db& db, std::string_view account_id,
                                                             std::string_view msg_key) {
  // All three tables must agree: a live Gmail account, a message not marked sensitive, and a
  // locator for the same key. If any is missing the result is empty, and the caller cannot tell
  // which one it was. The workspace is carried through both joins so that equal keys in another
  // workspace cannot match.
  static constexpr std::string_view kSql =
      "SELECT a.address,l.message_id FROM mail_account a\n"
      "JOIN mail_message m ON m.workspace_id=a.workspace_id AND m.account_id=a.id\n"
      "JOIN mail_gmail_locator l ON l.workspace_id=m.workspace_id AND l.account_id=m.account_id AND l.msg_key=m.msg_key\n"
      "WHERE a.workspace_id=?1 AND a.id=?2 AND a.deleted_at IS NULL AND a.kind='gmail'\n"
      "AND m.msg_key=?3 AND m.sensitive=0";
  return db_query_row(db, kSql, {W, account_id, msg_key},
                      [](DbRow& r) { return AddressMessageId{r.text(0), r.text(1)}; });
}

DbResult<bool> has_orphan_gmail_locators(Db& db) {
  // A locator counts as orphaned when no non-sensitive message shares its account and key. A
  // message that is still stored but has become sensitive therefore orphans its locator too. The
  // account itself is not looked at. The outer EXISTS gives one row, 0 or 1, even over empty
  // tables, which one_flag needs because it treats no row as a failure.
  static constexpr std::string_view kSql =
      "SELECT EXISTS(SELECT 1 FROM mail_gmail_locator l WHERE l.workspace_id=?1 AND NOT EXISTS(\n"
      "SELECT 1 FROM mail_message m WHERE m.workspace_id=l.workspace_id\n"
      "AND m.account_id=l.account_id AND m.msg_key=l.msg_key AND m.sensitive=0))";
  return one_flag(db, kSql, {W});
}

// ---- check runs ----

DbResult<std::optional<MailRun>> read_mail_run(Db& db, std::string_view run_id) {
  // Finds the run whatever its status, while find_pending_mail_run takes only pending ones.
  return db_query_row(db,
                      "SELECT id,uid_validity,since_ms,manual,days,found,fresh,saved,bad,uid_reset FROM mail_run WHERE id=?1",
                      {run_id}, read_run);
}

DbResult<std::optional<MailRun>> find_pending_mail_run(Db& db, std::string_view account_id, std::string_view folder) {
  // Runs with the same created_at have no further tie-break, so which of them comes first is not
  // fixed.
  static constexpr std::string_view kSql =
      "SELECT id,uid_validity,since_ms,manual,days,found,fresh,saved,bad,uid_reset\n"
      "FROM mail_run WHERE workspace_id=?1 AND account_id=?2 AND folder=?3 AND status='pending'\n"
      "ORDER BY created_at LIMIT 1";
  return db_query_row(db, kSql, {W, account_id, folder}, read_run);
}

DbResult<int64_t> count_unfinished_run_items(Db& db, std::string_view run_id) {
  // Any state other than 'done' counts as unfinished. A result of 0 does not prove that the run
  // finished: a run without items, or an unknown run id, gives 0 as well.
  return count(db, "SELECT COUNT(*) FROM mail_run_item WHERE run_id=?1 AND state<>'done'", {run_id});
}

DbResult<int64_t> read_max_run_item_uid(Db& db, std::string_view run_id) {
  // The count helper serves here to read a single integer. Without COALESCE, a run with no items
  // would give NULL instead of 0.
  return count(db, "SELECT COALESCE(MAX(uid),0) FROM mail_run_item WHERE run_id=?1", {run_id});
}

// ---- mail index ----

DbResult<std::optional<Json>> read_mail_source_detail(Db& db, std::string_view source_id) {
  // The account is probed with EXISTS instead of a join, so a source whose account is gone still
  // gives its row. Columns 6 to 8 are computed flags: deleted, connected (a live account of any
  // kind) and originalAvailable (a message id and a live Gmail account). A live account of another
  // kind thus gives connected true and originalAvailable false.
  static constexpr std::string_view kSql =
      "SELECT s.id,s.account_id,s.subject,s.from_addr,s.at,s.legacy_saved_path,s.deleted_at IS NOT NULL,\n"
      "EXISTS(SELECT 1 FROM mail_account a WHERE a.workspace_id=s.workspace_id AND a.id=s.account_id AND a.deleted_at IS NULL),\n"
      "s.message_id IS NOT NULL AND EXISTS(SELECT 1 FROM mail_account a WHERE a.workspace_id=s.workspace_id AND "
      "a.id=s.account_id AND a.deleted_at IS NULL AND a.kind='gmail')\n"
      "FROM mail_b_source s WHERE s.workspace_id=?1 AND s.id=?2";
  return db_query_row(db, kSql, {W, source_id}, [](DbRow& r) {
    std::string id = r.text(0), account = r.text(1), subject = r.text(2), from = r.text(3);
    int64_t at = r.i64(4);
    auto legacy = r.opt_text(5);
    bool deleted = r.flag(6), connected = r.flag(7), original = r.flag(8);
    return Json::object({{"id", std::move(id)},
                         {"accountId", std::move(account)},
                         {"subject", std::move(subject)},
                         {"fromAddr", std::move(from)},
                         {"at", at},
                         {"legacySavedPath", legacy ? Json(*legacy) : Json(nullptr)},
                         {"deleted", deleted},
                         {"connected", connected},
                         {"originalAvailable", original}});
  });
}

DbResult<std::optional<MailSourceWithAccount>> read_mail_source_with_account(Db& db, std::string_view source_id) {
  // The LEFT JOIN keeps the source when its account is missing. The last column, 15, tells whether
  // a live account was joined; its test of a.id is needed because an unmatched row has a NULL
  // deleted_at too and would otherwise pass for live. The account columns run from kind at 7 to
  // err at 14, which is the span read_account walks from its starting index.
  static constexpr std::string_view kSql =
      "SELECT s.id,s.msg_key,s.folder,s.uid_validity,s.uid,s.deleted_at IS NOT NULL,\n"
      "a.id,a.kind,a.address,a.host,a.port,a.ai,a.status,a.last_check,a.err,\n"
      "a.id IS NOT NULL AND a.deleted_at IS NULL\n"
      "FROM mail_b_source s LEFT JOIN mail_account a\n"
      "ON a.id=s.account_id AND a.workspace_id=s.workspace_id\n"
      "WHERE s.workspace_id=?1 AND s.id=?2";
  return db_query_row(db, kSql, {W, source_id}, [](DbRow& r) {
    MailSourceWithAccount m;
    // Optional because the joined id is NULL when no account matched. The empty fallback below is
    // not reached in practice, since flag 15 already requires an id.
    auto account_id = r.opt_text(6);
    // The account's columns are NULL for a missing account: read them only
    // when the account exists and is live.
    if (r.flag(15)) m.account = read_account(r, account_id.value_or(""), 7);
    m.id = r.text(0);
    m.msg_key = r.text(1);
    m.folder = r.text(2);
    m.uid_validity = r.u32_low(3);
    m.uid = r.u32_low(4);
    // This is the source's own deletion mark. It is independent of the account, so a deleted
    // source can still carry a live one.
    m.deleted = r.flag(5);
    return m;
  });
}

DbResult<std::optional<IdDeleted>> find_mail_source_by_key(Db& db, std::string_view account_id,
                                                           std::string_view msg_key) {
  // Deleted entries are returned with their flag set, so a caller can tell a key that was never
  // indexed from one whose entry was deleted.
  return db_query_row(db,
                      "SELECT id,deleted_at IS NOT NULL FROM mail_b_source\n"
                      "WHERE workspace_id=?1 AND account_id=?2 AND msg_key=?3",
                      {W, account_id, msg_key}, [](DbRow& r) { return IdDeleted{r.text(0), r.flag(1)}; });
}

DbResult<std::optional<IdDeleted>> find_mail_target_by_part(Db& db, std::string_view source_id,
                                                            std::string_view part_id) {
  // As with find_mail_source_by_key, a deleted target is found and flagged, not reported as
  // absent.
  return db_query_row(db,
                      "SELECT id,deleted_at IS NOT NULL FROM mail_b_target\n"
                      "WHERE workspace_id=?1 AND source_id=?2 AND part_id=?3",
                      {W, source_id, part_id}, [](DbRow& r) { return IdDeleted{r.text(0), r.flag(1)}; });
}

std::string format_mail_target_name(std::string_view kind, std::string_view label, std::string_view subject) {
  if (kind == "body") return "邮件正文：" + std::string(subject);
  // Every kind other than "body" takes the attachment form. Label "a.pdf" with subject "Hi" gives
  // "邮件附件：a.pdf（Hi）"; for a body the label is ignored.
  return "邮件附件：" + std::string(label) + "（" + std::string(subject) + "）";
}

DbResult<std::optional<MailTargetOpenInfo>> read_mail_target_open_info(Db& db, std::string_view target_id) {
  // The account is only probed for the flag in column 4, so a target stays openable after its
  // account is removed, with original_available false. Both target and source must be live, and a
  // target still in 'needs_ocr' gives no row. The columns follow the field order of
  // MailTargetOpenInfo.
  static constexpr std::string_view kSql =
      "SELECT s.id,t.id,t.kind,s.account_id,\n"
      "s.message_id IS NOT NULL AND EXISTS(\n"
      "SELECT 1 FROM mail_account a WHERE a.workspace_id=s.workspace_id AND a.id=s.account_id\n"
      "AND a.deleted_at IS NULL AND a.kind='gmail'),\n"
      "s.subject,t.label\n"
      "FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id AND s.workspace_id=t.workspace_id\n"
      "WHERE t.workspace_id=?1 AND t.id=?2 AND t.deleted_at IS NULL AND s.deleted_at IS NULL\n"
      "AND t.state IN ('keyword','semantic')";
  return db_query_row(db, kSql, {W, target_id}, [](DbRow& r) {
    // The display name starts empty because it is built from the kind, label and subject that this
    // initializer fills.
    MailTargetOpenInfo i{r.text(0), r.text(1), r.text(2), r.text(3), r.flag(4), r.text(5), r.text(6), {}};
    i.display_name = format_mail_target_name(i.kind, i.label, i.subject);
    return i;
  });
}

DbResult<std::optional<AddressMessageId>> read_gmail_source_locator(Db& db, std::string_view source_id) {
  // Unlike read_gmail_locator, this takes the message id from the index entry and needs neither
  // the stored message nor a locator row. Its conditions match those behind originalAvailable in
  // read_mail_source_detail and should change together with them. The source's own deletion mark
  // is not tested, so a deleted entry still gives its locator.
  static constexpr std::string_view kSql =
      "SELECT a.address,s.message_id FROM mail_b_source s JOIN mail_account a\n"
      "ON a.workspace_id=s.workspace_id AND a.id=s.account_id\n"
      "WHERE s.workspace_id=?1 AND s.id=?2 AND a.deleted_at IS NULL AND a.kind='gmail'\n"
      "AND s.message_id IS NOT NULL";
  return db_query_row(db, kSql, {W, source_id}, [](DbRow& r) { return AddressMessageId{r.text(0), r.text(1)}; });
}

DbResult<bool> mail_source_exists(Db& db, std::string_view source_id) {
  // Deleted entries count as existing, since deleted_at is not tested.
  return one_flag(db, "SELECT EXISTS(SELECT 1 FROM mail_b_source WHERE workspace_id=?1 AND id=?2)", {W, source_id});
}

DbResult<bool> has_targets_needing_ocr(Db& db, std::string_view source_id) {
  return one_flag(db,
                  "SELECT EXISTS(SELECT 1 FROM mail_b_target WHERE workspace_id=?1 AND source_id=?2\n"
                  "AND deleted_at IS NULL AND state='needs_ocr')",
                  {W, source_id});
}

DbResult<int64_t> count_mail_source_targets(Db& db, std::string_view source_id) {
  return count(db, "SELECT COUNT(*) FROM mail_b_target WHERE workspace_id=?1 AND source_id=?2 AND deleted_at IS NULL",
               {W, source_id});
}

DbResult<int64_t> count_mail_source_indexed_targets(Db& db, std::string_view source_id) {
  // The states are the ones read_mail_target_open_info accepts. Live targets in 'keyword',
  // 'semantic' and 'needs_ocr' give 2 here and 3 in count_mail_source_targets.
  return count(db,
               "SELECT COUNT(*) FROM mail_b_target WHERE workspace_id=?1 AND source_id=?2\n"
               "AND deleted_at IS NULL AND state IN ('keyword','semantic')",
               {W, source_id});
}

DbResult<int64_t> count_mail_sources(Db& db, bool task_view) {
  // The table has no alias here because the task condition appended below refers to it by its full
  // name, mail_b_source.
  static constexpr std::string_view kAll = "SELECT COUNT(*) FROM mail_b_source WHERE workspace_id=?1";
  if (!task_view) return count(db, kAll, {W});
  // Assembled once, on the first call with task_view, and kept static. EXISTS counts a source once
  // however many copies match, so one with two failed copies adds 1, where a join would add 2.
  // Copies in 'complete' or 'historical' do not qualify a source.
  static const std::string kTasks =
      std::string(kAll) +
      " AND EXISTS(SELECT 1 FROM mail_b_copy cp WHERE cp.workspace_id=mail_b_source.workspace_id\n"
      "AND cp.source_id=mail_b_source.id\n"
      "AND cp.status IN ('queued','running','partial_failed','failed','cancelled'))";
  return count(db, kTasks, {W});
}

DbResult<int64_t> count_mail_targets(Db& db) {
  // Only the target's own deletion mark is tested. A live target under a deleted source is counted
  // here, though read_mail_target_open_info would not return it.
  return count(db, "SELECT COUNT(*) FROM mail_b_target WHERE workspace_id=?1 AND deleted_at IS NULL", {W});
}

DbResult<int64_t> count_indexed_mail_targets(Db& db) {
  // Uses the same two states as the per-source count, so a new searchable state has to be added to
  // both and to read_mail_target_open_info.
  return count(db,
               "SELECT COUNT(*) FROM mail_b_target WHERE workspace_id=?1 AND deleted_at IS NULL AND state IN "
               "('keyword','semantic')",
               {W});
}

DbResult<int64_t> count_mail_targets_needing_ocr(Db& db) {
  return count(db,
               "SELECT COUNT(*) FROM mail_b_target WHERE workspace_id=?1 AND deleted_at IS NULL AND state='needs_ocr'",
               {W});
}

// ---- saved copies ----

DbResult<std::optional<MailCopyJob>> read_mail_copy_job(Db& db, std::string_view copy_id) {
  // Inner joins make one row carry all a copy job needs. The source's deletion mark is not tested,
  // so a copy of a deleted entry still gives its job. The local user is bound once as ?3 and
  // checked on both source and account.
  static constexpr std::string_view kSql =
      "SELECT cp.source_id,cp.location_id,cp.manifest,\n"
      "s.msg_key,s.folder,s.uid_validity,s.uid,\n"
      "a.id,a.kind,a.address,a.host,a.port,a.ai,a.status,a.last_check,a.err\n"
      "FROM mail_b_copy cp\n"
      "JOIN mail_b_source s ON s.id=cp.source_id AND s.workspace_id=cp.workspace_id\n"
      "JOIN mail_account a ON a.id=s.account_id AND a.workspace_id=s.workspace_id\n"
      "WHERE cp.workspace_id=?1 AND cp.id=?2 AND s.user_id=?3 AND a.user_id=?3\n"
      "AND a.deleted_at IS NULL";
  return db_query_row(db, kSql, {W, copy_id, U}, [](DbRow& r) {
    MailCopyJob j;
    j.source_id = r.text(0);
    j.location_id = r.text(1);
    j.manifest = r.text(2);
    j.msg_key = r.text(3);
    j.folder = r.text(4);
    j.uid_validity = r.u32_low(5);
    j.uid = r.u32_low(6);
    // No liveness check is needed before reading the account, unlike in
    // read_mail_source_with_account: the inner join and the WHERE clause already guarantee a live
    // one. Its id is column 7, so the shared columns start at 8.
    j.account = read_account(r, r.text(7), 8);
    return j;
  });
}

DbResult<std::optional<LocationKindTargetStatus>> read_copy_job_location(Db& db, std::string_view location_id) {
  // The status is returned, not filtered on, so a location in any status is given as long as it is
  // not deleted.
  return db_query_row(db,
                      "SELECT kind,target,status FROM storage_location\n"
                      "WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                      {W, location_id},
                      [](DbRow& r) { return LocationKindTargetStatus{r.text(0), r.text(1), r.text(2)}; });
}

DbResult<std::optional<LocationKindTargetStatus>> read_new_copy_location(Db& db, std::string_view location_id) {
  // Selects the same columns under the same conditions as read_copy_job_location. A change meant
  // for both has to be made in each.
  return db_query_row(db,
                      "SELECT kind,target,status FROM storage_location WHERE workspace_id=?1 AND id=?2 AND deleted_at IS NULL",
                      {W, location_id},
                      [](DbRow& r) { return LocationKindTargetStatus{r.text(0), r.text(1), r.text(2)}; });
}

DbResult<std::optional<MailCopyWithLocation>> read_mail_copy_with_location(Db& db, std::string_view copy_id) {
  // Two status columns are selected: 0 is the copy's, 4 the location's. A copy whose location was
  // deleted gives no row here, while read_mail_copy still returns it.
  static constexpr std::string_view kSql =
      "SELECT cp.status,cp.manifest,l.kind,l.target,l.status\n"
      "FROM mail_b_copy cp\n"
      "JOIN storage_location l ON l.id=cp.location_id AND l.workspace_id=cp.workspace_id\n"
      "WHERE cp.workspace_id=?1 AND cp.id=?2 AND cp.user_id=?3 AND l.deleted_at IS NULL";
  return db_query_row(db, kSql, {W, copy_id, U}, [](DbRow& r) {
    std::string manifest = r.text(1);
    std::string status = r.text(0);
    return MailCopyWithLocation{std::move(status), std::move(manifest), r.text(2), r.text(3), r.text(4)};
  });
}

DbResult<std::optional<MailCopyRow>> read_mail_copy(Db& db, std::string_view copy_id) {
  // The user is ?2 and the copy id ?3 here, the reverse of the joined copy queries above, so a
  // parameter list cannot be moved between them unchanged.
  return db_query_row(db,
                      "SELECT source_id,location_id,status,manifest FROM mail_b_copy\n"
                      "WHERE workspace_id=?1 AND user_id=?2 AND id=?3",
                      {W, U, copy_id}, [](DbRow& r) { return MailCopyRow{r.text(0), r.text(1), r.text(2), r.text(3)}; });
}

DbResult<std::optional<IdStatusManifest>> find_mail_copy_for_location(Db& db, std::string_view source_id,
                                                                      std::string_view location_id) {
  // Looks the copy up by its source and location pair and returns it in any status, so finding one
  // does not mean that it completed.
  return db_query_row(db,
                      "SELECT id,status,manifest FROM mail_b_copy\n"
                      "WHERE workspace_id=?1 AND source_id=?2 AND location_id=?3",
                      {W, source_id, location_id},
                      [](DbRow& r) { return IdStatusManifest{r.text(0), r.text(1), r.text(2)}; });
}

DbResult<std::optional<SourceLocation>> read_mail_copy_source_location(Db& db, std::string_view copy_id) {
  // Matches on workspace and id only, without the user condition that read_mail_copy applies.
  return db_query_row(db, "SELECT source_id,location_id FROM mail_b_copy WHERE workspace_id=?1 AND id=?2",
                      {W, copy_id}, [](DbRow& r) { return SourceLocation{r.text(0), r.text(1)}; });
}

DbResult<std::optional<std::string>> read_mail_copy_status(Db& db, std::string_view copy_id) {
  return one_text(db, "SELECT status FROM mail_b_copy WHERE workspace_id=?1 AND id=?2", {W, copy_id});
}

DbResult<std::vector<InterruptedCopy>> read_interrupted_mail_copy(Db& db, bool include_queued) {
  // The flag is bound as ?2 and switches the second branch inside the SQL: when false, the OR
  // leaves only 'running' copies. One fixed statement thus serves both cases.
  return db_query_list(db,
                       "SELECT id,source_id,location_id FROM mail_b_copy\n"
                       "WHERE workspace_id=?1 AND (status='running' OR (?2 AND status='queued'))",
                       {W, include_queued},
                       [](DbRow& r) { return InterruptedCopy{r.text(0), r.text(1), r.text(2)}; });
}

DbResult<int64_t> count_completed_mail_copies(Db& db) {
  // A historical copy at progress 99 is not counted, while a 'complete' one counts whatever its
  // progress.
  return count(db,
               "SELECT COUNT(*) FROM mail_b_copy WHERE workspace_id=?1 AND (status='complete' OR "
               "(status='historical' AND progress=100))",
               {W});
}

DbResult<int64_t> count_mail_copies(Db& db) {
  // Counts copies in every status, so it is the total that count_completed_mail_copies is a part
  // of.
  return count(db, "SELECT COUNT(*) FROM mail_b_copy WHERE workspace_id=?1", {W});
}

}  // namespace qv
