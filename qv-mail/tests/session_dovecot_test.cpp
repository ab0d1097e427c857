// The IMAP session end to end against a real Dovecot started by the test on
// 127.0.0.1: the server's own view (doveadm) must show no flag changed and no
// message moved after the session listed and fetched everything.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail_test_support.h"
#include "qv-mail/imap.h"
#include "qv-mail/parse.h"

namespace qv::mail {
namespace {

constexpr std::int64_t kMar5 = 1709600000;  // 2024-03-05 00:53:20 UTC

const std::string kPlain =
    "From: Alice <alice@example.test>\r\nTo: tester@example.test\r\nSubject: plain one\r\n"
    "Message-ID: <one@example.test>\r\nDate: Tue, 05 Mar 2024 08:00:00 +0800\r\n\r\nHello there.\r\n";
const std::string kFlagged =
    "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.test>\r\nTo: tester@example.test\r\n"
    "Subject: =?UTF-8?B?5ZCI5ZCM562+572y?=\r\nMessage-ID: <two@example.test>\r\n\r\n请于3月15日前签回。\r\n";
const std::string kOld = "From: old@example.test\r\nSubject: old\r\n\r\nold body\r\n";

class DovecotSession : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.seed(kPlain, "", kMar5 + 3600);
    server_.seed(kFlagged, "F", kMar5 + 7200);
    server_.seed(kOld, "S", kMar5 - 40 * 86400);
    std::string why;
    ASSERT_TRUE(server_.start(why)) << why;
    before_ = server_.state();
    ASSERT_EQ(before_.rfind("rc=0", 0), 0u) << before_;
    // The view really carries the flags the check compares.
    ASSERT_NE(before_.find("\\Flagged"), std::string::npos) << before_;
    ASSERT_NE(before_.find("\\Seen"), std::string::npos) << before_;
  }
  void TearDown() override {
    if (!before_.empty()) {
      EXPECT_EQ(server_.state(), before_) << "the session changed the mailbox";
    }
  }
  ImapConfig config() {
    ImapConfig cfg = new_imap_config("127.0.0.1", server_.port(), test::Dovecot::kUser, test::Dovecot::kPassword);
    cfg.extra_roots_pem = test::test_pki().ca_pem;
    cfg.timeout_secs = 10;
    return cfg;
  }
  test::Dovecot server_;
  std::string before_;
};

TEST_F(DovecotSession, ListsAndFetchesWithoutChangingAnything) {
  ImapConfig cfg = config();
  cfg.send_id = true;
  cfg.command_log = std::make_shared<CommandLog>();
  auto log = cfg.command_log;
  auto session = new_imap_session(std::move(cfg));
  auto info = session->open();
  ASSERT_TRUE(info) << imap_error_kind_name(info.error().kind) << " " << info.error().text;
  EXPECT_EQ(info->mailbox, "INBOX");
  EXPECT_EQ(info->exists, 3u);
  EXPECT_NE(info->uid_validity, 0u);
  EXPECT_TRUE(info->read_only);

  auto items = session->list_since(kMar5 * 1000);
  ASSERT_TRUE(items) << items.error().text;
  ASSERT_EQ(items->size(), 2u);  // the 40-day-old message is not listed
  EXPECT_EQ((*items)[0].received_ms, (kMar5 + 3600) * 1000);
  EXPECT_FALSE((*items)[0].flagged);
  EXPECT_EQ((*items)[0].size, kPlain.size());
  EXPECT_EQ((*items)[1].received_ms, (kMar5 + 7200) * 1000);
  EXPECT_TRUE((*items)[1].flagged);

  auto whole = session->fetch_full((*items)[0].uid);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(*whole, kPlain);
  auto parsed = parse_mail(*whole, test::Dovecot::kUser, (*items)[0].received_ms);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, "mid:one@example.test");
  EXPECT_EQ(parsed->from_name, "Alice");
  EXPECT_EQ(parsed->body, "Hello there.\r\n");
  EXPECT_FALSE(parsed->forwarded);
  auto header = session->fetch_header((*items)[1].uid);
  ASSERT_TRUE(header) << header.error().text;
  EXPECT_EQ(*header, kFlagged.substr(0, kFlagged.find("\r\n\r\n") + 4));
  auto gone = session->fetch_full(999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "UID 999 没取到内容");
  session->logout();

  const auto lines = log->snapshot();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "A1 LOGIN （账号和密码不记录）");
  EXPECT_EQ(lines[1], "A2 ID (\"name\" \"quarvel\" \"version\" \"1.4\")");
  EXPECT_EQ(lines[2], "A3 EXAMINE \"INBOX\"");
  EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " LOGOUT");
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("wörd"), std::string::npos) << l;
    EXPECT_EQ(l.find("（已拦下）"), std::string::npos) << l;
  }
  // The session can be opened again after logout.
  ASSERT_TRUE(session->open());
  session->logout();
}

// Several whole messages in one exchange: each UID gets what fetching it
// alone gives, a UID the server does not have gets its own failure, and the
// messages stay unread (the fixture compares the server's view afterwards).
TEST_F(DovecotSession, FetchesSeveralMessagesInOneExchange) {
  ImapConfig cfg = config();
  cfg.command_log = std::make_shared<CommandLog>();
  auto log = cfg.command_log;
  auto session = new_imap_session(std::move(cfg));
  ASSERT_TRUE(session->open());
  auto items = session->list_since(kMar5 * 1000);
  ASSERT_TRUE(items && items->size() == 2u);
  const std::uint32_t a = (*items)[0].uid, b = (*items)[1].uid;
  const auto got = session->fetch_full_many({b, 999, a});
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]) << got[0].error().text;
  EXPECT_EQ(*got[0], kFlagged);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().kind, ImapErrorKind::Protocol);
  EXPECT_EQ(got[1].error().text, "UID 999 没取到内容");
  ASSERT_TRUE(got[2]) << got[2].error().text;
  EXPECT_EQ(*got[2], kPlain);
  const auto one = session->fetch_full_many({a});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value_or(""), kPlain);
  session->logout();
  const auto lines = log->snapshot();
  const std::string together = " UID FETCH " + std::to_string(b) + ",999," + std::to_string(a) + " (UID BODY.PEEK[])";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(together); }), 1)
      << lines.size();

  // A session that is not open answers every UID with the same failure.
  const auto closed = session->fetch_full_many({a, b});
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& r : closed) EXPECT_EQ(r ? std::string() : r.error().text, kNotOpenedText);
}

TEST_F(DovecotSession, WrongPasswordIsAnAuthFailure) {
  ImapConfig cfg = config();
  cfg.app_password = "not the password";
  auto r = new_imap_session(std::move(cfg))->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapErrorKind::Auth);
  EXPECT_FALSE(r.error().text.empty());
}

}  // namespace
}  // namespace qv::mail
