// Run records, failure advice and the cursor, on a real library.
#include "qv-core/core/texts.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_issues.h"
#include "qv-core/mail/mail_runs.h"
#include "qv-core/mail/mail_store.h"
#include "qv-core/tests/mail/mail_fixture.h"

namespace qv::testing {
namespace {

class MailRunsTest : public MailTest {};

TEST_F(MailRunsTest, RunsAreCreatedWholeOrNotAtAllAndCompleteOnlyWhenNothingIsOpen) {
  auto empty = create_mail_run(db(), "acct", 7, 1000, true, 5, false, {}, 1);
  ASSERT_TRUE(empty);
  auto done = complete_mail_run(db(), empty->id, 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->last_uid, 0u);
  EXPECT_EQ(done->found, 0u);

  const std::vector<MailRunItem> items = {{1, 3, 10, false}, {1, 9, 10, true}};
  auto run = create_mail_run(db(), "acct", 7, 1000, true, 5, false, items, 1);
  ASSERT_TRUE(run);
  EXPECT_EQ(one_text("SELECT save_token FROM mail_run_item WHERE uid=9"), "mail-" + run->id + "-9");
  auto second = create_mail_run(db(), "acct", 7, 1000, true, 5, false, items, 1);
  EXPECT_FALSE(second) << "one pending run per account";
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_run"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_run_item"), 2);

  ASSERT_TRUE(mark_run_item_done(db(), run->id, 3, 5));
  auto refused = complete_mail_run(db(), run->id, 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "err.mail.unfinishedEmailUids");
  EXPECT_EQ(one_text("SELECT status FROM mail_run WHERE id=?1", {run->id}), "pending");
  auto summary = build_run_summary(db(), run->id, false);
  EXPECT_EQ(summary->last_uid, 9u) << "the highest UID, done or not";

  // A done item stays done; marking it bad still counts it.
  ASSERT_TRUE(mark_run_item_bad(db(), run->id, 3, 7));
  ASSERT_TRUE(mark_run_item_bad(db(), run->id, 9, 7));
  summary = build_run_summary(db(), run->id, false);
  EXPECT_EQ(summary->issue->err.text, "有 2 封邮件读不出来，已跳过。");
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_run SET uid_reset=1 WHERE id=?1", {run->id}));
  EXPECT_EQ(build_run_summary(db(), run->id, false)->issue->err.key, "msg.mail.why.uidReset");
  EXPECT_TRUE(complete_mail_run(db(), run->id, 8));
  EXPECT_EQ(one_text("SELECT status||'/'||ifnull(last_error,'-')||'/'||completed_at FROM mail_run WHERE id=?1", {run->id}),
            "completed/-/8");
}

TEST_F(MailRunsTest, ARelocationFindsAMessageUnderEitherOfItsKeys) {
  // Stored before the scorer took it for a security mail: under its plain key.
  const std::string hashed = stored_message_key("mid:s@x", true);
  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,"
                         "from_name,subject,level,score,reasons,summary,sensitive,first_seen_at,check_id) VALUES("
                         "'ws_personal','acct',?1,'INBOX',1,1,1,'a@x','A','s','low',0,'[]','s',0,1,'c')",
                         {"mid:s@x"}));
  auto moved = relocate_stored_message(db(), "acct", 9, 44, hashed, "mid:s@x", 3);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(one_text("SELECT uid_validity||'/'||uid FROM mail_message"), "9/44");
  EXPECT_FALSE(*relocate_stored_message(db(), "acct", 9, 45, "mid:none@x", "mid:none@x", 3));
}

