// The check pass, its records and notice, the mail state and the scheduler,
// against a scripted mailbox and a real library.
#include "qv-core/core/settings.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_store.h"
#include "qv-core/mail/mail_view.h"
#include "qv-core/tests/mail/mail_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Runs mail check passes, builds the mail state and drives the scheduler loop against a scripted
// mailbox, then compares what they leave in the database, the log, the pushed states and the
// notices. A test seeds accounts, fills the mailbox with add(), runs a pass with check() and reads
// the rows back with SQL. The pushes and notices are shared vectors read under mu, and the mailbox
// script has its own lock, box->mu. Tests that need a clean slate within a loop call fresh()
// before seeding, since row counts and notice indexes start from zero there. The scheduler tests
// use a clock that moves when the loop rests, so half an hour of passes runs without waiting.
class MailCheckTest : public MailTest {
 protected:
  // The uid also shapes the text of the message, so different uids give different mails, while a
  // second add() of the same uid replaces the first. The time is one minute before now, inside
  // even a one-day window. An empty subject becomes "消息 1" for uid 1.
  void add(uint32_t uid, std::string subject = "") {
    std::lock_guard g(box->mu);
    box->messages[uid] = ScriptedMessage{
        mail_text("m" + std::to_string(uid) + "@x.org", subject.empty() ? "消息 " + std::to_string(uid) : subject),
        std::nullopt, now_ms() - 60'000, false};
  }
  // A failed pass is reported by the EXPECT and then returned as an empty list, so the caller's
  // size check fails as well instead of reading a missing element. A paused pass is also empty but
  // raises no error, which keeps the two apart.
  std::vector<MailCheckView> check(bool manual = true, std::optional<std::string> account = std::nullopt,
                                   std::optional<uint32_t> days = std::nullopt) {
    auto r = run_mail_check(*core, manual, std::move(account), days, true);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? *r : std::vector<MailCheckView>{};
  }
  // An ASSERT in a void helper leaves just the helper, not the test that called it. Call this
  // after fresh(), which empties the setting table.
  void put_settings(uint32_t interval, uint32_t auto_days = 5, uint32_t manual_days = 10) {
    MailSettings s{"/data/mail", interval, auto_days, manual_days, {}};
    ASSERT_TRUE(setting_put_mail(db(), kSettingMail, s));
  }
  std::string notice(size_t i) {
    std::lock_guard g(mu);
    return i < notices.size() ? notice_payload_to_json(notices[i]) : "<none>";
  }
  // Needs at least one log entry, because back() on an empty list is undefined.
  std::string last_log() { return core->log.entries().back().msg; }
  // Empties the mail tables and starts a new mailbox, for the next case of a table.
  void fresh() {
    // Settings go too, so a case must seed its accounts and settings after this call. A table that
    // a new looping test fills has to be added here, or its rows carry over into the next case.
    for (const char* t : {"mail_account", "mail_message", "mail_check", "mail_run", "mail_run_item", "mail_cursor",
                          "setting"}) {
      ASSERT_TRUE(db_execute(db(), std::string("DELETE FROM ") + t));
    }
    // The store and the mailbox are replaced, not cleared, so hooks such as on_fetch and
    // drop_at_fetch vanish with the old mailbox and its session count starts again at zero.
    creds = std::make_shared<MemoryCredentialStore>();
    box = std::make_shared<ScriptedMailbox>();
    // The pause test and the fake clock raise these flags, which would otherwise carry over and
    // end the next case early.
    core->paused = false;
    core->stop = false;
    std::lock_guard g(mu);
    pushes.clear();
    notices.clear();
  }
};

// Follows one successful pass through each place it leaves a trace. With uids 1 and 2 in an empty
// library, both are found and both are new.
TEST_F(MailCheckTest, ACompletedCheckIsRecordedWithCursorStatusLogAndNotice) {
  const std::string id = seed_account("me@example.com");
  add(1), add(2);
  auto checks = check();
  ASSERT_EQ(checks.size(), 1u);
  const MailCheckView& v = checks[0];
  // The view, the run and the check record share one id, which is what lets a record be traced
  // back to its run.
  EXPECT_EQ(v.id, one_text("SELECT id FROM mail_run"));
  EXPECT_EQ(v.days, 10u);
  EXPECT_EQ(v.found, 2u);
  EXPECT_EQ(v.fresh, 2u);
  EXPECT_FALSE(v.err);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE id=?1 AND manual=1 AND fresh=2 AND err IS NULL", {v.id}), 1);
  // The cursor pairs the UID validity with the highest UID handled, here 2, so "7/2" is expected.
  EXPECT_EQ(one_text("SELECT uid_validity||'/'||last_uid FROM mail_cursor WHERE account_id=?1", {id}), "7/2");
  // The comparison in SQL yields 1 when the account's last_check equals the record's own time, so
  // the "1" proves that both carry the same timestamp.
  EXPECT_EQ(one_text("SELECT status||'/'||(last_check=?2) FROM mail_account WHERE id=?1", {id, v.at}), "ok/1");
  EXPECT_EQ(last_log(), "检查邮箱 me@example.com（最近 10 天，手动）：2 封，新 2 封，保存 0 封");
  EXPECT_EQ(notice(0),
            R"({"kind":"ok","text":"邮件检查完成：新邮件 2 封，失败 0 个账户。","key":"msg.mail.checkDone","args":{"failed":"0","fresh":"2"}})");
  std::lock_guard g(mu);
  // The number of pushes in between is left open. What matters is that the first announces a
  // running check and the last one ends it, with the results included.
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_TRUE(pushes.front().checking);
  EXPECT_FALSE(pushes.back().checking);
  ASSERT_EQ(pushes.back().items.size(), 2u);
  EXPECT_TRUE(pushes.back().items[0].is_new);
  EXPECT_EQ(pushes.back().checks.size(), 1u);
}

// An account without a stored password fails before any session is opened. Unlike a lost
// connection, this failure gets a mail_check row and sets last_check. The pass is automatic and
// still raises a notice, because an account failed.
TEST_F(MailCheckTest, AMissingPasswordIsARecordedFailure) {
  const std::string id = seed_account("me@example.com", "imap", "");
  auto checks = check(false);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].err->key, "msg.mail.why.noCredential");
  EXPECT_EQ(checks[0].found, 0u);
  EXPECT_EQ(box->sessions, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE err_key='msg.mail.why.noCredential'"), 1);
  EXPECT_EQ(one_text("SELECT status||'/'||err_key||'/'||(last_check IS NOT NULL) FROM mail_account"),
            "error/msg.mail.why.noCredential/1");
  EXPECT_EQ(notice(0),
            R"({"kind":"warn","text":"邮件检查完成：新邮件 0 封，失败 1 个账户。","key":"msg.mail.checkDone","args":{"failed":"1","fresh":"0"}})");
}

