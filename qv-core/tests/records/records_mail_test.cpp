/*
 * Pins the texts that mail records are written as and read back from, byte for byte, and the text
 * that errors are turned into. One sample state goes through both writers, the direct text writer
 * and the one that builds a Json value first, so that their key orders can be compared on the same
 * data. Settings and attachment lists are stored as text, so they are also read back, and their
 * reading errors end with a line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-core/db/db.h"
#include "qv-core/records/mail_records.h"

namespace qv {

// Readable failure output for the table tests.
void PrintTo(const MailSettings& s, std::ostream* os) { *os << mail_settings_to_json(s); }

namespace {

// Each list pairs a record with its optional fields set and one without them, so the golden texts
// show both the written key and its absence. The records are filled by position: a field added in
// the middle of a struct would shift the values after it.
MailStatePayload full_state() {
  MailStatePayload p;
  MailAccountView a{"a1", "gmail", "me@x.com", "imap.gmail.com", 65535, true, "error", 1700000000000,
                    LocalizedText{"登录失败", "err.mail.login", Json::object({{"host", "imap.gmail.com"}})}};
  // lastCheck and the error are absent here, and the golden texts then have no such keys at all,
  // not null ones.
  MailAccountView never{"a2", "qq", "q@qq.com", "imap.qq.com", 993, false, "never", std::nullopt, std::nullopt};
  p.accounts = {a, never};
  p.settings = MailSettings{"D:\\览匣资料\\邮件", 30, 5, 10, {"boss@x.com"}};
  MailItemView item{"m1",   "a1",         1700000000000, "b@x.com", "老板", "me@x.com", "季度\"报告\"",
                    "high", {"VIP"},      "s",           true,      "fw@x.com", {MailAtt{"a.pdf", 0}},
                    "D:/m1", true,        true};
  // Only three fields are set. The others come from the struct's own defaults, and the golden text
  // shows them as 0, false, empty strings or empty lists, while via and savedPath are left out.
  MailItemView bare;
  bare.id = "m2";
  bare.account_id = "a1";
  bare.level = "low";
  p.items = {item, bare};
  // The err has no key and the fix has one: the first is written as "err" alone, the second as
  // "fix", "fixKey" and "fixArgs" side by side.
  MailCheckView check{"c1", 1700000000000, "a1", "me@x.com", true, 10, 4, 2, 2,
                      LocalizedText{"IMAP: 超时", std::nullopt, Json::object()},
                      LocalizedText{"稍后再试", "msg.mail.fix.retry", Json::object({{"m", 5}})}};
  // A time of 0 and an empty address are still written; only the absent err and fix drop out.
  MailCheckView quiet{"c2", 0, "a1", "", false, 1, 0, 0, 0, std::nullopt, std::nullopt};
  p.checks = {check, quiet};
  p.checking = true;
  return p;
}

// The event text keeps each record's declared order; the reply value the byte order.
TEST(MailRecords, StateGoldenTexts) {
  // The adjacent literals are joined into one string, so the expected text has no white space
  // between its parts. A localized text is flattened into its owner: the account's error gives
  // "err", "errKey" and "errArgs", not a nested object.
  EXPECT_EQ(
      mail_state_payload_to_json(full_state()),
      R"j({"accounts":[{"id":"a1","kind":"gmail","address":"me@x.com","host":"imap.gmail.com","port":65535,"ai":true,"status":"error","lastCheck":1700000000000,"err":"登录失败","errKey":"err.mail.login","errArgs":{"host":"imap.gmail.com"}},)j"
      R"j({"id":"a2","kind":"qq","address":"q@qq.com","host":"imap.qq.com","port":993,"ai":false,"status":"never"}],)j"
      R"j("settings":{"saveDir":"D:\\览匣资料\\邮件","interval":30,"autoDays":5,"manualDays":10,"vip":["boss@x.com"]},)j"
      R"j("items":[{"id":"m1","accountId":"a1","at":1700000000000,"from":"b@x.com","fromName":"老板","to":"me@x.com","subject":"季度\"报告\"","level":"high","reasons":["VIP"],"summary":"s","forwarded":true,"via":"fw@x.com","attachments":[{"name":"a.pdf","kb":0}],"savedPath":"D:/m1","originalAvailable":true,"isNew":true},)j"
      R"j({"id":"m2","accountId":"a1","at":0,"from":"","fromName":"","to":"","subject":"","level":"low","reasons":[],"summary":"","forwarded":false,"attachments":[],"originalAvailable":false,"isNew":false}],)j"
      R"j("checks":[{"id":"c1","at":1700000000000,"accountId":"a1","address":"me@x.com","manual":true,"days":10,"found":4,"fresh":2,"saved":2,"err":"IMAP: 超时","fix":"稍后再试","fixKey":"msg.mail.fix.retry","fixArgs":{"m":5}},)j"
      R"j({"id":"c2","at":0,"accountId":"a1","address":"","manual":false,"days":1,"found":0,"fresh":0,"saved":0}],"checking":true})j");

  // The same keys are present as above, only sorted at every level. Since "A" sorts before "K",
  // errArgs now precedes errKey, and "checking" comes before "checks".
  EXPECT_EQ(
      json_write(serialize_mail_state_payload(full_state())),
      R"j({"accounts":[{"address":"me@x.com","ai":true,"err":"登录失败","errArgs":{"host":"imap.gmail.com"},"errKey":"err.mail.login","host":"imap.gmail.com","id":"a1","kind":"gmail","lastCheck":1700000000000,"port":65535,"status":"error"},)j"
      R"j({"address":"q@qq.com","ai":false,"host":"imap.qq.com","id":"a2","kind":"qq","port":993,"status":"never"}],"checking":true,)j"
      R"j("checks":[{"accountId":"a1","address":"me@x.com","at":1700000000000,"days":10,"err":"IMAP: 超时","fix":"稍后再试","fixArgs":{"m":5},"fixKey":"msg.mail.fix.retry","found":4,"fresh":2,"id":"c1","manual":true,"saved":2},)j"
      R"j({"accountId":"a1","address":"","at":0,"days":1,"found":0,"fresh":0,"id":"c2","manual":false,"saved":0}],)j"
      R"j("items":[{"accountId":"a1","at":1700000000000,"attachments":[{"kb":0,"name":"a.pdf"}],"forwarded":true,"from":"b@x.com","fromName":"老板","id":"m1","isNew":true,"level":"high","originalAvailable":true,"reasons":["VIP"],"savedPath":"D:/m1","subject":"季度\"报告\"","summary":"s","to":"me@x.com","via":"fw@x.com"},)j"
      R"j({"accountId":"a1","at":0,"attachments":[],"forwarded":false,"from":"","fromName":"","id":"m2","isNew":false,"level":"low","originalAvailable":false,"reasons":[],"subject":"","summary":"","to":""}],)j"
      R"j("settings":{"autoDays":5,"interval":30,"manualDays":10,"saveDir":"D:\\览匣资料\\邮件","vip":["boss@x.com"]}})j");

  // A default state still writes every list as [] and the settings as a whole object, so whoever
  // reads it finds all five top-level keys.
  EXPECT_EQ(mail_state_payload_to_json(MailStatePayload{}),
            R"j({"accounts":[],"settings":{"saveDir":"","interval":0,"autoDays":0,"manualDays":0,"vip":[]},"items":[],"checks":[],"checking":false})j");
  EXPECT_EQ(json_write(serialize_mail_state_payload(MailStatePayload{})),
            R"j({"accounts":[],"checking":false,"checks":[],"items":[],"settings":{"autoDays":0,"interval":0,"manualDays":0,"saveDir":"","vip":[]}})j");
  // The reply of mail.check_now is an array of these values.
  EXPECT_EQ(json_write(serialize_mail_check_view(full_state().checks[1])),
            R"j({"accountId":"a1","address":"","at":0,"days":1,"found":0,"fresh":0,"id":"c2","manual":false,"saved":0})j");
}

// key and args go together: without a key neither is written, even though the record still holds
// an empty args object. The line break in the first text is written as the escape \n.
TEST(MailRecords, NoticeText) {
  EXPECT_EQ(notice_payload_to_json(NoticePayload{"warn", "磁盘\n满了", "msg.disk.full", Json::object({{"n", 2}})}),
            R"j({"kind":"warn","text":"磁盘\n满了","key":"msg.disk.full","args":{"n":2}})j");
  EXPECT_EQ(notice_payload_to_json(NoticePayload{"ok", "好了", std::nullopt, Json::object()}),
            R"j({"kind":"ok","text":"好了"})j");
}

// Settings that were read and not changed must be written back as the same bytes. An interval of 0
// is read as it stands, with no lower limit applied.
TEST(MailRecords, SettingsStoredTextRoundTrip) {
  const std::string stored = R"j({"saveDir":"D:\\览匣资料\\邮件","interval":0,"autoDays":60,"manualDays":1,"vip":["a@x.com","\u0001"]})j";
  auto read = mail_settings_from_json(stored);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->vip[1], "\x01");
  EXPECT_EQ(mail_settings_to_json(*read), stored);
}

TEST(MailRecords, SettingsReading) {
  // All four rows below must give this one record: with unknown keys of any nesting, with keys in
  // another order, as an array by position, and with white space around the text. The last row is
  // an ordinary literal because it needs real line breaks and tabs, which a raw one would keep as
  // backslashes.
  const MailSettings expect{"d", 15, 1, 60, {"v"}};
  struct Good {
    const char* text;
  } good[] = {
      {R"j({"saveDir":"d","x":{"y":[1,null]},"interval":15,"autoDays":1,"manualDays":60,"vip":["v"],"z":-1.5})j"},
      {R"j({"vip":["v"],"manualDays":60,"autoDays":1,"interval":15,"saveDir":"d"})j"},
      {R"j(["d",15,1,60,["v"]])j"},
      {" \n\t{\"saveDir\":\"d\",\"interval\":15,\"autoDays\":1,\"manualDays\":60,\"vip\":[\"v\"]}\r\n"},
  };
  for (const auto& g : good) {
    auto r = mail_settings_from_json(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error().message;
    EXPECT_EQ(*r, expect) << g.text;
  }

  // Columns count from 1 and point at the last byte taken. For -1, the text up to "interval": is
  // 26 bytes, so the number ends at 28. A missing field shows only at the closing brace, here 56,
  // while a duplicate is refused right after its second key, at 24, before the value is read.
  // Empty text gives column 0.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"j({"saveDir":"d","interval":0,"autoDays":1,"manualDays":1})j", "missing field `vip` at line 1 column 56"},
      {R"j({"saveDir":"d","interval":-1,"autoDays":1,"manualDays":1,"vip":[]})j",
       "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"j({"saveDir":"d","interval":1.5,"autoDays":1,"manualDays":1,"vip":[]})j",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
      {R"j({"saveDir":"d","saveDir":"e"})j", "duplicate field `saveDir` at line 1 column 24"},
      {R"j({"saveDir":"d","interval":1,"autoDays":1,"manualDays":1,"vip":[1]})j",
       "invalid type: integer `1`, expected a string at line 1 column 64"},
      {R"j(["d",1,1,1])j", "invalid length 4, expected struct MailSettings with 5 elements at line 1 column 11"},
      {R"j(["d",1,1,1,[],0])j", "trailing characters at line 1 column 15"},
      {R"j("x")j", "invalid type: string \"x\", expected struct MailSettings at line 1 column 3"},
      {R"j({"saveDir":"d","interval":1,"autoDays":1,"manualDays":1,"vip":[]} x)j",
       "trailing characters at line 1 column 67"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& b : bad) {
    auto r = mail_settings_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

TEST(MailRecords, AttachmentListReadingAndRoundTrip) {
  EXPECT_EQ(mail_attachments_to_json({}), "[]");
  // 18446744073709551615 is the largest u64. A reader that went through a double would round it,
  // so the round trip also proves that sizes are kept as integers.
  const std::string stored = R"j([{"name":"合同.pdf","kb":18446744073709551615},{"name":"","kb":0}])j";
  auto read = mail_attachments_from_json(stored);
  ASSERT_TRUE(read) << read.error().message;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*read, (std::vector<MailAtt>{{"合同.pdf", UINT64_MAX}, {"", 0}}));
  EXPECT_EQ(mail_attachments_to_json(*read), stored);

  // One list may mix both forms, and within an object the order of keys does not matter and
  // unknown ones are skipped.
  auto mixed = mail_attachments_from_json(R"j([["a",1],{"kb":2,"extra":true,"name":"b"}])j");
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, (std::vector<MailAtt>{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(mail_attachments_from_json("[]").value().empty());

  // Columns count from the start of the whole text, not of the element: the second element's
  // missing name is reported at its closing brace, 29. An object in place of the list is refused
  // at its first byte, before anything is taken, hence column 0.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"j([{"name":"a","kb":1},{"kb":2}])j", "missing field `name` at line 1 column 29"},
      {R"j([{}])j", "missing field `name` at line 1 column 3"},
      {R"j([{"name":"a","kb":-1}])j", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"j([["a",1,2]])j", "trailing characters at line 1 column 9"},
      {R"j([["a"]])j", "invalid length 1, expected struct MailAtt with 2 elements at line 1 column 6"},
      {R"j({"name":"a","kb":1})j", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"j([{"name":"a","name":"b","kb":1}])j", "duplicate field `name` at line 1 column 19"},
  };
  for (const auto& b : bad) {
    auto r = mail_attachments_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

TEST(MailRecords, IssuesKeepOnlyTheAdvicesKey) {
  LocalizedText fix{"检查密码", "msg.mail.fix.password", Json::object({{"kind", "qq"}})};
  // The error's code and message are joined as "E_AUTH: 登录被拒", while its own key and arguments are
  // dropped. The advice passes through whole.
  MailIssue from_api =
      mail_issue_from_api_error(api_error("E_AUTH", "err.mail.auth", "登录被拒", Json::object({{"a", 1}})), fix);
  EXPECT_EQ(from_api.err, (LocalizedText{"E_AUTH: 登录被拒", std::nullopt, Json::object()}));
  EXPECT_EQ(from_api.fix, fix);

  DbError db;
  db.msg = "database is locked";
  // A database error has no code put in front: its message alone becomes the text, again with no
  // key.
  MailIssue from_db = mail_issue_from_db_error(db, fix);
  EXPECT_EQ(from_db.err, (LocalizedText{"database is locked", std::nullopt, Json::object()}));
  EXPECT_EQ(from_db.fix, fix);
}

}  // namespace
}  // namespace qv
