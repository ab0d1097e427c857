/*
 * Works an IMAP folder into the library in resumable steps, with the database holding the
 * progress. run_mail_import picks or creates a run, then Run::process_batch takes its open items
 * in UID order, and each ends as done, marked bad or left open for the next call. New messages are
 * indexed first, then wait in Run::unstored until flush writes them as a group; bodies fetched
 * early wait in Run::ahead. Code that looks up stored messages or builds a summary must flush
 * first, because waiting messages are not yet in the database. LibraryLock is taken in small
 * scopes, so no network call runs under it.
 */
#include "qv-core/mail/mail_import.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "qv-base/clock.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_issues.h"
#include "qv-core/mail/mail_store.h"
#include "qv-mail/imap_guard.h"
#include "qv-mail/parse.h"
#include "qv-mail/score.h"
#include "qv-mail/summary.h"

namespace qv {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr std::string_view kInterruptedText = "邮件读取中断；等待下次继续";
constexpr std::string_view kUidChangedText = "服务器的 UID 有效性已改变；旧 UID 未被续用";

using Outcome = MailRunOutcome;

// For stops where no run summary can be given; the outcome carries the issue and an empty summary.
Outcome failed(MailIssue issue) { return Outcome{Outcome::Kind::Failed, {}, std::move(issue)}; }

// The local calendar date, or the UTC date if the local conversion fails. The fields of tm count
// years from 1900 and months from 0, so 124 and 0 become January 2024.
mail::Date local_today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  }
  return std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

// A fetch failure that leaves the session unusable for the next message: the
// reply was cut by a guard, or the session is no longer open.
bool session_broken(const mail::ImapError& e) {
  return e.text.find(mail::kSizeGuardText) != std::string::npos ||
         e.text.find(mail::kReadOnlyGuardText) != std::string::npos;
}
// Checked apart from the other Protocol errors, because those are blamed on the message and mark
// it bad, while a closed session says nothing about the message.
bool session_closed(const mail::ImapError& e) {
  return e.kind == mail::ImapErrorKind::Protocol && e.text == mail::kNotOpenedText;
}

// The state of one run_mail_import call. It holds references to that function's arguments and must
// not outlive them. The first five fields are filled by position, so their order matters.
struct Run {
  CoreState& core;
  const MailAccountView& account;
  mail::ImapSession& session;
  const std::vector<std::string>& vip;
  MailRun run;

  Outcome summary_outcome(Outcome::Kind kind, bool paused, std::optional<MailIssue> issue) {
    // Flushing first lets the summary count messages that were still waiting. A failed flush goes
    // through item_failure, which calls back here; flush has emptied the list by then, so the
    // second pass returns at once from it and the recursion ends.
    if (auto f = flush(); !f) return item_failure(save_progress_issue(db_error_to_api_error(f.error())));
    LibraryLock lk(core);
    auto s = build_run_summary(lk.db(), run.id, paused);
    if (!s) return failed(mail_issue_from_text(db_error_to_api_error(s.error()), LocalizedText{}));
    return Outcome{kind, std::move(*s), std::move(issue)};
  }

  // The item keeps its state; the next call takes it up again.
  Outcome item_failure(MailIssue issue) {
    {
      // The inner block releases the lock before summary_outcome, which takes it again itself. A
      // failure of this update is ignored, since the issue that stopped the call is returned
      // anyway.
      LibraryLock lk(core);
      (void)db_execute(lk.db(), "UPDATE mail_run SET last_error=?1,updated_at=?2 WHERE id=?3",
                       {kInterruptedText, now_ms(), run.id});
    }
    return summary_outcome(Outcome::Kind::Unfinished, false, std::move(issue));
  }

  // Key and security mark of the messages stored at this UID's place (at most two read).
  DbResult<std::vector<std::pair<std::string, bool>>> stored_at(uint32_t uid) {
    LibraryLock lk(core);
    // Two rows are enough to tell a single match from several. process_batch takes the stored path
    // only for exactly one row, while fetch_ahead skips a message on any row.
    return db_query_list(lk.db(),
                         "SELECT msg_key,sensitive FROM mail_message WHERE workspace_id=?1 AND account_id=?2 "
                         "AND folder=?3 AND uid_validity=?4 AND uid=?5 LIMIT 2",
                         {kMailWorkspace, account.id, kMailFolder, static_cast<int64_t>(run.uid_validity),
                          static_cast<int64_t>(uid)},
                         [](DbRow& r) { return std::pair<std::string, bool>(r.text(0), r.flag(1)); });
  }

