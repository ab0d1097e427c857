// The mail index against a private Dovecot on 127.0.0.1: a check indexes what
// it fetches, and restoring one message from its original reads it again
// without changing a flag, until the mailbox's UIDVALIDITY changes.
#include <cstdlib>

#include "qv-core/state/threads.h"
#include "qv-core/tests/mail/mail_b_dovecot_fixture.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
namespace mt = qv::mail::test;

constexpr const char* kAppPassword = kDovecotAppPassword;

std::string scanned_message(int64_t secs) {
  return std::string("From: Sender <s@example.org>\r\nTo: ") + mt::Dovecot::kUser +
         "\r\nSubject: 扫描件\r\nMessage-ID: <scan1@example.org>\r\nDate: " + mt::date_header(secs) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n请看附件里的发票\r\n--b\r\nContent-Type: image/png\r\n"
         "Content-Disposition: attachment; filename=\"invoice.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "iVBORw0KGgo=\r\n--b--\r\n";
}

TEST_F(MailBDovecotTest, ACheckIndexesAndARestoreReadsTheOriginalAgainUntilUidValidityChanges) {
  server.seed(scanned_message(std::time(nullptr) - 3600), "", std::time(nullptr) - 3600);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const std::string args = json_write(Json::object({{"kind", "imap"},
                                                    {"address", mt::Dovecot::kUser},
                                                    {"password", kAppPassword},
                                                    {"host", "127.0.0.1"},
                                                    {"port", uint64_t{server.port()}}}));
  ASSERT_TRUE(call("mail.add_account", args));
  ASSERT_TRUE(wait_for_on_demand_threads(30s));
  // Engine missing during the check: the body is found, the scan waits.
  EXPECT_EQ(keyword_ids("发票").size(), 1u);
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='attachment:0'"), "needs_ocr");
  const std::string src = one_text("SELECT id FROM mail_b_source");
  const std::string before = server.state();

  // With the engine, the restore fetches the original and recognises the scan.
  engine = true;
  const std::string single = R"({"sourceId":")" + src + R"("})";
  auto r = call("mail.b_reindex", single);
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  EXPECT_EQ(json_write(*r),
            R"({"downloaded":true,"hasMore":false,"held":0,"processed":1,"reindexed":2,"skippedDeleted":0,"total":1})");
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='attachment:0'"), "semantic");
  ASSERT_EQ(ocr_paths.size(), 1u);

  // A part that waits again is fetched again; recognition failing keeps it
  // waiting with the reason. Then the mailbox is rebuilt.
  exec(db(), "UPDATE mail_b_target SET state='needs_ocr',pages='[]' WHERE part_id='attachment:0'");
  ocr_error = "E_OTHER";
  auto again = call("mail.b_reindex", single);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->find("downloaded"), Json(true));
  EXPECT_EQ(ocr_paths.size(), 2u);
  EXPECT_EQ(one_text("SELECT state||'|'||error FROM mail_b_target WHERE part_id='attachment:0'"),
            "needs_ocr|附件未能解析");
  // Read-only throughout: no flag of the message changed.
  EXPECT_EQ(server.state(), before);
  ASSERT_TRUE(server.set_uid_validity(4242));
  EXPECT_EQ(outcome("mail.b_reindex", single), "E_SOURCE_CHANGED err.mailb.emailUidValidityChanged");
  EXPECT_EQ(one_text("SELECT error FROM mail_b_target WHERE part_id='attachment:0'"),
            "邮件 UID 有效性已改变，未恢复邮件索引。");
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='body'"), "semantic");
  const std::string in = server.commands_received();
  for (const char* word : {" STORE", " SELECT", " COPY", " MOVE", " EXPUNGE", " APPEND"})
    EXPECT_EQ(in.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace qv::testing