// Dropping the connection at 2 lets one of three mails through, so the first notice says 1 new and
// 1 failed. The second pass takes up the same run and fetches the other two, and the run's count
// reaches 1 + 2 = 3.
TEST_F(MailCheckTest, AnUnfinishedCheckIsNotRecordedAndTheNoticeCountsTheChecksNewMessages) {
  const std::string id = seed_account("me@example.com");
  add(1), add(2), add(3);
  box->drop_at_fetch = 2;
  auto first = check();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].err->key, "msg.mail.why.connect");
  // With neither a record nor a cursor written, the next pass still sees the work as open. A
  // cursor saved here could skip mails that were never fetched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_cursor"), 0);
  // The account shows the error, but last_check stays null, since no check was completed.
  EXPECT_EQ(one_text("SELECT status||'/'||err||'/'||(last_check IS NULL) FROM mail_account"), "error/连不上邮箱服务器。/1");
  EXPECT_EQ(core->log.entries().back().code, "E_MAIL_CHECK");
  EXPECT_NE(notice(0).find("新邮件 1 封，失败 1 个账户"), std::string::npos) << notice(0);

  box->drop_at_fetch.reset();
  auto second = check();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fresh, 3u) << "the record keeps the run's own count";
  // The notice adds up the checks' own counts: the run's new messages, over both passes.
  EXPECT_NE(notice(1).find("新邮件 3 封，失败 0 个账户"), std::string::npos) << notice(1);
  EXPECT_EQ(one_text("SELECT status||'/'||(err IS NULL) FROM mail_account"), "ok/1");
}