  // New messages checked and not yet stored; stored together by flush.
  std::vector<CheckedMessage> unstored;

  // Stores the waiting messages in one transaction. On failure none of them is
  // stored; their items stay open for the next check.
  DbResult<void> flush() {
    if (unstored.empty()) return {};
    // The list is emptied before the store is tried, so a failed group is not tried again within
    // this call. The messages are dropped from memory and read again through their open items.
    std::vector<CheckedMessage> batch = std::move(unstored);
    unstored.clear();
    LibraryLock lk(core);
    auto st = store_checked_messages(lk.db(), batch);
    if (!st) return std::unexpected(st.error());
    return {};
  }

  // Whether a waiting message has either key: one stored under it must be
  // seen by the next message's look-up.
  bool waiting_with_key(std::string_view a, std::string_view b) const {
    for (const CheckedMessage& m : unstored) {
      // The key a message is stored under is derived from its parsed key and its security mark, so
      // the two can differ. Both forms are compared on both sides to catch a copy that was marked
      // differently.
      const std::string stored = stored_message_key(m.parsed.key, m.score.security);
      if (stored == a || stored == b || m.parsed.key == a || m.parsed.key == b) return true;
    }
    return false;
  }

  // Whole messages fetched ahead of their turn, by UID: bodies, and failures
  // that end the call. Other failures are not kept: the message is fetched
  // again alone, as if never fetched ahead.
  std::map<uint32_t, mail::ImapResult<std::string>> ahead;

  void fetch_ahead(const std::vector<MailRunItem>& batch, size_t from);
  mail::ImapResult<std::string> fetch_whole(const std::vector<MailRunItem>& batch, size_t at);
  std::optional<Outcome> process_batch();
};

// Fetches the next messages that need their body in one exchange: those not
// stored at their place yet, each small enough and all within one exchange's
// size. Past the call's download budget messages are still fetched whole (and
// stored with their header only), so the budget does not split the exchange.
void Run::fetch_ahead(const std::vector<MailRunItem>& batch, size_t from) {
  // Collects up to 25 UIDs within the byte limit, judged by the listed sizes. Eight messages of
  // 1,048,576 bytes add up to exactly 8,388,608 and still fit; a ninth ends the collection.
  std::vector<uint32_t> uids;
  uint64_t bytes = 0;
  for (size_t j = from; j < batch.size() && uids.size() < kFetchTogether; ++j) {
    const MailRunItem& it = batch[j];
    if (it.size > kFetchTogetherMessageBytes) {
      // An oversized first message is fetched alone by the caller, so nothing is gathered for it.
      // An oversized later one is only passed over and gets its own fetch when its turn comes.
      if (j == from) return;
      continue;
    }
    if (bytes + it.size > kFetchTogetherBytes) break;
    // The first message was already checked by process_batch, which found that it needs its body.
    // For later ones a failed look-up also means skipping, since their own turn repeats the
    // look-up and reports the failure.
    if (j > from) {
      auto rows = stored_at(it.uid);
      if (!rows || !rows->empty()) continue;
    }
    uids.push_back(it.uid);
    bytes += it.size;
  }
  if (uids.size() < 2) return;
  auto got = session.fetch_full_many(uids);
  if (got.size() != uids.size()) return;  // the session fetches one at a time
  for (size_t k = 0; k < uids.size(); ++k) {
    // A kept failure is delivered only when its message's turn comes, so the messages before it
    // are still worked through. A UID gathered a second time replaces its earlier result.
    const bool keep = got[k] || got[k].error().kind != mail::ImapErrorKind::Protocol || session_closed(got[k].error()) ||
                      session_broken(got[k].error());
    if (keep) ahead.insert_or_assign(uids[k], std::move(got[k]));
  }
}

// Moves the result out of the map, so each body is held only until its turn. Falls back to a
// single fetch when nothing was fetched ahead for this UID.
mail::ImapResult<std::string> Run::fetch_whole(const std::vector<MailRunItem>& batch, size_t at) {
  const uint32_t uid = batch[at].uid;
  if (!ahead.contains(uid)) fetch_ahead(batch, at);
  if (auto it = ahead.find(uid); it != ahead.end()) {
    auto r = std::move(it->second);
    ahead.erase(it);
    return r;
  }
  return session.fetch_full(uid);
}