TEST(MailIssues, SessionFailuresBecomeReasonAndAdvice) {
  using K = mail::ImapErrorKind;
  struct Case {
    const char* kind;
    mail::ImapError error;
    const char* why_key;
    const char* why_text;
    const char* why_args;
  } cases[] = {
      {"imap", {K::Auth, {}}, "msg.mail.why.auth", "邮箱登录失败：授权码不对，或者没有打开 IMAP 服务。",
       R"({"name":{"key":"msg.mail.kind.other","text":"邮箱"}})"},
      {"qq", {K::Auth, {}}, "msg.mail.why.auth", "QQ 邮箱登录失败：授权码不对，或者没有打开 IMAP 服务。",
       R"({"name":{"key":"msg.mail.kind.qq","text":"QQ 邮箱"}})"},
      {"gmail", {K::Auth, {}}, "msg.mail.why.gmailAuth",
       "Gmail 登录失败：应用专用密码不对，或者已经在 Google 账户里删掉了。", "{}"},
      {"Gmail", {K::Auth, {}}, "msg.mail.why.auth", "邮箱登录失败：授权码不对，或者没有打开 IMAP 服务。",
       R"({"name":{"key":"msg.mail.kind.other","text":"邮箱"}})"},
      {"imap", {K::Timeout, {}}, "msg.mail.why.timeout", "邮箱服务器 30 秒没有回应。", R"({"secs":"30"})"},
      {"imap", {K::NotReadOnly, {}}, "msg.mail.why.notReadOnly",
       "邮箱服务器没有确认“只读打开”，览匣为了不改动你的邮件，停止了读取。", "{}"},
  };
  for (const auto& c : cases) {
    const MailIssue i = mail_issue_for_imap_error(c.kind, c.error);
    EXPECT_EQ(i.err.key, c.why_key) << c.kind;
    EXPECT_EQ(i.err.text, c.why_text) << c.kind;
    EXPECT_EQ(json_write(i.err.args), c.why_args) << c.kind;
    EXPECT_EQ(json_write(i.fix.args), "{}") << c.kind;
  }
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "错";
  const MailIssue p = mail_issue_for_imap_error("imap", {K::Protocol, long_text});
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "错";
  EXPECT_EQ(p.err.text, "邮箱服务器返回错误：" + first120);
  EXPECT_EQ(json_write(p.err.args), json_write(Json::object({{"detail", first120}})));
}

TEST_F(MailRunsTest, StoredProblemsKeepTheirKeyOnlyWhileTheTextIsUnchanged) {
  const std::string id = seed_account("a@example.com");
  const StoredMessage s = encode_localized(mail_issue_bad_mails(3).err);
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET err=?1, err_key=?2, err_args=?3 WHERE id=?4",
                         {s.text, s.key, s.args, id}));
  auto listed = list_mail_accounts(db());
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].err->key, "msg.mail.why.badMails");
  EXPECT_EQ(json_write((*listed)[0].err->args), R"({"count":"3"})");
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET err='改过的文字' WHERE id=?1", {id}));
  listed = list_mail_accounts(db());
  EXPECT_EQ((*listed)[0].err->text, "改过的文字");
  EXPECT_FALSE((*listed)[0].err->key);
  EXPECT_EQ(json_write((*listed)[0].err->args), "{}");
}

TEST_F(MailRunsTest, TheCursorKeepsTheHighestUidUntilTheUidValidityChanges) {
  seed_account("me@example.com");
  auto add = [this](uint32_t uid) {
    std::lock_guard g(box->mu);
    box->messages[uid] = ScriptedMessage{mail_text("c" + std::to_string(uid) + "@x.org", "c"), std::nullopt,
                                         now_ms() - 60'000, false};
  };
  add(5);
  ASSERT_TRUE(run_mail_check(*core, true, std::nullopt, std::nullopt, true));
  EXPECT_EQ(one_text("SELECT uid_validity||'/'||last_uid FROM mail_cursor"), "7/5");
  {
    // The newest message leaves the listed period: the next run's highest UID is lower.
    std::lock_guard g(box->mu);
    box->messages.clear();
  }
  add(2);
  ASSERT_TRUE(run_mail_check(*core, true, std::nullopt, std::nullopt, true));
  EXPECT_EQ(one_text("SELECT uid_validity||'/'||last_uid FROM mail_cursor"), "7/5");
  box->uid_validity = 8;
  ASSERT_TRUE(run_mail_check(*core, true, std::nullopt, std::nullopt, true));
  EXPECT_EQ(one_text("SELECT uid_validity||'/'||last_uid FROM mail_cursor"), "8/2");
}

}  // namespace
}  // namespace qv::testing
