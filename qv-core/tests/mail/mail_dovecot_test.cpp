// Mail accounts and checks end to end against a private Dovecot on 127.0.0.1,
// trusted through the test certificate authority in OpenSSL's default paths.
#include <cstdlib>
#include <fstream>

#include "qv-core/state/threads.h"
#include "qv-core/tests/mail/mail_fixture.h"
#include "qv-mail/summary.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
namespace mt = qv::mail::test;

// This is "abcd efgh ijkl mnop" without its blanks. The last test logs in with the spaced form and
// searches for this one too, which would reveal a copy stored with the blanks removed.
constexpr const char* kAppPassword = "abcdefghijklmnop";

// The number goes into sender, subject, Message-ID and body, so no two messages are alike. The
// time is broken down as UTC, which makes the fixed "+0000" correct.
std::string message(int n, int64_t date_secs) {
  char date[64];
  const time_t t = date_secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.org>\r\nTo: " + mt::Dovecot::kUser +
         "\r\nSubject: 第 " + std::to_string(n) + " 封\r\nMessage-ID: <n" + std::to_string(n) +
         "@example.org>\r\nDate: " + date + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n正文 " +
         std::to_string(n) + "\r\n";
}

// Runs the commands of the base fixture through real IMAP sessions. Tests seed the mailbox first,
// then start the server, then add an account or insert its row.
class MailDovecotTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // Must follow the base SetUp, which installs the scripted sessions that this line replaces.
    mail_state(*core).new_session = mail::new_imap_session;
    const auto& pki = mt::test_pki();
    setenv("SSL_CERT_FILE", (pki.dir / "ca.crt").c_str(), 1);
    server.set_password(kAppPassword);
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Numbers run from first to first + count - 1, so seed(3) makes 1, 2 and 3, all received an hour
  // ago.
  void seed(int count, int first = 1) {
    const int64_t now = std::time(nullptr);
    for (int i = first; i < first + count; ++i) server.seed(message(i, now - 3600), "", now - 3600);
  }
  void start() {
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
  }
  // Without a port the test server's own is used; passing one lets a test aim at a port where
  // nothing listens.
  std::string account_args(std::string_view password = kAppPassword, std::optional<uint16_t> port = std::nullopt) {
    return json_write(Json::object({{"kind", "imap"},
                                    {"address", mt::Dovecot::kUser},
                                    {"password", std::string(password)},
                                    {"host", "127.0.0.1"},
                                    {"port", uint64_t{port.value_or(server.port())}}}));
  }
  // No command that could change the mailbox ever reached the server.
  void expect_read_only_traffic() {
    // The log must not be empty, or the search for forbidden words would pass without proving
    // anything. The leading blank matches a command after its tag, as in "a1 SELECT INBOX";
    // EXAMINE, the read-only way to open a mailbox, is not on the list.
    const std::string in = server.commands_received();
    EXPECT_FALSE(in.empty()) << "the server's raw log is empty";
    for (const char* word : {" STORE", " SELECT", " COPY", " MOVE", " EXPUNGE", " APPEND", "UID STORE", "UID COPY",
                             "UID MOVE", "UID EXPUNGE"}) {
      EXPECT_EQ(in.find(word), std::string::npos) << word << " in\n" << in.substr(0, 2000);
    }
  }
  size_t occurrences(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  mt::Dovecot server;
};

TEST_F(MailDovecotTest, TestAnswersForAGoodPasswordAWrongOneAnUntrustedServerAndAClosedPort) {
  seed(2);
  start();
  auto ok = call("mail.test", account_args());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->find("ok"), Json(true)) << json_write(*ok);
  EXPECT_EQ(*ok->find("inbox"), Json(2));

  // Gives "-" when the reply carries no key, so an unexpected success shows up as a plain
  // mismatch.
  auto why = [&](const std::string& args) {
    auto r = call("mail.test", args);
    EXPECT_TRUE(r);
    return r && r->find("msgKey") && r->find("msgKey")->is_string() ? *r->find("msgKey")->as_string() : "-";
  };
  EXPECT_EQ(why(account_args("wrongpassword")), "msg.mail.why.auth");
  {
    const auto other = dir.path() / "other-ca.pem";
    // An empty file names no authority, so the server's certificate can't be verified although the
    // password is right. The stream is a temporary and is closed by the end of the statement,
    // before the path is used.
    std::ofstream(other) << "";
    setenv("SSL_CERT_FILE", other.c_str(), 1);
    EXPECT_EQ(why(account_args()), "msg.mail.why.tls");
    // Put back so that the closed-port case below differs from the good one in its port alone.
    setenv("SSL_CERT_FILE", (mt::test_pki().dir / "ca.crt").c_str(), 1);
  }
  EXPECT_EQ(why(account_args(kAppPassword, 1)), "msg.mail.why.connect");
  expect_read_only_traffic();
}