// The manual notice is expected at index 0, which also proves that the automatic pass before it
// added none. With nothing new and nothing failed the kind is "info"; the other tests show "ok"
// for new mail and "warn" for a failed account.
TEST_F(MailCheckTest, AQuietAutomaticPassRaisesNoNoticeAndAManualOneAlwaysDoes) {
  seed_account("me@example.com");
  check(false);
  EXPECT_EQ(notice(0), "<none>");
  check(true);
  EXPECT_EQ(notice(0),
            R"({"kind":"info","text":"邮件检查完成：新邮件 0 封，失败 0 个账户。","key":"msg.mail.checkDone","args":{"failed":"0","fresh":"0"}})");
}

// Account a is seeded ahead of b, so a normal pass would be expected to start with a. The pass
// over b alone is cut at its first fetch and leaves an unfinished run, which moves b to the front
// of the next full pass.
TEST_F(MailCheckTest, AccountsWithAnUnfinishedRunGoFirst) {
  const std::string a = seed_account("a@example.com", "imap", "pw", 1);
  const std::string b = seed_account("b@example.com", "imap", "pw", 2);
  add(1), add(2);
  box->drop_at_fetch = 1;
  check(true, b);
  box->drop_at_fetch.reset();
  auto checks = check();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].account_id, b);
  EXPECT_EQ(checks[1].account_id, a);
}

// Both flags must end a pass in the same way: no records, no status change, the same log line and
// a closing push. The flag goes up during the first account's fetch, so the pass is already inside
// an account when it has to stop.
TEST_F(MailCheckTest, APauseOrAnExitEndsThePassBetweenAccountsRecordingNothingMore) {
  for (bool exiting : {false, true}) {
    SCOPED_TRACE(exiting ? "exit" : "pause");
    fresh();
    seed_account("a@example.com", "imap", "pw", 1);
    seed_account("b@example.com", "imap", "pw", 2);
    add(1), add(2);
    // The hook captures exiting by value and runs inside the pass. fresh() discards it together
    // with the mailbox before the second case.
    box->on_fetch = [this, exiting](uint32_t) {
      if (exiting) {
        core->stop = true;
      } else {
        core->paused = true;
      }
    };
    auto checks = check();
    EXPECT_TRUE(checks.empty());
    EXPECT_EQ(box->sessions, 1) << "the second account is not checked";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check"), 0);
    // Even the account whose fetch had begun keeps its "never" status, because an interrupted
    // check counts neither as a success nor as a failure.
    EXPECT_EQ(one_text("SELECT group_concat(status) FROM mail_account"), "never,never");
    EXPECT_EQ(last_log(), "邮箱检查已暂停：a@example.com；已保存的逐封进度会在继续后优先恢复");
    // The flag must fall on this early way out too, since mail.retry_account answers E_MAIL_BUSY
    // while it is set.
    EXPECT_FALSE(mail_state(*core).checking);
    std::lock_guard g(mu);
    EXPECT_FALSE(pushes.back().checking);
  }
}

TEST_F(MailCheckTest, APassThatWouldWaitIsSkippedByCommandsButNotByTheScheduler) {
  seed_account("a@example.com");
  {
    // The lock is released after the command returns, so a command that waited for it would hang
    // here. It must give up at once and answer with an empty list.
    std::lock_guard busy(mail_state(*core).check_mu);
    EXPECT_EQ(text("mail.check_now"), "[]");
  }
  EXPECT_EQ(box->sessions, 0);
  // A paused core yields an empty list and no error, and the same account is checked as soon as
  // the pause is lifted.
  core->paused = true;
  EXPECT_TRUE(check().empty());
  core->paused = false;
  EXPECT_EQ(check().size(), 1u);
}

