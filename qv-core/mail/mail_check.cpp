/*
 * Reads mail accounts one after another and turns each import outcome into a cursor, a check row,
 * an account status, a log line and a share of the closing notice. run_mail_check holds the check
 * lock for the whole pass but takes the library lock only in short blocks, letting it go before
 * each import. An outcome passes through turn_of, which decides what is recorded or failing, then
 * record_turn, then log_turn. The scheduler loop runs the same pass when it is due and tells time
 * only by the clock handed to it.
 */
#include "qv-core/mail/mail_check.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_import.h"
#include "qv-core/mail/mail_issues.h"
#include "qv-core/mail/mail_save_folder.h"
#include "qv-core/mail/mail_settings.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/mail/mail_view.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// What one account's turn produced.
struct Turn {
  MailCheckView view;
  // Set when the turn earns a `mail_check` row; it also moves the account's last_check and lets
  // the two clean-ups run.
  bool recorded = false;
  // Decides the account status, "error" or "ok". It is separate from view.err, since a completed
  // run may carry an issue and still leave the account "ok".
  bool failing = false;
  std::optional<MailRunSummary> completed;  // for the cursor
};

// Appends exactly three values, text, key and args, or three nulls without a message, so the
// positions record_turn reads afterwards hold in both cases.
void put_message(std::vector<DbValue>& p, const std::optional<LocalizedText>& m) {
  if (!m) {
    p.insert(p.end(), {DbValue(), DbValue(), DbValue()});
    return;
  }
  StoredMessage s = encode_localized(*m);
  p.insert(p.end(), {DbValue(s.text), DbValue(s.key), DbValue(s.args)});
}

