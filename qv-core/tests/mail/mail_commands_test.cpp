// The "mail." commands through the dispatcher, on a real library.
#include <filesystem>
#include <fstream>

#include "qv-core/state/threads.h"
#include "qv-core/tests/mail/mail_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Sends the mail commands by name with JSON arguments, as a caller of the dispatcher would, and
// checks both the answer and what it left behind in tables, credentials, log, pushed states and
// opened links. call() gives the raw result, text() its JSON or "ERR " with the error's JSON, and
// outcome() the error's code and key. Refusals are paired with checks that nothing was stored,
// opened or sent to a server. Sessions run against the scripted mailbox, and open_fails makes the
// opener fail.
class MailCommandsTest : public MailTest {};

// Malformed arguments are errors, while well-formed but unusable ones are answered with ok:false.
// The address is judged first, then the host, then the password: "@b.com" with both others empty
// reports the address, and an empty password without a host reports the host. The last row matches
// the seeded account despite its blanks, capitals and different kind.
TEST_F(MailCommandsTest, NewAccountArgumentsAreRefusedOrAnsweredWithoutConnecting) {
  // Gives the duplicate row something to collide with. It is also the one account and the one
  // password that the counts at the end expect.
  seed_account("dup@example.com");
  struct Case {
    const char* args;
    const char* expect;  // "ERR <code> <key>" or the msgKey of an ok:false answer
  } cases[] = {
      {R"({"kind":"QQ","address":"a@b.com","password":"x"})", "ERR E_BAD_ARGS err.mail.unknownEmailType"},
      {R"({"kind":"Gmail","address":"a@b.com","password":"x"})", "ERR E_BAD_ARGS err.mail.unknownEmailType"},
      {R"({"kind":"imap","address":"a@b.com","password":"x","host":"h","port":70000})",
       "ERR E_BAD_ARGS err.mail.invalidParameters"},
      {R"({"kind":"imap","address":"a@b.com"})", "ERR E_BAD_ARGS err.mail.invalidParameters"},
      {R"(5)", "ERR E_BAD_ARGS err.mail.invalidParameters"},
      {R"({"kind":"imap","address":"a@b.com","password":"x","host":"127.0.0.1\u0000.example.com"})",
       "ERR E_BAD_ARGS err.mail.invalidParameters"},
      {R"({"kind":"imap","address":"a@b.com","password":" \t\u3000 ","host":"h"})", "msg.mail.why.noPassword"},
      {R"({"kind":"imap","address":"@b.com","password":"","host":""})", "msg.mail.why.badAddress"},
      {R"({"kind":"imap","address":"a@bcom","password":"x","host":"h"})", "msg.mail.why.badAddress"},
      {R"({"kind":"imap","address":"a b@b.com","password":"x","host":"h"})", "msg.mail.why.badAddress"},
      {R"({"kind":"imap","address":"a@b.com","password":""})", "msg.mail.why.noHost"},
      {R"({"kind":"imap","address":"a@b.com","password":"x","host":"  "})", "msg.mail.why.noHost"},
      {R"({"kind":"qq","address":" DUP@Example.COM ","password":"x"})", "msg.mail.why.duplicate"},
  };
  for (const auto& c : cases) {
    auto r = call("mail.test", c.args);
    std::string got;
    if (!r) {
      got = "ERR " + r.error().code + " " + r.error().key.value_or("-");
    } else {
      // A finding comes back as a successful call, so the reason is read from msgKey and not from
      // an error.
      ASSERT_EQ(*r->find("ok"), Json(false)) << c.args;
      got = *r->find("msgKey")->as_string();
    }
    EXPECT_EQ(got, c.expect) << c.args;
  }
  EXPECT_EQ(box->sessions, 0) << "no pre-check finding may reach a server";
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_account"), 1);
  EXPECT_EQ(creds->size(), 1u);
}