// The setting is picked by manual or automatic, an explicit value goes before it, and the result
// is then held within 1 to 60. Automatic 0 becomes 1, manual 90 becomes 60, and a given 7 wins
// over the setting of 10. A given 0 becomes 1 and does not fall back to the automatic setting of
// 5.
TEST_F(MailCheckTest, DaysComeFromTheSettingsWithinOneToSixty) {
  seed_account("a@example.com");
  struct Case {
    uint32_t auto_days, manual_days;
    bool manual;
    // Without a value, the days come from the setting that matches `manual`.
    std::optional<uint32_t> given;
    uint32_t days;
  } cases[] = {{0, 10, false, std::nullopt, 1}, {5, 90, true, std::nullopt, 60}, {5, 10, true, 7, 7},
               {5, 10, false, 0, 1}};
  for (const auto& c : cases) {
    put_settings(30, c.auto_days, c.manual_days);
    auto checks = check(c.manual, std::nullopt, c.given);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].days, c.days);
  }
}

// The old rows carry the times 1000 to 1199, far before the new check. The pass makes 201 rows, so
// old0 at 1000 is dropped and old1 stays. The old rows belong to account 'x', not the seeded one,
// so the limit counts across accounts.
TEST_F(MailCheckTest, OnlyTheNewest200CheckRecordsAreKept) {
  seed_account("a@example.com");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_check(id,workspace_id,account_id,address,at,manual,days) "
                           "VALUES(?1,'ws_personal','x','x@y.z',?2,1,5)",
                           {"old" + std::to_string(i), int64_t{1000} + i}));
  }
  check();
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check"), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE id='old0'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE id='old1'"), 1);
}

// Building the state also repairs the stored rows, and four rows become three. The plain dup row
// goes because its masked twin exists, the solo row moves to its masked key, and the upper-case
// key stays as it is.
TEST_F(MailCheckTest, TheMailStateRepairsUnmaskedSecurityRowsWithoutFailing) {
  const std::string id = seed_account("a@example.com");
  const std::string masked = stored_message_key("mid:dup@x", true);
  std::string upper = stored_message_key("mid:up@x", true);
  // The first ten characters are left alone, so the key keeps its prefix and differs from the
  // usual form just in the case of what follows.
  for (size_t i = 10; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // (key, subject): a row under its plain key whose masked twin exists, the
  // twin itself, a row keyed in upper-case hex, and a plain row alone.
  const std::pair<std::string, std::string> rows[] = {
      {"mid:dup@x", "秘密"}, {masked, std::string(kMaskedSubject)}, {upper, "秘密"}, {"mid:solo@x", "秘密"}};
  for (const auto& [key, subject] : rows) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,"
                           "from_addr,from_name,subject,level,score,reasons,summary,sensitive,first_seen_at,check_id) "
                           "VALUES('ws_personal',?1,?2,'INBOX',1,1,1,'a@x','A',?3,'low',0,?4,?5,1,1,'c')",
                           {id, key, subject, kMaskedReasonsJson, kMaskedSummary}));
  }
  auto state = build_mail_state(*core);
  ASSERT_TRUE(state) << state.error().msg;
  auto keys = db_query_list(db(), "SELECT msg_key FROM mail_message ORDER BY msg_key", {},
                            [](DbRow& r) { return r.text(0); });
  std::vector<std::string> want = {masked, upper, stored_message_key("mid:solo@x", true)};
  // A string sort compares bytes, matching the ORDER BY msg_key of the query, so upper-case digits
  // come before lower-case letters in both lists.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*keys, want);
  // Three masked subjects for three rows: the upper-case row was stored with its real subject, so
  // it is masked in place even though its key does not change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message WHERE subject=?1", {kMaskedSubject}), 3);
  ASSERT_EQ(state->items.size(), 3u);
  EXPECT_EQ(state->items[0].summary, kMaskedSummary);
}