// Cursor, check row, account status and clean-ups; the statements before a
// failure stay done.
DbResult<void> record_turn(Db& db, const Turn& t) {
  const MailCheckView& v = t.view;
  if (t.completed) {
    // Within one uid_validity the cursor only moves forward: a stored last_uid of 120 stays 120
    // when a run brings 100. When uid_validity differs, the old number means nothing and the new
    // one is taken even if it is lower.
    auto c = db_execute(
        db,
        "INSERT INTO mail_cursor(workspace_id,account_id,folder,uid_validity,last_uid,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(workspace_id,account_id,folder) DO UPDATE SET "
        "uid_validity=excluded.uid_validity, last_uid=CASE WHEN mail_cursor.uid_validity=excluded.uid_validity "
        "THEN MAX(mail_cursor.last_uid,excluded.last_uid) ELSE excluded.last_uid END, updated_at=excluded.updated_at",
        {kMailWorkspace, v.account_id, kMailFolder, static_cast<int64_t>(t.completed->uid_validity),
         static_cast<int64_t>(t.completed->last_uid), v.at});
    if (!c) return std::unexpected(c.error());
  }
  if (t.recorded) {
    StoredMessage err = v.err ? encode_localized(*v.err) : StoredMessage{};
    StoredMessage fix = v.fix ? encode_localized(*v.fix) : StoredMessage{};
    std::vector<DbValue> p = {v.id,
                              kMailWorkspace,
                              v.account_id,
                              v.address,
                              v.at,
                              v.manual ? 1 : 0,
                              static_cast<int64_t>(v.days),
                              static_cast<int64_t>(v.found),
                              static_cast<int64_t>(v.fresh),
                              static_cast<int64_t>(v.saved)};
    // Values are bound by position, so this order must match the column list: err, fix, err_key,
    // err_args, fix_key, fix_args. A missing message becomes null, not an empty text.
    p.push_back(v.err ? DbValue(err.text) : DbValue());
    p.push_back(v.fix ? DbValue(fix.text) : DbValue());
    p.push_back(v.err ? DbValue(err.key) : DbValue());
    p.push_back(v.err ? DbValue(err.args) : DbValue());
    p.push_back(v.fix ? DbValue(fix.key) : DbValue());
    p.push_back(v.fix ? DbValue(fix.args) : DbValue());
    auto ins = db_execute(db,
                          "INSERT INTO mail_check(id,workspace_id,account_id,address,at,manual,days,found,fresh,saved,"
                          "err,fix,err_key,err_args,fix_key,fix_args) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                          DbParams(p));
    if (!ins) return std::unexpected(ins.error());
  }
  std::vector<DbValue> up = {t.failing ? "error" : "ok", t.recorded ? 1 : 0, v.at};
  // A completed run's issue is kept in its check row only; here the account's earlier error is
  // cleared, because only a failing turn hands its message on.
  put_message(up, t.failing ? v.err : std::nullopt);
  // Parameter order of the statement: ?4 err, ?5 id, ?6 workspace, ?7 key, ?8 args.
  std::vector<DbValue> params = {up[0], up[1], up[2], up[3], v.account_id, kMailWorkspace, up[4], up[5]};
  auto acc = db_execute(db,
                        "UPDATE mail_account SET status=?1, last_check=CASE WHEN ?2 THEN ?3 ELSE last_check END, "
                        "err=?4, err_key=?7, err_args=?8, updated_at=?3 WHERE id=?5 AND workspace_id=?6",
                        DbParams(params));
  if (!acc) return std::unexpected(acc.error());
  if (t.recorded) {
    // The cutoff counts from the time of this check: 5,184,000,000 ms is 60 days, so a message
    // dated 61 days before it goes and one dated 59 days before it stays.
    auto old = db_execute(db, "DELETE FROM mail_message WHERE workspace_id=?1 AND at < ?2",
                          {kMailWorkspace, v.at - kMailKeepMs});
    if (!old) return std::unexpected(old.error());
    // Keeps the newest 200 rows across all accounts of the workspace, not 200 for each account;
    // rowid settles the order of rows with the same time.
    auto trim = db_execute(db,
                           "DELETE FROM mail_check WHERE workspace_id=?1 AND id NOT IN (SELECT id FROM mail_check "
                           "WHERE workspace_id=?1 ORDER BY at DESC, rowid DESC LIMIT ?2)",
                           {kMailWorkspace, kMailChecksKept});
    if (!trim) return std::unexpected(trim.error());
  }
  return {};
}

// An error text outranks the counts: a completed run that carries an issue is logged as a warning
// without its numbers.
void log_turn(CoreState& core, const MailCheckView& v) {
  if (v.err) {
    log_activity(core, "warn", "mail", "E_MAIL_CHECK",
                 bilingual_text(fill_template("检查邮箱 {} 未完成：{}", {v.address, v.err->text}),
                                fill_template("Mail check for {} not finished: {}", {v.address, v.err->text})));
    return;
  }
  const std::string d = std::to_string(v.days), f = std::to_string(v.found), n = std::to_string(v.fresh),
                    s = std::to_string(v.saved);
  log_activity(core, "info", "mail", std::nullopt,
               bilingual_text(fill_template("检查邮箱 {}（最近 {} 天，{}）：{} 封，新 {} 封，保存 {} 封",
                                            {v.address, d, v.manual ? "手动" : "自动", f, n, s}),
                              fill_template("Mail check {} (last {}, {}): {}, {} new, {} saved",
                                            {v.address, count_phrase(uint64_t{v.days}, "day", "days"),
                                             v.manual ? "manual" : "automatic",
                                             count_phrase(uint64_t{v.found}, "email", "emails"), n, s})));
}

// Failed gives a row and status "error"; Completed gives a row, status "ok" and a cursor move;
// Unfinished gives status "error" but no row, cursor move or new last_check. The manual flag and
// days come from the arguments only for Failed, otherwise from the run's own summary.
Turn turn_of(const MailAccountView& account, int64_t at, bool manual, uint32_t days, const MailRunOutcome& o) {
  Turn t;
  MailCheckView& v = t.view;
  v.at = at;
  v.account_id = account.id;
  v.address = account.address;
  switch (o.kind) {
    case MailRunOutcome::Kind::Failed:
      v.id = new_id();
      v.manual = manual;
      v.days = days;
      if (o.issue) {
        v.err = o.issue->err;
        v.fix = o.issue->fix;
      }
      t.recorded = t.failing = true;
      break;
    case MailRunOutcome::Kind::Completed:
      // The check row takes the run's own id; the other two outcomes get a new one.
      v.id = o.summary.id;
      t.completed = o.summary;
      t.recorded = true;
      break;
    case MailRunOutcome::Kind::Unfinished:
      v.id = new_id();
      t.failing = true;
      break;
  }
  if (o.kind != MailRunOutcome::Kind::Failed) {
    v.manual = o.summary.manual;
    v.days = o.summary.days;
    v.found = o.summary.found;
    v.fresh = o.summary.fresh;
    v.saved = o.summary.saved;
    std::optional<MailIssue> issue = o.kind == MailRunOutcome::Kind::Completed ? o.summary.issue : o.issue;
    // An unfinished run must not leave the account in "error" with no reason to show, so a general
    // pending issue fills the gap.
    if (o.kind == MailRunOutcome::Kind::Unfinished && !issue) issue = mail_issue_pending();
    if (issue) {
      v.err = issue->err;
      v.fix = issue->fix;
    }
  }
  return t;
}

}  // namespace