TEST_F(MailDovecotTest, AnAddedAccountIsCheckedOnceAndTheMailboxStaysAsItWas) {
  seed(3);
  start();
  const std::string before = server.state();
  auto added = call("mail.add_account", account_args());
  ASSERT_TRUE(added) << json_write(added.error().to_json());
  // Adding an account starts its first check on a background thread, so the results can't be read
  // before that thread ends.
  ASSERT_TRUE(wait_for_on_demand_threads(30s));
  auto state = call("mail.state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("items")->size(), 3u) << json_write(*state);
  EXPECT_EQ(state->find("checks")->size(), 1u);
  EXPECT_EQ(*(*state->find("accounts")->as_array())[0].find("status"), Json("ok"));
  {
    // The sink may add notices from the check's thread, so the list is read under the lock it
    // uses.
    std::lock_guard g(mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "邮件检查完成：新邮件 3 封，失败 0 个账户。");
  }
  EXPECT_NE(core->log.entries().back().msg.find("：3 封，新 3 封，保存 0 封"), std::string::npos);
  EXPECT_EQ(server.state(), before);
  expect_read_only_traffic();
}

// 501 messages are more than one check finishes, so the first reports that some are left and the
// second completes the run.
TEST_F(MailDovecotTest, AWideRangeIsListedOnceAndFinishedByTheNextCheck) {
  seed(501);
  start();
  const std::string before = server.state();
  // Inserting the row directly starts no check, unlike mail.add_account, so the test decides when
  // each one runs. The row gets port 993, hence the update to the server's real port.
  seed_account(mt::Dovecot::kUser, "imap", kAppPassword);
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET port=?1", {int64_t{server.port()}}));
  auto first = call("mail.check_now");
  ASSERT_TRUE(first);
  EXPECT_EQ(*(*first->as_array())[0].find("errKey"), Json("msg.mail.why.pendingLeft"));
  auto second = call("mail.check_now");
  ASSERT_TRUE(second);
  // The second check reports 501, not just the remainder, so the count covers the whole run.
  EXPECT_EQ(*(*second->as_array())[0].find("fresh"), Json(501));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message"), 501);
  // One search over both checks shows that the second worked from the stored list and did not ask
  // the server again.
  EXPECT_EQ(occurrences(server.commands_received(), "UID SEARCH"), 1u);
  EXPECT_EQ(server.state(), before);
  expect_read_only_traffic();
}

// Five messages of 22 MB each: the first four fit the check's download budget
// and keep their bodies; the fifth passes it and keeps its header only. The
// check completes as usual, with its record and the account "ok".
TEST_F(MailDovecotTest, LargeMessagesPastTheBudgetAreKeptHeaderOnlyAndTheCheckCompletes) {
  const int64_t now = std::time(nullptr);
  for (int i = 1; i <= 5; ++i) {
    std::string m = "From: Big <big@example.org>\r\nTo: " + std::string(mt::Dovecot::kUser) + "\r\nSubject: big " +
                    std::to_string(i) + "\r\nMessage-ID: <big" + std::to_string(i) +
                    "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\n"
                    "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"x.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    // 76 is a multiple of 4, so each line is complete base64, and with its line end it takes 78
    // bytes. The loop stops before another line would reach the limit, leaving room for the 7-byte
    // closing boundary: a message ends up between 21,999,921 and 21,999,998 bytes. Four make just
    // under 88 million bytes, five just under 110 million.
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (m.size() + line.size() + 8 < 22'000'000) m += line;
    m += "--b--\r\n";
    server.seed(m, "", now - 3600);
  }
  start();
  seed_account(mt::Dovecot::kUser, "imap", kAppPassword);
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET port=?1", {int64_t{server.port()}}));
  auto checked = call("mail.check_now");
  ASSERT_TRUE(checked) << json_write(checked.error().to_json());
  ASSERT_EQ(checked->size(), 1u);
  const Json& view = (*checked->as_array())[0];
  EXPECT_EQ(view.find("errKey"), nullptr) << json_write(view);
  EXPECT_EQ(*view.find("fresh"), Json(5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE err IS NULL AND fresh=5"), 1);
  EXPECT_EQ(one_text("SELECT status||'/'||(err IS NULL) FROM mail_account"), "ok/1");
  EXPECT_EQ(one_text("SELECT status FROM mail_run"), "completed");
  // The inner query sorts the UIDs so the joined text is predictable. If the fourth message had
  // lost its body too, this would read "4,5".
  EXPECT_EQ(one_text("SELECT group_concat(uid,',') FROM (SELECT uid FROM mail_message WHERE summary=?1 ORDER BY uid)",
                     {mail::kHeaderOnlySummary}),
            "5");
  expect_read_only_traffic();
}

// IMAP UIDs hold only under one UIDVALIDITY. After it changes, stored UIDs may name other
// messages, so the range has to be listed anew and matched with what is already stored.
TEST_F(MailDovecotTest, ANewUidValidityRebuildsTheRangeWithoutStoringTwice) {
  seed(3);
  start();
  seed_account(mt::Dovecot::kUser, "imap", kAppPassword);
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET port=?1", {int64_t{server.port()}}));
  ASSERT_TRUE(call("mail.check_now"));
  const int64_t old_validity = count("SELECT uid_validity FROM mail_cursor");
  ASSERT_TRUE(server.set_uid_validity(static_cast<uint32_t>(old_validity) + 1000));
  auto again = call("mail.check_now");
  ASSERT_TRUE(again);
  // The reset is reported, yet nothing counts as fresh: the three messages were recognised, and
  // their rows now carry the new validity.
  EXPECT_EQ(*(*again->as_array())[0].find("errKey"), Json("msg.mail.why.uidReset"));
  EXPECT_EQ(*(*again->as_array())[0].find("fresh"), Json(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message WHERE uid_validity=?1", {old_validity + 1000}), 3);
  EXPECT_EQ(count("SELECT uid_validity FROM mail_cursor"), old_validity + 1000);
  expect_read_only_traffic();
}

TEST_F(MailDovecotTest, TheAppPasswordLeavesNoTraceInTheDataFolderRepliesOrEvents) {
  // A login password with blanks, used as typed.
  server.set_password("abcd efgh ijkl mnop");
  seed(2);
  start();
  std::string seen;
  // Collects successes and errors alike, since either could repeat what was sent.
  auto record = [&](const CommandReply& r) { seen += r ? json_write(*r) : json_write(r.error().to_json()); };
  record(call("mail.test", account_args("abcd efgh ijkl mnop")));
  auto added = call("mail.add_account", account_args("abcd efgh ijkl mnop"));
  record(added);
  ASSERT_TRUE(added);
  // Lets the check started by adding finish before the next one is asked for.
  ASSERT_TRUE(wait_for_on_demand_threads(30s));
  record(call("mail.check_now"));
  record(call("mail.remove_account", json_write(Json::object({{"id", *added->find("id")->as_string()}}))));
  {
    std::lock_guard g(mu);
    for (const auto& p : pushes) seen += mail_state_payload_to_json(p);
    for (const auto& n : notices) seen += notice_payload_to_json(n);
  }
  for (const auto& e : core->log.entries()) seen += e.msg;
  // Looks for the password without blanks, and below for its first nine characters as typed, so a
  // shortened copy is found as well.
  EXPECT_EQ(seen.find(kAppPassword), std::string::npos);
  EXPECT_EQ(seen.find("abcd efgh"), std::string::npos);
  // Flush the library's write-ahead log into files as they lie.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kAppPassword), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("abcd efgh"), std::string::npos) << entry.path();
  }
  // Removing the account must also have removed its entry from the credential store.
  EXPECT_EQ(creds->size(), 0u);
}

}  // namespace
}  // namespace qv::testing
