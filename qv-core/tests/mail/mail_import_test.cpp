// The import run of one account against a scripted mailbox and a real library.
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_import.h"
#include "qv-core/mail/mail_store.h"
#include "qv-core/tests/mail/mail_fixture.h"
#include "qv-mail/summary.h"

namespace qv::testing {
namespace {

using Kind = MailRunOutcome::Kind;

// A message whose bulk is one base64 attachment, so its size costs the parser
// little beyond decoding.
std::string big_mail(std::string_view id, size_t bytes) {
  std::string s = "From: a@example.com\r\nTo: me@example.com\r\nSubject: big\r\nMessage-ID: <" + std::string(id) +
                  ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                  "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Disposition: attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  while (s.size() + line.size() + 8 < bytes) s += line;
  s += "--b--\r\n";
  return s;
}

class MailImportTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    account_id = seed_account("me@example.com");
    auto accounts = list_mail_accounts(db());
    ASSERT_TRUE(accounts && accounts->size() == 1);
    account = (*accounts)[0];
  }
  void add(uint32_t uid, std::optional<uint32_t> size = std::nullopt, std::string raw = "") {
    if (raw.empty()) raw = mail_text("m" + std::to_string(uid) + "@x.org", "消息 " + std::to_string(uid));
    std::lock_guard g(box->mu);
    box->messages[uid] = ScriptedMessage{std::move(raw), size, now_ms() - 60'000, false};
  }
  MailRunOutcome import(uint32_t days = 5) {
    ScriptedSession s(box);
    auto o = run_mail_import(*core, account, s, {}, true, days);
    s.logout();
    return o;
  }
  int64_t stored() { return count("SELECT COUNT(*) FROM mail_message"); }
  std::string item_states() {
    auto rows = db_query_list(db(),
                              "SELECT i.uid||':'||i.state FROM mail_run_item i JOIN mail_run r ON r.id=i.run_id "
                              "WHERE r.status='pending' ORDER BY i.uid",
                              {}, [](DbRow& r) { return r.text(0); });
    std::string out;
    for (const auto& s : *rows) out += s + " ";
    return out;
  }
  static std::string issue_key(const MailRunOutcome& o) {
    return o.issue && o.issue->err.key ? *o.issue->err.key : "-";
  }

  std::string account_id;
  MailAccountView account;
};

TEST_F(MailImportTest, ReportedSizeDecidesBetweenWholeMessageAndHeader) {
  add(1, 31'457'280);
  add(2, 31'457'281);
  add(3, 0);  // the server reported no size
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed) << issue_key(o);
  EXPECT_EQ(box->log_copy(), (std::vector<std::string>{"open", "list", "full 1", "header 2", "full 3", "logout"}));
  EXPECT_EQ(o.summary.found, 3u);
  EXPECT_EQ(o.summary.fresh, 3u);
  EXPECT_EQ(o.summary.last_uid, 3u);
  EXPECT_EQ(one_text("SELECT summary FROM mail_message WHERE uid=2"), mail::kHeaderOnlySummary);
  EXPECT_NE(one_text("SELECT summary FROM mail_message WHERE uid=1"), mail::kHeaderOnlySummary);
  EXPECT_EQ(one_text("SELECT status FROM mail_run"), "completed");
}

// Whole messages whose bodies add up past the call's budget: the one that
// passes it and every later one of the call keep their header only, and the
// check completes; the next call counts from 0 again.
TEST_F(MailImportTest, PastTheCallsBudgetMessagesAreStoredHeaderOnlyAndTheRunCompletes) {
  add(1, std::nullopt, big_mail("b1@x.org", 31'000'000));
  add(2, std::nullopt, big_mail("b2@x.org", 31'000'000));
  add(3, std::nullopt, big_mail("b3@x.org", 31'000'000));
  add(4, std::nullopt, big_mail("b4@x.org", 12'000'000));  // 105,000,000 in all: past 104,857,600
  add(5);
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed) << issue_key(o);
  EXPECT_FALSE(o.issue);
  EXPECT_EQ(o.summary.fresh, 5u);
  EXPECT_EQ(box->count("full 5"), 1) << "a message past the budget is still fetched";
  struct Row {
    int uid;
    bool header_only;
  } const rows[] = {{1, false}, {2, false}, {3, false}, {4, true}, {5, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(one_text("SELECT summary FROM mail_message WHERE uid=?1", {int64_t{r.uid}}) == mail::kHeaderOnlySummary,
              r.header_only)
        << r.uid;
  }
  EXPECT_EQ(one_text("SELECT status FROM mail_run"), "completed");

  // A new call starts from 0: a later message is kept whole.
  add(6);
  auto next = import();
  ASSERT_EQ(next.kind, Kind::Completed) << issue_key(next);
  EXPECT_NE(one_text("SELECT summary FROM mail_message WHERE uid=6"), mail::kHeaderOnlySummary);
  EXPECT_EQ(stored(), 6);
}

