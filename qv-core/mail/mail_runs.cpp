/*
 * Keeps the database record of a mail check: one run row with its scope, and one item row for each
 * message UID in it. `create_mail_run` writes both, items are then marked done or bad one at a
 * time, and `complete_mail_run` closes the run when no item is open. Summaries are built from the
 * stored rows, so a run id is enough to report on a run. Most functions return database errors as
 * they are; `complete_mail_run` turns them into API errors.
 */
#include "qv-core/mail/mail_runs.h"

#include "qv-base/id.h"
#include "qv-core/db/transaction.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_issues.h"

namespace qv {

DbResult<MailRun> create_mail_run(Db& db, std::string_view account_id, uint32_t uid_validity, int64_t since_ms,
                                  bool manual, uint32_t days, bool uid_reset, const std::vector<MailRunItem>& items,
                                  int64_t now) {
  MailRun run;
  run.id = new_id();
  run.uid_validity = uid_validity;
  run.since_ms = since_ms;
  run.manual = manual;
  run.days = days;
  // Set once from the list, so it stays the size of the scope while items are worked off; an empty
  // list makes a run with 0 found and no item rows.
  run.found = static_cast<uint32_t>(items.size());
  run.uid_reset = uid_reset;
  // The run and its items are written in one transaction, because a run short of some items would
  // be completed without them.
  return db_in_transaction(db, [&]() -> DbResult<MailRun> {
    // The twelve columns take eleven values: ?11 fills both the creation and the update time.
    auto ins = db_execute(db,
                          "INSERT INTO mail_run(id,workspace_id,account_id,folder,uid_validity,since_ms,manual,days,"
                          "found,uid_reset,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?11)",
                          {run.id, kMailWorkspace, account_id, kMailFolder, static_cast<int64_t>(uid_validity),
                           since_ms, manual ? 1 : 0, static_cast<int64_t>(days), static_cast<int64_t>(items.size()),
                           uid_reset ? 1 : 0, now});
    if (!ins) return std::unexpected(ins.error());
    for (const auto& it : items) {
      // The save token is made from the run id and the UID, so it differs between the items of a
      // run: run "r1" and UID 42 give "mail-r1-42".
      auto r = db_execute(db,
                          "INSERT INTO mail_run_item(run_id,uid,size,flagged,received_ms,state,save_token,updated_at) "
                          "VALUES(?1,?2,?3,?4,?5,'pending',?6,?7)",
                          {run.id, static_cast<int64_t>(it.uid), static_cast<int64_t>(it.size), it.flagged ? 1 : 0,
                           it.received_ms, "mail-" + run.id + "-" + std::to_string(it.uid), now});
      if (!r) return std::unexpected(r.error());
    }
    return run;
  });
}

DbResult<void> mark_run_item_done(Db& db, std::string_view run_id, uint32_t uid, int64_t now) {
  // An item already done keeps its first finishing time. Matching no row still counts as success.
  auto r = db_execute(db,
                      "UPDATE mail_run_item SET state='done',updated_at=?1 WHERE run_id=?2 AND uid=?3 AND "
                      "state IN ('pending','processing')",
                      {now, run_id, static_cast<int64_t>(uid)});
  if (!r) return std::unexpected(r.error());
  return {};
}

DbResult<void> mark_run_item_bad(Db& db, std::string_view run_id, uint32_t uid, int64_t now) {
  // The item's state and the run's count change in one transaction, so that `bad` agrees with the
  // items. The count rises by one per call, whatever state the item was in.
  return db_in_transaction(db, [&]() -> DbResult<void> {
    auto a = db_execute(db, "UPDATE mail_run_item SET state='done',updated_at=?1 WHERE run_id=?2 AND uid=?3",
                        {now, run_id, static_cast<int64_t>(uid)});
    if (!a) return std::unexpected(a.error());
    auto b = db_execute(db, "UPDATE mail_run SET bad=bad+1,updated_at=?1 WHERE id=?2", {now, run_id});
    if (!b) return std::unexpected(b.error());
    return {};
  });
}

DbResult<bool> relocate_stored_message(Db& db, std::string_view account_id, uint32_t uid_validity, uint32_t uid,
                                       std::string_view stored_key, std::string_view raw_key, int64_t now) {
  return db_in_transaction(db, [&]() -> DbResult<bool> {
    // Accepts the message under either form of its key and gives it the new folder, UID validity
    // and UID.
    auto moved = db_execute(db,
                            "UPDATE mail_message SET folder=?1,uid_validity=?2,uid=?3 WHERE workspace_id=?4 AND "
                            "account_id=?5 AND (msg_key=?6 OR msg_key=?7)",
                            {kMailFolder, static_cast<int64_t>(uid_validity), static_cast<int64_t>(uid),
                             kMailWorkspace, account_id, stored_key, raw_key});
    if (!moved) return std::unexpected(moved.error());
    // Without a stored message the source rows are left alone, and the result is false.
    if (*moved > 0) {
      auto src = db_execute(db,
                            "UPDATE mail_b_source SET folder=?1,uid_validity=?2,uid=?3,updated_at=?4 WHERE "
                            "workspace_id=?5 AND account_id=?6 AND msg_key=?7",
                            {kMailFolder, static_cast<int64_t>(uid_validity), static_cast<int64_t>(uid), now,
                             kMailWorkspace, account_id, stored_key});
      if (!src) return std::unexpected(src.error());
    }
    return *moved > 0;
  });
}

DbResult<int64_t> count_run_items_left(Db& db, std::string_view run_id) { return count_unfinished_run_items(db, run_id); }

DbResult<MailRunSummary> build_run_summary(Db& db, std::string_view run_id, bool paused) {
  auto run = read_mail_run(db, run_id);
  if (!run) return std::unexpected(run.error());
  // A run id that is not in the database is an error here, not an empty summary.
  if (!*run) return std::unexpected(db_no_row_error());
  auto last = read_max_run_item_uid(db, run_id);
  if (!last) return std::unexpected(last.error());
  const MailRun& r = **run;
  MailRunSummary s;
  s.id = r.id;
  // The summary has room for one issue, and a UID reset comes first: a reset run with 3 unreadable
  // messages reports only the reset.
  if (r.uid_reset) {
    s.issue = mail_issue_uid_reset();
  } else if (r.bad > 0) {
    s.issue = mail_issue_bad_mails(r.bad);
  }
  s.days = r.days;
  s.found = r.found;
  s.fresh = r.fresh;
  s.saved = r.saved;
  s.uid_validity = r.uid_validity;
  s.last_uid = static_cast<uint32_t>(*last);
  s.manual = r.manual;
  s.paused = paused;
  return s;
}

std::expected<MailRunSummary, ApiError> complete_mail_run(Db& db, std::string_view run_id, int64_t now) {
  auto open = count_open_run_items(db, run_id);
  if (!open) return std::unexpected(db_error_to_api_error(open.error()));
  // Refuses before anything is written, so a run with open items keeps its status.
  if (*open != 0) return std::unexpected(api_error("E_DB", "err.mail.unfinishedEmailUids", "邮件检查仍有未完成的 UID"));
  // Built before the status changes, so a failed summary leaves the run uncompleted.
  auto summary = build_run_summary(db, run_id, false);
  if (!summary) return std::unexpected(db_error_to_api_error(summary.error()));
  // The status test keeps a run completed earlier from getting a new completion time; the call
  // then changes no row but still returns the summary.
  auto up = db_execute(db,
                       "UPDATE mail_run SET status='completed',last_error=NULL,updated_at=?1,completed_at=?1 WHERE "
                       "id=?2 AND status='pending'",
                       {now, run_id});
  if (!up) return std::unexpected(db_error_to_api_error(up.error()));
  return std::move(*summary);
}

}  // namespace qv