// Returns nothing when the whole batch was passed through, which does not mean the run is
// finished; an outcome means the call must end with it.
std::optional<Outcome> Run::process_batch() {
  std::vector<MailRunItem> batch;
  {
    LibraryLock lk(core);
    // Items in 'processing' are read too: they were begun by a call that stopped before closing
    // them.
    auto rows = db_query_list(lk.db(),
                              "SELECT uid,size,flagged,received_ms FROM mail_run_item WHERE run_id=?1 AND state IN "
                              "('pending','processing') ORDER BY uid LIMIT ?2",
                              {run.id, kImportBatch}, [](DbRow& r) {
                                MailRunItem it;
                                it.uid = r.u32_low(0);
                                it.size = r.u32_low(1);
                                it.flagged = r.flag(2);
                                it.received_ms = r.i64(3);
                                return it;
                              });
    if (!rows) return failed(mail_issue_from_text(db_error_to_api_error(rows.error()), fix_db_read_progress()));
    batch = std::move(*rows);
  }
  // Taken once, so the whole batch is summarised and scored against the same day even if it runs
  // past midnight.
  const mail::Date today = local_today();
  uint64_t total = 0;
  auto save_issue = [](const DbError& e) { return save_progress_issue(db_error_to_api_error(e)); };

  for (size_t at = 0; at < batch.size(); ++at) {
    const MailRunItem& item = batch[at];
    // Pausing and stopping take effect between messages, never inside one. Neither is a problem,
    // so the outcome carries no issue.
    if (core.paused.load() || core.stop.load()) return summary_outcome(Outcome::Kind::Unfinished, core.paused.load(), {});
    const int64_t t = now_ms();

    // A message already stored at this place needs no fetch unless the index wants it again.
    std::optional<std::pair<std::string, bool>> stored;
    {
      auto rows = stored_at(item.uid);
      if (!rows) return item_failure(mail_issue_from_text(db_error_to_api_error(rows.error()), fix_db_confirm_index()));
      if (rows->size() == 1) stored = (*rows)[0];
    }
    if (stored) {
      bool needs_work = false;
      // A message stored as sensitive is closed without asking the index. For others the index
      // decides whether the message must be fetched again.
      if (!stored->second) {
        auto due = find_indexed_mail(core, account, stored->first);
        if (!due) return item_failure(mail_issue_from_text(due.error(), fix_db_confirm_index()));
        needs_work = *due;
      }
      if (!needs_work) {
        LibraryLock lk(core);
        if (auto d = mark_run_item_done(lk.db(), run.id, item.uid, t); !d) return item_failure(save_issue(d.error()));
        continue;
      }
    }

    const bool whole = item.size <= kMaxWholeMessageBytes;

    {
      LibraryLock lk(core);
      auto marked = db_execute(lk.db(),
                               "UPDATE mail_run_item SET state='processing',updated_at=?1 WHERE run_id=?2 AND uid=?3 "
                               "AND state IN ('pending','processing')",
                               {t, run.id, static_cast<int64_t>(item.uid)});
      if (!marked) return item_failure(save_issue(marked.error()));
      // No row changed means the item is no longer open, so it is left alone.
      if (*marked == 0) continue;
    }

    // The choice rests on the listed size; the size actually received is checked again after
    // parsing.
    auto raw = whole ? fetch_whole(batch, at) : session.fetch_header(item.uid);
    if (!raw) {
      const mail::ImapError& e = raw.error();
      // Only a failure of the message itself makes it unreadable; a lost
      // connection leaves it open for the next check.
      if (e.kind != mail::ImapErrorKind::Protocol || session_closed(e)) {
        return item_failure(mail_issue_for_imap_error(account.kind, e));
      }
      {
        LibraryLock lk(core);
        // An ordinary protocol failure costs only this message. When a guard cut the reply, the
        // item is marked bad first and then the call ends, because the session cannot serve the
        // next message.
        if (auto b = mark_run_item_bad(lk.db(), run.id, item.uid, t); !b) return item_failure(save_issue(b.error()));
      }
      if (session_broken(e)) return item_failure(mail_issue_for_imap_error(account.kind, e));
      continue;
    }

    auto parsed = mail::parse_mail(*raw, account.address, item.received_ms);
    if (!parsed) {
      LibraryLock lk(core);
      if (auto b = mark_run_item_bad(lk.db(), run.id, item.uid, t); !b) return item_failure(save_issue(b.error()));
      continue;
    }
    // Past the call's budget a message keeps its header only: the check still
    // completes, and the stored summary says the body was not downloaded.
    if (!whole || raw->size() > kMaxWholeMessageBytes) {
      parsed->header_only = true;
    } else {
      // The sum is capped so that it cannot wrap around. With 100,000,000 bytes counted, a body of
      // 6,000,000 gives 106,000,000, above the budget of 104,857,600, so this message and the
      // later ones keep only their header. Messages over the whole-message limit are not counted.
      total = std::min<uint64_t>(UINT64_MAX - raw->size(), total) + raw->size();
      if (total > kCallDownloadBudget) parsed->header_only = true;
    }
    // Gives up the raw body before the slower steps below. The parsed message is used after this
    // point, so it must not refer into the raw text.
    raw->clear();
    raw->shrink_to_fit();

    // The order is fixed: the score needs the summary, and the storage key needs the security mark
    // from the score.
    const mail::MailSummary summary = mail::summarize_mail(*parsed, today);
    const mail::MailScore score = mail::score_mail(*parsed, summary, vip, today, item.flagged);
    const std::string key = stored_message_key(parsed->key, score.security);

    // The look-up below sees only the database. If UIDs 10 and 12 are copies of one message in the
    // same batch, UID 10 may still be waiting, so it is stored before UID 12 is looked up.
    if (waiting_with_key(key, parsed->key)) {
      if (auto f = flush(); !f) return item_failure(save_issue(f.error()));
    }
    bool known = false;
    {
      LibraryLock lk(core);
      auto r = relocate_stored_message(lk.db(), account.id, run.uid_validity, item.uid, key, parsed->key, t);
      if (!r) return item_failure(save_issue(r.error()));
      known = *r;
    }
    if (known) {
      auto due = find_indexed_mail(core, account, key);
      if (!due) return item_failure(write_index_issue(due.error()));
      // Indexing comes before the item is marked done, so a failure leaves it open and the next
      // call tries again.
      if (*due) {
        if (auto ix = index_mail_message(core, account, key, run.uid_validity, item.uid, *parsed, score.security, total);
            !ix) {
          return item_failure(write_index_issue(ix.error()));
        }
      }
      LibraryLock lk(core);
      if (auto d = mark_run_item_done(lk.db(), run.id, item.uid, t); !d) return item_failure(save_issue(d.error()));
      continue;
    }
    // Indexed before it is stored. If the later flush fails, the item stays open and the message
    // can be indexed a second time by the next call.
    if (auto ix = index_mail_message(core, account, key, run.uid_validity, item.uid, *parsed, score.security, total);
        !ix) {
      return item_failure(write_index_issue(ix.error()));
    }
    // Composed before the parsed message is moved into the waiting list. The item is not marked
    // here; its run and UID travel with the target to the store step.
    std::string text = mail::compose_summary_text(*parsed, summary);
    StoreTarget target{account.id, account.kind, run.id, run.uid_validity, item.uid};
    unstored.push_back(CheckedMessage{std::move(target), std::move(*parsed), score, std::move(text), std::nullopt, t});
    if (unstored.size() >= kStoreTogether) {
      if (auto f = flush(); !f) return item_failure(save_issue(f.error()));
    }
  }
  // Stores the last group, which may hold fewer than 25 messages, before the caller counts what is
  // left.
  if (auto f = flush(); !f) return item_failure(save_issue(f.error()));
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<MailRunItem>, MailIssue> list_mailbox_since(mail::ImapSession& session, int64_t since_ms,
                                                                      std::string_view kind) {
  auto listed = session.list_since(since_ms);
  if (!listed) return std::unexpected(mail_issue_for_imap_error(kind, listed.error()));
  // Sorting puts equal UIDs side by side, so comparing with the last kept item finds every repeat.
  // Being stable, it keeps the listing order among equals: 7, 3, 7 becomes 3, 7 with the first 7
  // kept.
  std::stable_sort(listed->begin(), listed->end(),
                   [](const mail::ImapListItem& a, const mail::ImapListItem& b) { return a.uid < b.uid; });
  std::vector<MailRunItem> items;
  for (const auto& l : *listed) {
    if (!items.empty() && items.back().uid == l.uid) continue;
    items.push_back(MailRunItem{l.received_ms, l.uid, l.size, l.flagged});
  }
  return items;
}

MailRunOutcome run_mail_import(CoreState& core, const MailAccountView& account, mail::ImapSession& session,
                               const std::vector<std::string>& vip, bool manual, uint32_t days) {
  const int64_t now = std::max<int64_t>(0, now_ms());
  auto opened = session.open();
  if (!opened) return failed(mail_issue_for_imap_error(account.kind, opened.error()));
  // A folder that was not opened read-only is refused before anything is listed or fetched.
  if (!opened->read_only) {
    return failed(mail_issue_for_imap_error(account.kind, mail::ImapError{mail::ImapErrorKind::NotReadOnly, {}}));
  }
  const uint32_t validity = opened->uid_validity;

  std::optional<MailRun> pending;
  {
    LibraryLock lk(core);
    auto p = find_pending_mail_run(lk.db(), account.id, kMailFolder);
    if (!p) return failed(mail_issue_from_text(db_error_to_api_error(p.error()), fix_db_check_progress()));
    pending = std::move(*p);
  }

  Run r{core, account, session, vip, {}};
  // UIDs identify messages only under the same UID validity, so a pending run is resumed only when
  // it matches. The resumed run keeps its own range, and the days and manual arguments are not
  // used.
  if (pending && pending->uid_validity == validity) {
    r.run = std::move(*pending);
  } else {
    // Seven days reach back 604,800,000 ms from now.
    int64_t since = now - static_cast<int64_t>(days) * kDayMs;
    bool uid_reset = false;
    if (pending) {
      LibraryLock lk(core);
      auto closed = db_execute(lk.db(),
                               "UPDATE mail_run SET status='invalidated',last_error=?1,updated_at=?2 WHERE id=?3 AND "
                               "status='pending'",
                               {kUidChangedText, now, pending->id});
      if (!closed) return failed(mail_issue_from_db_error(closed.error(), fix_db_uid_change()));
      // The replacement run takes over the start, origin and day count of the invalidated one, so
      // the range first asked for is listed again under the new UIDs.
      since = pending->since_ms;
      manual = pending->manual;
      days = pending->days;
      uid_reset = true;
    } else {
      LibraryLock lk(core);
      auto cursor = read_mail_cursor_uid_validity(lk.db(), account.id, kMailFolder);
      if (!cursor) return failed(mail_issue_from_text(db_error_to_api_error(cursor.error()), fix_db_read_progress()));
      // With no pending run, the stored cursor tells whether the validity changed since it was
      // written. An account without a cursor does not count as reset.
      uid_reset = cursor->has_value() && static_cast<uint32_t>(**cursor) != validity;
    }
    auto listed = list_mailbox_since(session, since, account.kind);
    if (!listed) return failed(std::move(listed.error()));
    // Locked only after the listing, which is a network step.
    LibraryLock lk(core);
    auto created = create_mail_run(lk.db(), account.id, validity, since, manual, days, uid_reset, *listed, now);
    if (!created) return failed(fix_scope_issue(db_error_to_api_error(created.error())));
    r.run = std::move(*created);
  }

  if (auto early = r.process_batch()) return std::move(*early);

  int64_t left = 0;
  {
    LibraryLock lk(core);
    // Decides between finished and unfinished. A run of 1,200 items that all get closed takes
    // three calls: 700 are left after the first, 200 after the second, and the third completes it.
    auto n = count_run_items_left(lk.db(), r.run.id);
    if (!n) return failed(mail_issue_from_db_error(n.error(), LocalizedText{}));
    left = *n;
    if (left <= 0) {
      auto done = complete_mail_run(lk.db(), r.run.id, std::max<int64_t>(0, now_ms()));
      if (!done) return failed(mail_issue_from_text(done.error(), LocalizedText{}));
      return Outcome{Outcome::Kind::Completed, std::move(*done), std::nullopt};
    }
  }
  // The lock of the block above is released by now, as summary_outcome takes it itself.
  return r.summary_outcome(Outcome::Kind::Unfinished, false, mail_issue_pending_left(left));
}

}  // namespace qv