Answer<std::vector<MailCheckView>> run_mail_check(CoreState& core, bool manual, std::optional<std::string> account,
                                                  std::optional<uint32_t> days, bool wait) {
  MailState& ms = mail_state(core);
  if (core.paused.load()) return std::vector<MailCheckView>{};
  // Held until the function returns, so a second pass either waits here or gives up at once with
  // an empty list, depending on `wait`.
  std::unique_lock check(ms.check_mu, std::defer_lock);
  if (wait) {
    check.lock();
  } else if (!check.try_lock()) {
    return std::vector<MailCheckView>{};
  }
  // Looked at again because waiting for the lock can take as long as another whole pass, and a
  // pause may have begun meanwhile.
  if (core.paused.load()) return std::vector<MailCheckView>{};

  std::vector<MailAccountView> accounts;
  MailSettings settings;
  {
    LibraryLock lk(core);
    auto pending = db_query_list(lk.db(),
                                 "SELECT DISTINCT account_id FROM mail_run WHERE workspace_id=?1 AND folder=?2 AND "
                                 "status='pending'",
                                 {kMailWorkspace, kMailFolder}, [](DbRow& r) { return r.text(0); });
    if (!pending) return std::unexpected(db_error_to_api_error(pending.error()));
    auto listed = list_mail_accounts(lk.db());
    if (!listed) return std::unexpected(db_error_to_api_error(listed.error()));
    settings = load_mail_settings(lk.db());
    const std::set<std::string> first(pending->begin(), pending->end());
    for (auto& a : *listed)
      if (!account || a.id == *account) accounts.push_back(std::move(a));
    // Accounts with a pending run go first so that interrupted work is finished before new work
    // starts. The partition is stable: A, B, C with only C pending becomes C, A, B.
    std::stable_partition(accounts.begin(), accounts.end(),
                          [&](const MailAccountView& a) { return first.contains(a.id); });
  }
  if (accounts.empty()) return std::vector<MailCheckView>{};

  // From here on there is no early return: leaving the loop by `break` still reaches the lines
  // that clear the flag and push the state. Keep it so, or the mailbox would look busy for good.
  ms.checking.store(true);
  push_mail_state(core);
  // An explicit `days` wins, then the setting for the kind of pass; the result is clamped once and
  // stays the same for all accounts of the pass.
  const uint32_t pass_days = clamp_mail_days(days ? *days : manual ? settings.manual_days : settings.auto_days);
  std::vector<MailCheckView> result;

  for (const MailAccountView& acc : accounts) {
    // A pass stops between accounts when the user pauses or the program exits.
    if (core.paused.load() || core.stop.load()) break;
    const int64_t at = std::max<int64_t>(0, now_ms());
    // Read anew for each account, so a changed VIP list or save folder applies from the next
    // account on, even in the middle of a pass.
    MailSettings turn_settings;
    {
      LibraryLock lk(core);
      turn_settings = load_mail_settings(lk.db());
    }
    MailRunOutcome outcome;
    if (auto password = get_mail_app_password(core, acc.id)) {
      auto session = make_account_session(core, acc, *password);
      // The local password is wiped before the import, which may take long, rather than after it.
      password->wipe();
      outcome = run_mail_import(core, acc, *session, turn_settings.vip, manual, pass_days);
      session->logout();
    } else {
      outcome.kind = MailRunOutcome::Kind::Failed;
      outcome.issue = mail_issue_no_credential();
    }
    // A turn cut short by a pause or stop never reaches record_turn, so it does not mark the
    // account as failing. It is also left out of the result, and the accounts after it are not
    // tried.
    if (core.paused.load() || core.stop.load() || (outcome.kind == MailRunOutcome::Kind::Unfinished && outcome.summary.paused)) {
      log_activity(core, "info", "mail", std::nullopt,
                   bilingual_text(fill_template("邮箱检查已暂停：{}；已保存的逐封进度会在继续后优先恢复", {acc.address}),
                                  fill_template("Mail check paused: {}; saved per-message progress resumes first "
                                                "when it continues",
                                                {acc.address})));
      break;
    }
    Turn t = turn_of(acc, at, manual, pass_days, outcome);
    DbResult<void> rec;
    {
      LibraryLock lk(core);
      rec = record_turn(lk.db(), t);
    }
    // A failed write is logged and the pass goes on with the next account; this one is missing
    // from the result and so from the notice's counts.
    if (!rec) {
      const ApiError e = db_error_to_api_error(rec.error());
      log_activity(core, "warn", "mail", e.code,
                   bilingual_text(fill_template("检查邮箱 {} 时出错：{}", {acc.address, e.msg}),
                                  fill_template("Error while checking mailbox {}: {}", {acc.address, api_error_text_en(e)})));
      continue;
    }
    log_turn(core, t.view);
    if (t.recorded && t.view.saved > 0) register_mail_save_folder(core, turn_settings.save_dir);
    result.push_back(std::move(t.view));
  }

  ms.checking.store(false);
  push_mail_state(core);
  mark_state_changed(core);
  notify_mail_check_done(core, manual, result);
  return result;
}