// Covers a live account beside a removed one, readable beside broken JSON, and a locator with a
// message beside one without.
TEST_F(MailCheckTest, TheMailStateShowsLiveAccountsMessagesAndDropsStrayLocators) {
  const std::string live = seed_account("live@gmail.com", "gmail", "pw", 1);
  const std::string gone = seed_account("gone@example.com", "imap", "pw", 2);
  auto insert = [this](const std::string& account, const std::string& key, int64_t at, const std::string& reasons,
                       const std::string& attachments) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,"
                           "from_addr,from_name,subject,level,score,reasons,summary,attachments,first_seen_at,check_id) "
                           "VALUES('ws_personal',?1,?2,'INBOX',1,1,?3,'a@x','A','s','low',0,?4,'s',?5,1,'c')",
                           {account, key, at, reasons, attachments}));
  };
  insert(live, "mid:ok@x", 2, R"(["VIP 发件人"])", R"([{"name":"a.pdf","kb":3}])");
  // Text that does not parse must give empty lists for this one mail and not fail the whole state.
  insert(live, "mid:broken@x", 1, "not json", "[{");
  insert(gone, "mid:gone@x", 3, "[]", "[]");
  // The first key has a stored message and the second has none. Building the state deletes the
  // second, so one locator row is left at the end.
  for (const char* key : {"mid:ok@x", "mid:deleted@x"}) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) "
                           "VALUES('ws_personal',?1,?2,'<x@y>')",
                           {live, key}));
  }
  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO mail_check(id,workspace_id,account_id,address,at,manual,days) "
                         "VALUES('k1','ws_personal',?1,'gone@example.com',5,1,5)",
                         {gone}));
  // The account is marked as removed after its mail and check were stored. Its message then leaves
  // the list, while its check record stays.
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET deleted_at=9 WHERE id=?1", {gone}));
  auto state = build_mail_state(*core);
  ASSERT_TRUE(state) << state.error().msg;
  ASSERT_EQ(state->accounts.size(), 1u);
  ASSERT_EQ(state->items.size(), 2u);
  EXPECT_EQ(state->items[0].id, "mid:ok@x");
  EXPECT_EQ(state->items[0].reasons, std::vector<std::string>{"VIP 发件人"});
  EXPECT_EQ(state->items[0].attachments, (std::vector<MailAtt>{{"a.pdf", 3}}));
  // The original counts as available for the mail that has a locator row, and not for the one
  // without.
  EXPECT_TRUE(state->items[0].original_available);
  EXPECT_TRUE(state->items[1].reasons.empty());
  EXPECT_TRUE(state->items[1].attachments.empty());
  EXPECT_FALSE(state->items[1].original_available);
  ASSERT_EQ(state->checks.size(), 1u) << "checks of removed accounts stay listed";
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_gmail_locator"), 1);
}

// Equal times would leave the order to the database, so a list could shuffle between two pushes.
// Setting created_at to 1 on both accounts takes away that tie-break as well.
TEST_F(MailCheckTest, TheMailStateListsMailsOfOneMomentInAFixedOrder) {
  // Two accounts added in the same millisecond, the later id stored first.
  const std::string b = seed_account("b@example.com", "imap", "pw", 2);
  const std::string a = seed_account("a@example.com", "imap", "pw", 1);
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET created_at=1"));
  // (account, key, at), stored out of the order the list shows them in.
  const std::tuple<std::string, std::string, int64_t> rows[] = {
      {b, "mid:z@x", 5}, {a, "mid:z@x", 5}, {a, "mid:m@x", 5}, {b, "mid:a@x", 5}, {a, "mid:old@x", 1}, {a, "mid:a@x", 9}};
  for (const auto& [account, key, at] : rows) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,"
                           "from_addr,from_name,subject,level,score,reasons,summary,first_seen_at,check_id) "
                           "VALUES('ws_personal',?1,?2,'INBOX',1,1,?3,'a@x','A','s','low',0,'[]','s',1,'c')",
                           {account, key, at}));
  }
  // The newest mail comes first (9), then the four at time 5 by account and by key within the
  // account, then the one at time 1.
  std::vector<std::pair<std::string, std::string>> want = {
      {a, "mid:a@x"}, {a, "mid:m@x"}, {a, "mid:z@x"}, {b, "mid:a@x"}, {b, "mid:z@x"}, {a, "mid:old@x"}};
  // The second round repeats the build on unchanged rows and must give the same list.
  for (int round = 0; round < 2; ++round) {
    auto state = build_mail_state(*core);
    ASSERT_TRUE(state) << state.error().msg;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& item : state->items) got.emplace_back(item.account_id, item.id);
    EXPECT_EQ(got, want) << "round " << round;
    ASSERT_EQ(state->accounts.size(), 2u);
    EXPECT_EQ(state->accounts[0].id, a);
  }
}