// Past the call's budget small messages are still fetched whole, so they are
// still fetched together, not each alone.
TEST_F(MailImportTest, PastTheCallsBudgetSmallMessagesAreStillFetchedTogether) {
  box->together = true;
  add(1, std::nullopt, big_mail("b1@x.org", 31'000'000));
  add(2, std::nullopt, big_mail("b2@x.org", 31'000'000));
  add(3, std::nullopt, big_mail("b3@x.org", 31'000'000));
  add(4, std::nullopt, big_mail("b4@x.org", 12'000'000));  // 105,000,000 in all: past 104,857,600
  for (uint32_t uid = 5; uid <= 7; ++uid) add(uid);
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed) << issue_key(o);
  EXPECT_EQ(box->count("many 5,6,7"), 1);
  for (const char* alone : {"full 5", "full 6", "full 7"}) EXPECT_EQ(box->count(alone), 0) << alone;
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message WHERE uid>=5 AND summary=?1", {std::string(mail::kHeaderOnlySummary)}),
            3);
}

TEST_F(MailImportTest, AMessageTheServerRefusesIsSkippedAndCounted) {
  add(1), add(2), add(3);
  box->fetch_errors[2] = mail::ImapError{mail::ImapErrorKind::Protocol, "Message is gone"};
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed);
  ASSERT_TRUE(o.summary.issue);
  EXPECT_EQ(o.summary.issue->err.text, "有 1 封邮件读不出来，已跳过。");
  EXPECT_EQ(json_write(o.summary.issue->err.args), R"({"count":"1"})");
  EXPECT_EQ(stored(), 2);
  EXPECT_EQ(count("SELECT bad FROM mail_run"), 1);
}

TEST_F(MailImportTest, ALostConnectionLeavesTheMessageForTheNextCallNeverSkipped) {
  struct Case {
    mail::ImapError error;
    const char* why;
  } cases[] = {
      {{mail::ImapErrorKind::Connect, "服务器断开了连接"}, "msg.mail.why.connect"},
      {{mail::ImapErrorKind::Timeout, {}}, "msg.mail.why.timeout"},
      {{mail::ImapErrorKind::Tls, "certificate verify failed"}, "msg.mail.why.tls"},
      {{mail::ImapErrorKind::Protocol, mail::kNotOpenedText}, "msg.mail.why.protocol"},
  };
  uint32_t uid = 0;
  for (const auto& c : cases) {
    uid += 10;
    add(uid), add(uid + 1);
    box->fetch_errors[uid + 1] = c.error;
    auto o = import();
    ASSERT_EQ(o.kind, Kind::Unfinished) << c.why;
    EXPECT_EQ(issue_key(o), c.why);
    EXPECT_EQ(one_text("SELECT last_error FROM mail_run WHERE status='pending'"), "邮件读取中断；等待下次继续");
    // Messages of earlier cases are listed again and found already stored.
    EXPECT_TRUE(item_states().ends_with(std::to_string(uid) + ":done " + std::to_string(uid + 1) + ":processing "))
        << c.why << ": " << item_states();
    EXPECT_EQ(count("SELECT bad FROM mail_run WHERE status='pending'"), 0);
    box->fetch_errors.clear();
    auto next = import();
    ASSERT_EQ(next.kind, Kind::Completed) << c.why;
    EXPECT_EQ(next.summary.fresh, 2u);
    EXPECT_EQ(box->count("list"), static_cast<int>(uid / 10)) << "a resumed run lists nothing";
  }
  EXPECT_EQ(stored(), 8);
}