// The connection test signs in, counts the inbox and leaves. It goes through the password cleaning
// of each kind, and the end result must be an empty account table and an empty credential store.
TEST_F(MailCommandsTest, TestConnectsReadOnlyWithTheCleanedPasswordAndStoresNothing) {
  box->messages[1] = {mail_text("m1@x", "hello")};
  box->messages[2] = {mail_text("m2@x", "hello")};
  // The host is trimmed but this kind's password is not: the space, tab and wide space inside it
  // must arrive unchanged. An address with two @ signs passes the check before connecting.
  auto r = call("mail.test", R"({"kind":"imap","address":"a@@b.com","password":"abcd efgh\tijkl\u3000mnop","host":" 127.0.0.1 "})");
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  EXPECT_EQ(json_write(*r),
            R"({"inbox":2,"msg":"连接成功：已用只读方式打开收件箱，然后马上退出。没有改动任何邮件。","msgArgs":{},"msgKey":"msg.mail.ok.connected","ok":true})");
  EXPECT_EQ(box->last_password, "abcd efgh\tijkl\u3000mnop") << "a login password is used as typed";
  // The whole session is an open followed by a logout, so the connection is closed even though
  // nothing else was asked of it.
  EXPECT_EQ(box->log_copy(), (std::vector<std::string>{"open", "logout"}));
  // A provider's app password is a code: every blank goes, wherever it stands.
  // A login password of kind "imap" keeps its blanks.
  struct Case {
    const char* kind;
    const char* address;
    const char* typed;
    // What the mailbox must receive. For the four provider kinds this also covers no-break, wide
    // and em spaces, which a plain ASCII trim would leave in place.
    const char* sent;
  } kinds[] = {
      {"gmail", "g@gmail.com", " abcd efgh ijkl mnop ", "abcdefghijklmnop"},
      {"qq", "q@qq.com", " abcd\tefgh\u00a0ijkl ", "abcdefghijkl"},
      {"163", "n@163.com", "ABCD EFGH\u3000IJKL\n", "ABCDEFGHIJKL"},
      {"126", "n@126.com", "abcd\u2003efgh ijkl", "abcdefghijkl"},
      {"imap", "i@b.com", " abcd efgh ", " abcd efgh "},
  };
  for (const auto& k : kinds) {
    auto typed = call("mail.test", json_write(Json::object({{"kind", k.kind}, {"address", k.address},
                                                            {"password", k.typed}, {"host", "127.0.0.1"}})));
    ASSERT_TRUE(typed) << k.kind;
    EXPECT_EQ(box->last_password, k.sent) << k.kind;
  }
  // A password of 10240 characters must arrive whole, neither refused nor cut.
  const std::string long_password(10240, 'p');
  auto long_reply = call("mail.test", json_write(Json::object({{"kind", "imap"}, {"address", "a@b.com"},
                                                                {"password", long_password}, {"host", "127.0.0.1"}})));
  ASSERT_TRUE(long_reply);
  EXPECT_EQ(box->last_password, long_password);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_account"), 0);
  EXPECT_EQ(creds->size(), 0u);
  EXPECT_TRUE(pushes.empty());

  // From here on the server refuses the login. The answer is still a normal reply with ok:false,
  // carrying a reason and a remedy, and the failure is logged with the address.
  box->open_error = mail::ImapError{mail::ImapErrorKind::Auth, {}};
  EXPECT_EQ(text("mail.test", R"({"kind":"imap","address":"a@b.com","password":"x","host":"h"})"),
            R"({"fix":"请到网页版邮箱 → 设置里打开 IMAP，重新生成授权码，再删掉这个账户重新添加。授权码不是邮箱的登录密码。",)"
            R"("fixArgs":{},"fixKey":"msg.mail.fix.auth","msg":"邮箱登录失败：授权码不对，或者没有打开 IMAP 服务。",)"
            R"("msgArgs":{"name":{"key":"msg.mail.kind.other","text":"邮箱"}},"msgKey":"msg.mail.why.auth","ok":false})");
  auto entries = core->log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries.back().msg.find("测试连接 a@b.com 没成功"), std::string::npos);
}