// A clock that moves only when the scheduler rests; the stop flag is raised at `stop_at`.
struct FakeClock {
  // Starts at one hour, not at zero, so tests measure time as t - t0.
  std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point t = t0;
  // Set this before running. Left at zero, the first rest already raises the stop flag.
  std::chrono::seconds stop_at{0};
  // Collects each rest asked for after the stop flag went up; an empty list means the loop ended
  // without resting again.
  std::vector<std::chrono::steady_clock::time_point> sleeps_after_stop;
  // Must be set before the clock is used, because each rest reads and may set its stop flag.
  CoreState* core = nullptr;

  // Both functions capture this, so the FakeClock must outlive the scheduler run and must not be
  // moved. A rest jumps straight to its target, ignores its second argument, and cannot turn time
  // back when the target has already passed.
  SchedulerClock clock() {
    return SchedulerClock{[this] { return t; },
                          [this](std::chrono::steady_clock::time_point until, std::optional<uint64_t>) {
                            if (core->stop) sleeps_after_stop.push_back(until);
                            t = std::max(t, until);
                            if (t - t0 >= stop_at) core->stop = true;
                          }};
  }
};

// With a 15 minute interval the passes begin at 60, 60 + 900 = 960 and 960 + 900 = 1860 seconds.
// The next would be at 2760, after the stop at 2000. Interval 0 or a library without accounts
// gives no pass at all.
TEST_F(MailCheckTest, TheSchedulerFirstLooksAfterAMinuteThenFollowsTheInterval) {
  struct Case {
    int accounts;
    uint32_t interval;
    std::vector<double> pass_seconds;  // when each pass began, from the start
  } cases[] = {
      {1, 15, {60.0, 960.0, 1860.0}},
      {1, 0, {}},
      {0, 15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.accounts << " accounts, interval " << c.interval);
    fresh();
    if (c.accounts) seed_account("a@example.com");
    put_settings(c.interval);
    FakeClock fake;
    fake.core = core.get();
    fake.stop_at = std::chrono::seconds(2000);
    std::vector<double> passes;
    // Opening a session marks the start of a pass, since there is one account. The hook refers to
    // locals of this iteration, so each case installs its own before running the scheduler.
    mail_state(*core).new_session = [&](mail::ImapConfig) -> std::unique_ptr<mail::ImapSession> {
      passes.push_back(std::chrono::duration<double>(fake.t - fake.t0).count());
      return std::make_unique<ScriptedSession>(box);
    };
    run_mail_scheduler(core, fake.clock());
    EXPECT_EQ(passes, c.pass_seconds);
    // The stop flag is seen at the next tick.
    EXPECT_TRUE(fake.sleeps_after_stop.empty());
  }
}

// The look at one minute finds no account, and one is added at 70 seconds or soon after. It must
// be noticed within 30 seconds, not after the full 30 minute interval. The stop at 200 seconds
// leaves room for one pass.
TEST_F(MailCheckTest, TheSchedulerLooksAgainWithin30SecondsOnceAnAccountExists) {
  put_settings(30);
  FakeClock fake;
  fake.core = core.get();
  fake.stop_at = std::chrono::seconds(200);
  std::vector<double> passes;
  mail_state(*core).new_session = [&](mail::ImapConfig) -> std::unique_ptr<mail::ImapSession> {
    passes.push_back(std::chrono::duration<double>(fake.t - fake.t0).count());
    return std::make_unique<ScriptedSession>(box);
  };
  SchedulerClock clock = fake.clock();
  // Keeps the original function before it is replaced below; calling clock.rest_until from inside
  // the new one would recurse without end.
  auto rest = clock.rest_until;
  bool added = false;
  clock.rest_until = [&](std::chrono::steady_clock::time_point until, std::optional<uint64_t> rings) {
    rest(until, rings);
    // The account is added after the rest has moved the time, and `added` keeps later rests from
    // seeding it again.
    if (!added && fake.t - fake.t0 >= std::chrono::seconds(70)) {
      added = true;
      seed_account("late@example.com");
    }
  };
  run_mail_scheduler(core, clock);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_GE(passes[0], 70.0);
  // Up to 30 seconds after the 70 second mark, with a quarter of a second to spare.
  EXPECT_LE(passes[0], 100.25);
}

}  // namespace
}  // namespace qv::testing