TEST_F(MailImportTest, AReplyCutByAGuardEndsTheCallOnceTheMessageIsMarked) {
  add(1), add(2), add(3);
  box->fetch_errors[2] = mail::ImapError{mail::ImapErrorKind::Protocol, "览匣大小保护：服务器回复超过上限"};
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Unfinished);
  EXPECT_EQ(issue_key(o), "msg.mail.why.protocol");
  EXPECT_EQ(box->count("full 3"), 0) << "nothing more is read on a broken session";
  EXPECT_EQ(item_states(), "1:done 2:done 3:pending ");
  box->fetch_errors.clear();
  auto next = import();
  ASSERT_EQ(next.kind, Kind::Completed);
  EXPECT_EQ(next.summary.issue->err.key, "msg.mail.why.badMails");
  EXPECT_EQ(stored(), 2);
}

TEST_F(MailImportTest, AChangedUidValidityRebuildsTheRangeWithoutStoringTwice) {
  add(1), add(2), add(3);
  box->drop_at_fetch = 2;
  ASSERT_EQ(import().kind, Kind::Unfinished);
  const int64_t since = count("SELECT since_ms FROM mail_run");
  box->drop_at_fetch.reset();
  box->uid_validity = 99;
  {
    // The server renumbered its messages.
    std::lock_guard g(box->mu);
    std::map<uint32_t, ScriptedMessage> renumbered;
    for (auto& [uid, m] : box->messages) renumbered[uid + 100] = std::move(m);
    box->messages = std::move(renumbered);
  }
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed) << issue_key(o);
  EXPECT_EQ(o.summary.issue->err.key, "msg.mail.why.uidReset");
  EXPECT_EQ(one_text("SELECT last_error FROM mail_run WHERE status='invalidated'"),
            "服务器的 UID 有效性已改变；旧 UID 未被续用");
  EXPECT_EQ(count("SELECT since_ms FROM mail_run WHERE status='completed' AND uid_reset=1"), since);
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message WHERE uid_validity=99 AND uid>100"), 3);
  EXPECT_EQ(o.summary.fresh, 2u) << "the message stored before the change is known by its key";
}

TEST_F(MailImportTest, ALargeRangeIsFinishedOverSeveralCallsFromOneListing) {
  for (uint32_t uid = 1; uid <= 501; ++uid) add(uid);
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Unfinished);
  EXPECT_EQ(o.issue->err.text, "本次已保存进度，尚有 1 封邮件待处理。");
  EXPECT_EQ(o.summary.found, 501u);
  EXPECT_EQ(o.summary.fresh, 500u);
  auto next = import();
  ASSERT_EQ(next.kind, Kind::Completed);
  EXPECT_EQ(next.summary.fresh, 501u);
  EXPECT_EQ(box->count("list"), 1);
  EXPECT_EQ(stored(), 501);
}

TEST_F(MailImportTest, APauseFinishesTheMessageInHandAndResumesWithTheNext) {
  add(1), add(2), add(3);
  box->on_fetch = [this](uint32_t uid) {
    if (uid == 2) core->paused = true;
  };
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Unfinished);
  EXPECT_TRUE(o.summary.paused);
  EXPECT_FALSE(o.issue);
  EXPECT_EQ(item_states(), "1:done 2:done 3:pending ");
  box->on_fetch = nullptr;
  core->paused = false;
  ASSERT_EQ(import().kind, Kind::Completed);
  EXPECT_EQ(box->count("list"), 1);
  EXPECT_EQ(box->count("full 2"), 1);
  EXPECT_EQ(stored(), 3);
}

// Small messages come several to an exchange and are stored several to a
// transaction; the outcome is the one fetching them one by one gives: a
// message the exchange did not bring is fetched alone (and marked bad when it
// is really unreadable), a large one is fetched alone, and two copies under
// one key are stored once.
TEST_F(MailImportTest, MessagesFetchedTogetherEndAsFetchedOneByOne) {
  box->together = true;
  for (uint32_t uid = 1; uid <= 60; ++uid) add(uid);
  add(61, 2'000'000);
  add(62, std::nullopt, mail_text("same@x", "copy"));
  add(63, std::nullopt, mail_text("same@x", "copy"));
  box->fetch_errors[5] = mail::ImapError{mail::ImapErrorKind::Protocol, "UID 5 没取到内容"};
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed) << issue_key(o);
  EXPECT_EQ(o.summary.issue->err.key, "msg.mail.why.badMails");
  EXPECT_EQ(box->count("many 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25"), 1);
  EXPECT_EQ(box->count("full 5"), 1) << "fetched alone after the exchange missed it";
  EXPECT_EQ(box->count("full 1"), 0);
  EXPECT_EQ(box->count("full 61"), 1);
  EXPECT_EQ(stored(), 61);
  EXPECT_EQ(o.summary.fresh, 61u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message WHERE uid=63"), 1) << "the copy moved to its later place";
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_run_item WHERE state='done'"), 63);
}