// Adding answers with the new id first and runs the first check on another thread. The one mail in
// the box is dated now, so that check finds exactly one new message.
TEST_F(MailCommandsTest, AddStoresTheAccountAndItsPasswordThenChecksItOnce) {
  box->messages[3] = {mail_text("m3@x", "季度报告"), std::nullopt, now_ms()};
  auto r = call("mail.add_account", R"({"kind":"imap","address":" New@Example.com ","password":"ab cd","host":"127.0.0.1","port":1993})");
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  const std::string id = *r->find("id")->as_string();
  EXPECT_TRUE(id.starts_with("mail_"));
  // 5 characters of "mail_" and 36 more make 41.
  EXPECT_EQ(id.size(), 41u);
  // The rows read below are written by the background check, so reading them before it ends would
  // be a race.
  ASSERT_TRUE(wait_for_on_demand_threads(10s));
  EXPECT_EQ(one_text("SELECT address||'|'||host||'|'||port||'|'||kind FROM mail_account WHERE id=?1", {id}),
            "new@example.com|127.0.0.1|1993|imap");
  // The result has two layers: reading the store may fail, and a successful read may find no
  // entry. Both are checked before the password is compared.
  auto pw = creds->read(kCredentialService, "mail:" + id);
  ASSERT_TRUE(pw && *pw);
  EXPECT_EQ(**pw, "ab cd");
  // The first check ran once, manual, for this account.
  EXPECT_EQ(box->count("open"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_check WHERE account_id=?1 AND manual=1 AND fresh=1", {id}), 1);
  EXPECT_EQ(one_text("SELECT status FROM mail_account WHERE id=?1", {id}), "ok");

  // The same address again, in other capitals.
  auto dup = call("mail.add_account", R"({"kind":"imap","address":"NEW@example.com","password":"x","host":"h"})");
  // The same finding that mail.test answers with ok:false is an error here, because the account
  // was not added. The message joins the reason and the remedy, and both also travel as separate
  // keyed texts in args.
  ASSERT_FALSE(dup);
  EXPECT_EQ(json_write(dup.error().to_json()),
            R"({"args":{"fix":{"key":"msg.mail.fix.duplicate","text":"不用重复添加。要换授权码，先删掉原来的账户再加。"},)"
            R"("why":{"key":"msg.mail.why.duplicate","text":"这个邮箱已经添加过了。"}},"code":"E_MAIL_ADD","key":"msg.mail.addFailed",)"
            R"("msg":"这个邮箱已经添加过了。不用重复添加。要换授权码，先删掉原来的账户再加。"})");

  // When the password cannot be saved, the account must not stay behind without one, so the count
  // below is still 1.
  creds->set_failing(true);
  EXPECT_EQ(outcome("mail.add_account", R"({"kind":"qq","address":"other@qq.com","password":"x"})"),
            "E_MAIL_CRED err.mail.appPasswordSaveFailed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_account"), 1);
}

// Removing keeps the account row and sets deleted_at, so the mail index that refers to it
// survives, while the password is deleted.
TEST_F(MailCommandsTest, RemoveMarksTheAccountDeletedAndDropsOnlyItsPassword) {
  const std::string id = seed_account("a@example.com");
  // A password without an account row. The store now holds two entries, the seeded one and this
  // one.
  ASSERT_TRUE(creds->write(kCredentialService, "mail:ghost", "z"));
  const size_t logs_before = core->log.entries().size();
  // An unknown id is not an error. The leftover password under that id is still deleted, which
  // takes the store from 2 entries to 1, and a state is pushed, but no log line is written because
  // no account was disconnected.
  EXPECT_EQ(text("mail.remove_account", R"({"id":"ghost"})"), "null");
  EXPECT_EQ(core->log.entries().size(), logs_before);
  EXPECT_EQ(creds->size(), 1u);
  EXPECT_EQ(pushes.size(), 1u);

  EXPECT_EQ(text("mail.remove_account", "{\"id\":\"" + id + "\"}"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_account WHERE deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(creds->size(), 0u);
  EXPECT_EQ(core->log.entries().back().msg, "已断开一个邮箱账户；邮件索引和本地副本已保留");
  // The push after the removal must already show the account gone.
  EXPECT_TRUE(pushes.back().accounts.empty());
}

// Fields are judged before the first write, so one bad value leaves all settings as they were. A
// field that is absent keeps its stored value, as manualDays does in the first call.
TEST_F(MailCommandsTest, SetSettingsChecksEverythingBeforeWritingAnything) {
  ASSERT_EQ(text("mail.set_settings", R"({"saveDir":" /data/mail ","interval":15,"autoDays":3,"vip":["a@x.com"]})"),
            "null");
  const std::string base = R"({"autoDays":3,"interval":15,"manualDays":10,"saveDir":"/data/mail","vip":["a@x.com"]})";
  // Reads the settings afresh on each call, so every comparison sees what was really stored.
  auto settings = [&] { return json_write(serialize_mail_settings(build_mail_state_settings())); };
  EXPECT_EQ(settings(), base);
  struct Case {
    const char* args;
    // A nullptr means the call succeeds and the settings still equal base: values of the wrong
    // type, a negative interval and 30.0 are passed over without an error.
    const char* result;  // error key, or the settings afterwards
  } cases[] = {
      {R"({"interval":45,"saveDir":"/other"})", "err.mail.invalidCheckInterval"},
      {R"({"saveDir":"   "})", "err.mail.saveFolderEmpty"},
      {R"({"interval":-15,"saveDir":5,"autoDays":"7","vip":"x"})", nullptr},
      {R"({"interval":30.0})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("mail.set_settings", c.args);
    if (c.result) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().key.value_or(""), c.result);
    } else {
      EXPECT_TRUE(r) << c.args;
    }
    // Also checked after a refusal. In the first case "/other" is a valid folder, yet it must not
    // be stored, because the interval beside it is refused.
    EXPECT_EQ(settings(), base) << c.args;
  }
  ASSERT_EQ(text("mail.set_settings",
                 R"({"autoDays":0,"manualDays":365,"interval":0,"vip":["  Boss@X.com ","boss@x.com","",7,"@y.org","BOSS@x.com"]})"),
            "null");
  EXPECT_EQ(settings(),
            R"({"autoDays":1,"interval":0,"manualDays":60,"saveDir":"/data/mail","vip":["boss@x.com","@y.org","boss@x.com"]})");
  // An empty list clears the VIPs, whereas leaving the field out would keep them.
  ASSERT_EQ(text("mail.set_settings", R"({"vip":[]})"), "null");
  EXPECT_EQ(settings(), R"({"autoDays":1,"interval":0,"manualDays":60,"saveDir":"/data/mail","vip":[]})");
}

// Turning on needs a chosen model; turning off does not.
TEST_F(MailCommandsTest, SetAiNeedsAChosenModelOnlyToTurnOn) {
  const std::string id = seed_account("a@example.com");
  // Set directly in the table, because the command refuses to turn it on while no model is chosen.
  // The refusal must then leave this 1 untouched.
  ASSERT_TRUE(db_execute(db(), "UPDATE mail_account SET ai=1 WHERE id=?1", {id}));
  EXPECT_EQ(outcome("mail.set_ai", "{\"id\":\"" + id + "\",\"on\":true}"), "E_NO_LLM err.mail.aiModelNotSelected");
  EXPECT_EQ(count("SELECT ai FROM mail_account WHERE id=?1", {id}), 1);
  // Just a real true counts as on. The string "true" is read as off, so the flag falls to 0
  // without an error.
  EXPECT_EQ(text("mail.set_ai", "{\"id\":\"" + id + "\",\"on\":\"true\"}"), "null");
  EXPECT_EQ(count("SELECT ai FROM mail_account WHERE id=?1", {id}), 0);
  EXPECT_EQ(text("mail.set_ai", R"({"id":"nobody","on":false})"), "null");
}

// The names are near misses: too short, a capital, a plural, a trailing blank and the bare prefix.
// Matching must be exact, and the error must repeat the name unshortened, with its prefix and the
// blank.
TEST_F(MailCommandsTest, UnknownNamesOfTheFamilyAreRefusedWithTheWholeName) {
  for (const char* name : {"mail.stat", "mail.State", "mail.states", "mail.check_now ", "mail."}) {
    EXPECT_EQ(text(name), std::string(R"(ERR {"args":{"other":")") + name +
                              R"("},"code":"E_BAD_CMD","key":"err.core.unknownCommand","msg":"未知命令：)" + name +
                              "\"}");
  }
}

// A kind that is missing or not a string has a different error from one that has no page. The
// argument may also come as the first element of an array.
TEST_F(MailCommandsTest, OpenHelpOpensOnlyTheTwoKnownPages) {
  EXPECT_EQ(outcome("mail.open_help", "{}"), "E_BAD_ARGS err.mail.helpEmailTypeRequired");
  EXPECT_EQ(outcome("mail.open_help", R"({"kind":5})"), "E_BAD_ARGS err.mail.helpEmailTypeRequired");
  EXPECT_EQ(outcome("mail.open_help", R"({"kind":"163"})"), "E_BAD_ARGS err.mail.helpLinkUnavailable");
  EXPECT_EQ(outcome("mail.open_help", R"({"kind":"imap"})"), "E_BAD_ARGS err.mail.helpLinkUnavailable");
  EXPECT_EQ(text("mail.open_help", R"({"kind":"qq"})"), R"({"opened":true})");
  EXPECT_EQ(text("mail.open_help", R"(["gmail"])"), R"({"opened":true})");
  // Two entries after six calls: the four refusals opened nothing.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].starts_with("https://") && opened[0].ends_with("/detail/106/985"));
  EXPECT_TRUE(opened[1].starts_with("https://") && opened[1].ends_with("/apppasswords"));
  open_fails = true;
  EXPECT_EQ(outcome("mail.open_help", R"({"kind":"qq"})"), "E_OPEN err.mail.systemBrowserRequestFailed");
}

// A message is named either by a file id, by a source id, or by an account together with a message
// key. Mixing groups, naming none, adding a url or passing an array is refused before any lookup.
TEST_F(MailCommandsTest, OpenOriginalRefusesAnythingButOneGroupOfIdsBeforeLooking) {
  // The two sides of the length limit. The key of 1200 characters passes the check and fails in
  // the lookup with E_NO_ORIGINAL, while 1201 is refused as an argument.
  const std::string key1200(1200, 'k'), key1201(1201, 'k');
  struct Case {
    std::string args;
    const char* expect;
  } cases[] = {
      {R"(["f1"])", "E_BAD_ARGS err.mail.invalidOriginalEmailParameter"},
      {R"({"fileId":"f1","url":"https://mail.example.com/"})", "E_BAD_ARGS err.mail.invalidOriginalEmailLink"},
      {R"({})", "E_BAD_ARGS err.mail.invalidMailIdentifiers"},
      {R"({"fileId":"f1","sourceId":"s1"})", "E_BAD_ARGS err.mail.invalidMailIdentifiers"},
      {R"({"accountId":"a"})", "E_BAD_ARGS err.mail.validNameRequired"},
      {R"({"fileId":null})", "E_BAD_ARGS err.mail.validNameRequired"},
      {R"({"fileId":"   "})", "E_BAD_ARGS err.mail.validNameRequired"},
      {R"({"accountId":"a","messageKey":")" + key1201 + "\"}", "E_BAD_ARGS err.mail.validNameRequired"},
      {R"({"accountId":"a","messageKey":")" + key1200 + "\"}", "E_NO_ORIGINAL err.mail.gmailOriginalUnavailable"},
      {R"({"fileId":"no-such-file"})", "E_NO_ORIGINAL err.mail.gmailOriginalUnavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("mail.open_original", c.args), c.expect) << c.args;
  // With half of a pair given, the error names the missing half, so the caller learns which field
  // to supply.
  auto r = call("mail.open_original", R"({"accountId":"a"})");
  EXPECT_EQ(json_write(r.error().args), R"({"name":"messageKey"})");
  EXPECT_TRUE(opened.empty());
}

// Both accounts hold the same message and the same locator and differ in kind, so the refusal for
// the second comes from the kind and not from missing data.
TEST_F(MailCommandsTest, OpenOriginalOpensTheGmailSearchForAStoredMessage) {
  const std::string gmail = seed_account("me@gmail.com", "gmail", "pw", 1);
  const std::string qq = seed_account("me@qq.com", "qq", "pw", 2);
  for (const auto& acc : {gmail, qq}) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,"
                           "from_name,subject,level,score,reasons,summary,first_seen_at,check_id) VALUES('ws_personal',"
                           "?1,'mid:a.b@x.org','INBOX',1,1,1,'a@x.org','A','s','low',0,'[]','s',1,'c')",
                           {acc}));
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) "
                           "VALUES('ws_personal',?1,'mid:a.b@x.org','<a.b@x.org>')",
                           {acc}));
  }
  // The account id is sent with blanks around it and must still match.
  EXPECT_EQ(text("mail.open_original", "{\"accountId\":\" " + gmail + " \",\"messageKey\":\"mid:a.b@x.org\"}"),
            R"({"opened":true})");
  ASSERT_EQ(opened.size(), 1u);
  // The address and the search text are percent-encoded: @ becomes %40, the angle brackets of the
  // message id become %3C and %3E, and the colons %3A. The search covers all folders, so an
  // archived mail is found too.
  EXPECT_EQ(opened[0], "https://mail.google.com/mail/u/me%40gmail.com/#search/rfc822msgid%3A%3Ca.b%40x.org%3E%20in%3Aanywhere");
  EXPECT_EQ(outcome("mail.open_original", "{\"accountId\":\"" + qq + "\",\"messageKey\":\"mid:a.b@x.org\"}"),
            "E_NO_ORIGINAL err.mail.gmailOriginalUnavailable");
  open_fails = true;
  EXPECT_EQ(outcome("mail.open_original", "{\"accountId\":\"" + gmail + "\",\"messageKey\":\"mid:a.b@x.org\"}"),
            "E_OPEN err.mail.browserOpenFailed");
}

