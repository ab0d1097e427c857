/*
 * Builds the two-part messages shown when a mail account cannot be read or added: a reason and an
 * advice, each a catalogue key with its Chinese text. Most builders go through `pair`; a failed
 * login is put together by hand because its reason carries the provider's label as a nested text.
 * Values such as counts are written into the Chinese text and also passed as named arguments, so
 * the two must be kept in step. Database failures take their reason from the error and only their
 * advice from here.
 */
#include "qv-core/mail/mail_issues.h"

#include <string>

#include "qv-mail/text.h"

namespace qv {

namespace {

// `why_args` go to the reason alone; an advice built here has no arguments, so its catalogue text
// must not expect any.
MailIssue pair(std::string_view why_key, std::string why, std::string_view fix_key, std::string fix,
               Json why_args = Json::object()) {
  return MailIssue{new_keyed_text(why_key, std::move(why), std::move(why_args)),
                   new_keyed_text(fix_key, std::move(fix))};
}

// Server texts can be long; the page shows a short line of them.
constexpr size_t kProtocolDetailChars = 120;

}  // namespace

LocalizedText mail_kind_label(std::string_view kind) {
  if (kind == "qq") return new_keyed_text("msg.mail.kind.qq", "QQ 邮箱");
  if (kind == "163") return new_keyed_text("msg.mail.kind.n163", "163 邮箱");
  if (kind == "126") return new_keyed_text("msg.mail.kind.n126", "126 邮箱");
  // The name carries no key, so it reads the same in every language.
  if (kind == "gmail") return LocalizedText{"Gmail", std::nullopt, Json::object()};
  // Any kind not listed above, an empty one included, gets the general word for a mailbox.
  return new_keyed_text("msg.mail.kind.other", "邮箱");
}

MailIssue mail_issue_for_imap_error(std::string_view kind, const mail::ImapError& error) {
  using K = mail::ImapErrorKind;
  // Every case but Protocol returns from inside the switch; Protocol breaks out to the general
  // server-error text below it.
  switch (error.kind) {
    case K::Auth: {
      // Gmail has its own text because it asks for an app password, where the other kinds speak of
      // an authorization code and of turning IMAP on.
      if (kind == "gmail") {
        return pair("msg.mail.why.gmailAuth", "Gmail 登录失败：应用专用密码不对，或者已经在 Google 账户里删掉了。",
                    "msg.mail.fix.gmailAuth",
                    "请到 Google 账户 → 安全性 → 应用专用密码，重新生成一个 16 个字母的密码，再删掉这个账户重新添加。"
                    "不要填 Gmail 的登录密码。");
      }
      const LocalizedText label = mail_kind_label(kind);
      LocalizedText why = new_keyed_text("msg.mail.why.auth", label.text + "登录失败：授权码不对，或者没有打开 IMAP 服务。",
                                         Json::object({{"name", label.text}}));
      // The argument is first set as plain text and then given again as the label itself, which
      // brings its own key along. For kind "qq" the Chinese reason begins "QQ 邮箱登录失败".
      why = add_keyed_text_arg(std::move(why), "name", label);
      return MailIssue{std::move(why),
                       new_keyed_text("msg.mail.fix.auth",
                                      "请到网页版邮箱 → 设置里打开 IMAP，重新生成授权码，再删掉这个账户重新添加。"
                                      "授权码不是邮箱的登录密码。")};
    }
    case K::Connect:
      return pair("msg.mail.why.connect", "连不上邮箱服务器。", "msg.mail.fix.connect",
                  "请检查网络；如果是“其他邮箱”，再核对服务器地址和端口（一般是 993）。");
    case K::Tls:
      return pair("msg.mail.why.tls", "邮箱服务器的安全证书不对，览匣没有连接。", "msg.mail.fix.tls",
                  "请确认服务器地址写对了。公司或学校的网络有时会拦截加密连接，可以换个网络再试。");
    case K::Timeout:
      // The page promises a fixed wait; a session's own time-out is an implementation detail.
      return pair("msg.mail.why.timeout", "邮箱服务器 30 秒没有回应。", "msg.mail.fix.timeout",
                  "可能是网络慢，下次检查会再试。", Json::object({{"secs", "30"}}));
    case K::NotReadOnly:
      return pair("msg.mail.why.notReadOnly",
                  "邮箱服务器没有确认“只读打开”，览匣为了不改动你的邮件，停止了读取。", "msg.mail.fix.notReadOnly",
                  "这种情况很少见。请换一个邮箱试试，或者把这条提示告诉开发者。");
    case K::Protocol:
      break;
  }
  // Shortened once and used for both the text and the `detail` argument, so the two show the same
  // words.
  const std::string detail = mail::take_chars(error.text, kProtocolDetailChars);
  return pair("msg.mail.why.protocol", "邮箱服务器返回错误：" + detail, "msg.mail.fix.protocol",
              "下次检查会再试。如果一直这样，请删掉账户重新添加。", Json::object({{"detail", detail}}));
}

MailIssue mail_issue_no_credential() {
  return pair("msg.mail.why.noCredential", "找不到这个邮箱的授权码（系统密钥环和本程序自己的加密存储里都没有）。",
              "msg.mail.fix.noCredential", "请在系统设置 → 邮箱里删掉这个账户，再重新添加一次。");
}
MailIssue mail_issue_pending() {
  return pair("msg.mail.why.pending", "本次检查已保存进度，等待下次继续。", "msg.mail.fix.pending",
              "下次检查会优先继续固定范围。");
}
MailIssue mail_issue_pending_left(int64_t count) {
  // The number is passed as a string argument, and zero gets no special wording: a count of 12
  // reads "尚有 12 封", a count of 0 "尚有 0 封".
  const std::string n = std::to_string(count);
  return pair("msg.mail.why.pendingLeft", "本次已保存进度，尚有 " + n + " 封邮件待处理。", "msg.mail.fix.pendingLeft",
              "下次检查会优先继续这个固定范围，不会重查已完成邮件。", Json::object({{"count", n}}));
}
MailIssue mail_issue_bad_mails(uint32_t count) {
  const std::string n = std::to_string(count);
  return pair("msg.mail.why.badMails", "有 " + n + " 封邮件读不出来，已跳过。", "msg.mail.fix.badMails",
              "到网页版邮箱里查看这几封。其他邮件不受影响。", Json::object({{"count", n}}));
}
// `build_run_summary` prefers this issue to the one for unreadable messages when a run has both.
MailIssue mail_issue_uid_reset() {
  return pair("msg.mail.why.uidReset", "邮箱服务器的 UID 有效性已改变。览匣已安全重建固定检查范围，未续用旧 UID。",
              "msg.mail.fix.uidReset", "已处理的邮件仍按邮件标识去重。览匣会继续完成重建后的范围。");
}
MailIssue mail_issue_bad_address() {
  return pair("msg.mail.why.badAddress", "邮箱地址的格式不对。", "msg.mail.fix.badAddress",
              "检查一下有没有漏掉 @ 或者多打了空格。");
}
MailIssue mail_issue_no_host() {
  return pair("msg.mail.why.noHost", "还没填收信服务器（IMAP）。", "msg.mail.fix.noHost",
              "在邮箱的帮助页面里找“IMAP 服务器地址”，一般长这样：imap.example.com。");
}
MailIssue mail_issue_no_password() {
  return pair("msg.mail.why.noPassword", "授权码是空的。", "msg.mail.fix.noPassword",
              "把邮箱生成的授权码粘贴到上面的框里，再点“测试连接”。");
}
MailIssue mail_issue_duplicate() {
  return pair("msg.mail.why.duplicate", "这个邮箱已经添加过了。", "msg.mail.fix.duplicate",
              "不用重复添加。要换授权码，先删掉原来的账户再加。");
}

// These advices name the step that failed, not the cause; the cause comes from the database error
// they are paired with in `mail_issue_from_text`.
LocalizedText fix_db_save_progress() { return new_keyed_text("msg.mail.fix.dbSaveProgress", "本机资料库不能保存邮件进度。"); }
LocalizedText fix_db_write_index() { return new_keyed_text("msg.mail.fix.dbWriteIndex", "本机资料库不能写入邮件索引。"); }
LocalizedText fix_db_confirm_index() {
  return new_keyed_text("msg.mail.fix.dbConfirmIndex", "本机资料库不能确认邮件索引进度。");
}
LocalizedText fix_db_check_progress() {
  return new_keyed_text("msg.mail.fix.dbCheckProgress", "本机资料库不能保存邮件检查进度。");
}
LocalizedText fix_db_fix_scope() { return new_keyed_text("msg.mail.fix.dbFixScope", "本机资料库不能固定邮件检查范围。"); }
LocalizedText fix_db_read_progress() { return new_keyed_text("msg.mail.fix.dbReadProgress", "本机资料库不能读取邮件进度。"); }
LocalizedText fix_db_uid_change() { return new_keyed_text("msg.mail.fix.dbUidChange", "本机资料库不能记录 UID 变化。"); }

MailIssue mail_issue_from_text(const ApiError& e, LocalizedText fix) { return mail_issue_from_api_error(e, std::move(fix)); }

}  // namespace qv