void notify_mail_check_done(CoreState& core, bool manual, const std::vector<MailCheckView>& checks) {
  uint64_t fresh = 0;
  for (const auto& c : checks) fresh += c.fresh;
  uint64_t failed = 0;
  {
    LibraryLock lk(core);
    for (const auto& c : checks) {
      // An error text alone does not count as a failure: the stored status is asked, since a
      // completed run with an issue leaves the account "ok". A status that cannot be read is not
      // counted either.
      if (!c.err) continue;
      auto st = read_mail_account_status(lk.db(), c.account_id);
      if (st && *st && **st == "error") ++failed;
    }
  }
  if (!manual && fresh == 0 && failed == 0) return;
  // Failures outrank new mail: 3 new messages and 1 failing account give "warn". "info" is left
  // for a manual pass that found nothing new.
  const std::string kind = failed > 0 ? "warn" : fresh > 0 ? "ok" : "info";
  const std::string f = std::to_string(fresh), x = std::to_string(failed);
  push_notice(core, kind,
              new_keyed_text("msg.mail.checkDone", fill_template("邮件检查完成：新邮件 {} 封，失败 {} 个账户。", {f, x}),
                             Json::object({{"failed", x}, {"fresh", f}})));
}

SchedulerClock real_scheduler_clock(StopFlag& stop) {
  // One sleeper is shared by both callables, so the count from `rung` and the rest that compares
  // against it refer to the same rings. `stop` is held by reference and must outlive the clock.
  auto sleeper = std::make_shared<StopFlag::Sleeper>(stop, kWakeOnResume);
  return SchedulerClock{[] { return std::chrono::steady_clock::now(); },
                        [&stop, sleeper](std::chrono::steady_clock::time_point until, std::optional<uint64_t> rings) {
                          if (rings)
                            sleeper->sleep_until_rung(*rings, until);
                          else
                            stop.sleep_until(until);
                        },
                        [sleeper] { return sleeper->rung(); }};
}

void run_mail_scheduler(const std::shared_ptr<CoreState>& core, const SchedulerClock& clock) {
  using std::chrono::seconds;
  auto next_due = clock.now() + seconds(60);
  auto last_look = clock.now() - seconds(10);
  while (!core->stop.load()) {
    const auto now = clock.now();
    if (now < next_due) {
      clock.rest_until(next_due, std::nullopt);
      continue;
    }
    // Keeps looks at least 5 s apart even when next_due has already passed, as it has after a pass
    // broken off by a pause.
    if (now - last_look < seconds(5)) {
      clock.rest_until(last_look + seconds(5), std::nullopt);
      continue;
    }
    // A resume rings the sleepers that wait for it.
    const uint64_t rings = clock.rung ? clock.rung() : 0;
    // The ring count was noted before this test, so a resume that comes between the test and the
    // rest has already changed the count and the rest does not sleep through it.
    if (core->paused.load()) {
      clock.rest_until(now + seconds(5), rings);
      continue;
    }
    last_look = now;
    DbResult<int64_t> count = 0;
    MailSettings settings;
    {
      // Its look ends at the stop rather than after a long write (a scan's
      // comparison) that rolls back only then.
      LibraryLock lk(*core, give_up_at_stop);
      // The lock is given up when the stop comes, and without it the library must not be read.
      if (!lk.owns()) break;
      count = count_mail_accounts(lk.db());
      settings = load_mail_settings(lk.db());
    }
    // An interval of 0 means manual checks only. The loop keeps looking every 30 s, so a new
    // account or interval is noticed without a restart.
    if (!count || *count == 0 || settings.interval == 0) {
      next_due = now + seconds(30);
      continue;
    }
    (void)run_mail_check(*core, false, std::nullopt, std::nullopt, true);
    // next_due stays in the past here, so the broken-off pass starts again soon after the resume
    // instead of a whole interval later.
    if (core->paused.load()) continue;
    // Counted from the end of the pass: with an interval of 15, a pass that ends at 10:04 is
    // followed by one at 10:19.
    next_due = clock.now() + std::chrono::minutes(settings.interval);
  }
}

}  // namespace qv