// A folder is opened if a stored message names it as its saved path and it exists as a folder. The
// three paths cover an existing folder, one that is gone, and a plain file.
TEST_F(MailCommandsTest, RevealOpensOnlyAnExistingFolderWhereMailWasSaved) {
  const std::string id = seed_account("a@example.com");
  const auto saved = dir.path() / "saved";
  const auto gone = dir.path() / "gone";
  std::filesystem::create_directories(saved);
  std::ofstream(dir.path() / "file.txt") << "x";
  int uid = 0;
  for (const auto& p : {saved, gone, dir.path() / "file.txt"}) {
    // Gives each row its own uid and key, k1 to k3, so the three inserts do not collide.
    ++uid;
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,"
                           "from_name,subject,level,score,reasons,summary,saved_path,first_seen_at,check_id) VALUES("
                           "'ws_personal',?1,?2,'INBOX',1,?3,1,'a@x.org','A','s','low',0,'[]','s',?4,1,'c')",
                           {id, "k" + std::to_string(uid), uid, p.string()}));
  }
  auto args = [](const std::string& p) { return json_write(Json::object({{"path", p}})); };
  EXPECT_EQ(outcome("mail.reveal", args("saved")), "E_BAD_ARGS err.mail.invalidSavedEmailFolder");
  // This path leads to the same folder but is not written as it was stored, so it is refused.
  EXPECT_EQ(outcome("mail.reveal", args(saved.string() + "/../saved")), "E_BAD_ARGS err.mail.invalidSavedEmailFolder");
  // The parent folder exists, but no message was saved to it directly.
  EXPECT_EQ(outcome("mail.reveal", args(dir.path().string())), "E_BAD_ARGS err.mail.invalidSavedEmailFolder");
  EXPECT_EQ(outcome("mail.reveal", args((dir.path() / "file.txt").string())),
            "E_BAD_ARGS err.mail.invalidSavedEmailFolder");
  // A path that was recorded but has vanished has its own error, so the user hears that the folder
  // is missing and not that the request was wrong.
  EXPECT_EQ(outcome("mail.reveal", args(gone.string())), "E_NOT_FOUND err.mail.mailFolderMissing");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(text("mail.reveal", args(saved.string())), "null");
  EXPECT_EQ(opened, std::vector<std::string>{saved.string()});
  open_fails = true;
  auto r = call("mail.reveal", args(saved.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E_OPEN");
  EXPECT_EQ(r.error().key.value_or(""), "err.mail.folderOpenFailed");
  // The opener's own failure is passed on as a keyed object under "e", not as flat text.
  EXPECT_TRUE(r.error().args.find("e")->is_object()) << json_write(r.error().to_json());
}

// An id that is blank or not a string is reported as missing, and an id without an account as not
// found. While a check is running the command answers busy at once and does not wait its turn.
TEST_F(MailCommandsTest, RetryChecksOneLiveAccountAndNeverQueues) {
  const std::string id = seed_account("a@example.com");
  EXPECT_EQ(outcome("mail.retry_account", R"({"accountId":"  "})"), "E_BAD_ARGS err.mail.retryAccountIdMissing");
  EXPECT_EQ(outcome("mail.retry_account", R"({"accountId":5})"), "E_BAD_ARGS err.mail.retryAccountIdMissing");
  EXPECT_EQ(outcome("mail.retry_account", R"({"accountId":"ghost"})"), "E_NOT_FOUND err.mail.emailAccountNotFound");
  // Set by hand to stand for a running check. It must be lowered again, or the valid retry below
  // would also be refused.
  mail_state(*core).checking = true;
  EXPECT_EQ(outcome("mail.retry_account", "{\"accountId\":\"" + id + "\"}"), "E_MAIL_BUSY err.mail.emailCheckInProgress");
  mail_state(*core).checking = false;
  // The blanks around the id are trimmed. The answer is a list with one check, marked as manual
  // although it was asked for as a retry.
  auto r = call("mail.retry_account", "{\"accountId\":\" " + id + " \"}");
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*(*r->as_array())[0].find("accountId"), Json(id));
  EXPECT_EQ(*(*r->as_array())[0].find("manual"), Json(true));
}

}  // namespace
}  // namespace qv::testing
