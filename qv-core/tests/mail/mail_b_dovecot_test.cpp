// The mail index against a private Dovecot on 127.0.0.1: a check indexes what
// it fetches, and restoring one message from its original reads it again
// without changing a flag, until the mailbox's UIDVALIDITY changes.
#include <algorithm>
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

// Subjects, sender names and attachment names of several encoded words, as
// mail programs split them, come back whole from the mailbox: in the mail list,
// the detail and search's mail hits.
TEST_F(MailBDovecotTest, SubjectsOfSeveralEncodedWordsAreWholeInTheListTheDetailAndSearch) {
  struct Case {
    std::string_view subject_raw;
    std::string_view subject;
    std::string_view word;  // found only in the subject's last encoded word
  };
  const Case cases[] = {
      {"=?UTF-8?B?5YWz5LqOMjAyNuW5tOesrOS4ieWtow==?=\r\n =?UTF-8?B?5bqm6aKE566X5a6h5qC45oql5ZGK57uI56i/55qE5L+u6K6i"
       "5oSP6KeB5ZKM5ZCE6YOo6Zeo5Y+N6aaI5rGH5oC7?=",
       "关于2026年第三季度预算审核报告终稿的修订意见和各部门反馈汇总", "汇总"},
      {"=?UTF-8?B?UXVhcnRlcmx5IEJ1ZGdldCBSZXZpZXcgLSBkcg==?=\r\n =?UTF-8?B?YWZ0IGZvciBzaWdub2Zm?=",
       "Quarterly Budget Review - draft for signoff", "signoff"},
      {"=?GB2312?B?vL62yLGouOY=?= =?GB2312?B?1tW45Q==?=", "季度报告终稿", "终稿"},
      {"=?UTF-8?Q?=E9=A2=84=E7=AE=97_?= =?UTF-8?B?5a6h5qC4?=", "预算 审核", "审核"},
  };
  const int64_t at = std::time(nullptr) - 3600;
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    server.seed(std::string("From: =?UTF-8?B?5byg5A==?= =?UTF-8?B?uIk=?= <zs@example.org>\r\nTo: ") +
                    mt::Dovecot::kUser + "\r\nSubject: " + std::string(c.subject_raw) + "\r\nMessage-ID: <enc" +
                    std::to_string(n) + "@example.org>\r\nDate: " + mt::date_header(at) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n--b\r\nContent-Type: text/plain\r\n"
                    "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?6aKE566X5a6h5qC45oql5ZGK57uI?=\r\n"
                    " =?UTF-8?B?56i/LnR4dA==?=\"\r\n\r\nnotes\r\n--b--\r\n",
                "", at);
  }
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const std::string args = json_write(Json::object({{"kind", "imap"},
                                                    {"address", mt::Dovecot::kUser},
                                                    {"password", kAppPassword},
                                                    {"host", "127.0.0.1"},
                                                    {"port", uint64_t{server.port()}}}));
  ASSERT_TRUE(call("mail.add_account", args));
  ASSERT_TRUE(wait_for_on_demand_threads(30s));

  auto state = call("mail.state");
  ASSERT_TRUE(state);
  std::vector<std::string> listed;
  for (const Json& item : *state->find("items")->as_array()) {
    listed.push_back(*item.find("subject")->as_string());
    EXPECT_EQ(*item.find("fromName"), Json("张三"));
    ASSERT_EQ(item.find("attachments")->size(), 1u) << json_write(item);
    EXPECT_EQ(*(*item.find("attachments")->as_array())[0].find("name"), Json("预算审核报告终稿.txt"));
  }
  for (const Case& c : cases) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.subject), listed.end()) << c.subject;
    auto found = call("search.query", json_write(Json::object({{"q", std::string(c.word)}, {"mode", "keyword"}})));
    ASSERT_TRUE(found) << json_write(found.error().to_json());
    // Its hit names the whole subject (the word is in its last encoded word).
    const Json* mail_hit = nullptr;
    for (const Json& h : *found->find("hits")->as_array()) {
      if (h.find("mail") && json_write(h).find(std::string(c.subject)) != std::string::npos) mail_hit = &h;
    }
    ASSERT_NE(mail_hit, nullptr) << c.word << " " << json_write(*found);
    const std::string source = *mail_hit->find("mail")->find("sourceId")->as_string();
    auto detail = call("mail.b_detail", json_write(Json::object({{"sourceId", source}})));
    ASSERT_TRUE(detail) << json_write(detail.error().to_json());
    EXPECT_NE(json_write(*detail).find(std::string(c.subject)), std::string::npos) << json_write(*detail);
  }
}

}  // namespace
}  // namespace qv::testing