TEST_F(MailImportTest, MessagesAlreadyStoredAtTheirPlaceAreNotFetchedAgain) {
  add(1), add(2);
  ASSERT_EQ(import().kind, Kind::Completed);
  add(3);
  auto o = import();
  ASSERT_EQ(o.kind, Kind::Completed);
  EXPECT_EQ(o.summary.found, 3u);
  EXPECT_EQ(o.summary.fresh, 1u);
  EXPECT_EQ(box->count("full 1"), 1);
  EXPECT_EQ(box->count("full 2"), 1);
  EXPECT_EQ(box->count("full 3"), 1);
  EXPECT_EQ(stored(), 3);
}

TEST_F(MailImportTest, FailuresBeforeAnyMessageCreateNoRun) {
  struct Case {
    std::function<void(ScriptedMailbox&)> set;
    const char* why;
  } cases[] = {
      {[](ScriptedMailbox& b) { b.open_error = mail::ImapError{mail::ImapErrorKind::Auth, {}}; }, "msg.mail.why.auth"},
      {[](ScriptedMailbox& b) { b.read_only = false; }, "msg.mail.why.notReadOnly"},
      {[](ScriptedMailbox& b) {
         b.list_error = mail::ImapError{mail::ImapErrorKind::Protocol,
                                        "览匣大小保护：服务器回复超过上限：这段时间有 20001 封，超过一次最多 20000 封"};
       },
       "msg.mail.why.protocol"},
  };
  for (const auto& c : cases) {
    box = std::make_shared<ScriptedMailbox>();
    add(1);
    c.set(*box);
    auto o = import();
    ASSERT_EQ(o.kind, Kind::Failed) << c.why;
    EXPECT_EQ(issue_key(o), c.why);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_run"), 0) << c.why;
  }
}

TEST_F(MailImportTest, SecurityMailIsStoredMaskedUnderAOneWayKey) {
  add(1, std::nullopt, mail_text("code@bank.example", "您的验证码", "验证码 123456，请勿告诉他人"));
  ASSERT_EQ(import().kind, Kind::Completed);
  const std::string key = one_text("SELECT msg_key FROM mail_message");
  EXPECT_EQ(key, stored_message_key("mid:code@bank.example", true));
  EXPECT_EQ(key.size(), 74u);
  EXPECT_EQ(one_text("SELECT subject||'|'||summary||'|'||reasons||'|'||sensitive FROM mail_message"),
            std::string(kMaskedSubject) + "|" + std::string(kMaskedSummary) + "|" + std::string(kMaskedReasonsJson) + "|1");
}

TEST(MailStoreRules, MessageIdsAttachmentSizesAndKeys) {
  struct IdCase {
    std::string in;
    std::optional<std::string> out;
  } ids[] = {
      {"a.b@x.org", "<a.b@x.org>"},
      {" <a.b@x.org> ", "<a.b@x.org>"},
      {"<a.b@x.org", std::nullopt},
      {"<a@b@x.org>", std::nullopt},
      {"<@x.org>", std::nullopt},
      {"<a@>", std::nullopt},
      {"<a b@x.org>", std::nullopt},
      {"<>", std::nullopt},
      {"<" + std::string(990, 'a') + "@x.org>", "<" + std::string(990, 'a') + "@x.org>"},  // 998 bytes
      {"<" + std::string(991, 'a') + "@x.org>", std::nullopt},
      {"<名字@例子.中国>", "<名字@例子.中国>"},
  };
  for (const auto& c : ids) EXPECT_EQ(normalize_message_id(c.in), c.out) << c.in;
  const std::pair<uint64_t, uint64_t> kbs[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}};
  for (auto [bytes, kb] : kbs) EXPECT_EQ(attachment_kb(bytes), kb) << bytes;
  EXPECT_EQ(stored_message_key("mid:x", false), "mid:x");
  // SHA-256 of "abc".
  EXPECT_EQ(stored_message_key("abc", true),
            "sensitive:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::testing
