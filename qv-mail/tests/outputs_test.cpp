// Everything a mail check keeps of a message — the parsed fields, the summary,
// the score and the one-line text — over real-shaped messages, written out in
// full and compared with the answers the mail store has always recorded.
// Parsing and summarising may get faster; these answers may not move.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "qv-mail/parse.h"
#include "qv-mail/score.h"
#include "qv-mail/summary.h"
#include "qv-mail/text.h"
#include "qv-mail/tests/base64_lines.h"

namespace qv::mail {
namespace {

using namespace std::chrono;

// Length and a short digest, for bodies and attachment bytes too long to show.
std::string digest(std::string_view s) {
  // Exactly the 32 bytes a SHA-256 digest needs. They are unsigned so that the shift below yields
  // 0 to 15 and can index the digit string; a signed byte above 0x7F would give a negative index.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  // The size goes in front so that a change of length can be read straight from a failing answer.
  // Five attachment bytes give "5:08bb5e5d6eaa".
  std::string out = std::to_string(s.size()) + ":";
  static const char* k = "0123456789abcdef";
  // Six bytes make twelve hex digits, enough to notice a change while the expected line stays
  // short. Changing this count changes every digest written in the cases below.
  for (unsigned i = 0; i < 6; ++i) {
    // High half first, then low half, the usual hex order: byte 0x0a becomes "0a".
    out += k[md[i] >> 4];
    out += k[md[i] & 15];
  }
  return out;
}

// Line ends and tabs written visibly, so each field stays on its line.
std::string visible(std::string_view s) {
  std::string out;
  // Going byte by byte is fine for UTF-8: all bytes of a multi-byte character are 0x80 or above,
  // so none can match the three control characters, and Chinese text passes through whole.
  for (char c : s) {
    // Only CR, LF and tab are rewritten. A backslash is copied as it is, so the result is meant
    // for reading and comparing, not for turning back into the original text.
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

// The limit counts bytes before escaping, so about 40 Chinese characters already reach it. The
// quotes make an empty field show as "" and a trailing line end stay visible; a digest has no
// quotes, which tells the two forms apart.
std::string shown(std::string_view s) { return s.size() <= 120 ? "\"" + visible(s) + "\"" : digest(s); }

// One line per kept field, in the order the store writes them.
std::string outputs(const std::string& raw, std::string_view account, std::int64_t received, bool starred) {
  // A fixed Sunday, so that relative dates have one answer. From here 明天 is 03-11 and 下周五 is
  // 03-15, while a bare 周五 or 星期三 falls in the week just ending, 03-08 or 03-06. Moving this day
  // changes dates, scores and lines in the cases.
  const Date today{year{2024}, month{3}, day{10}};
  auto parsed = parse_mail(raw, account, received);
  // An empty optional becomes a plain answer of its own, so the case with no bytes at all is
  // compared like the others and nothing below dereferences a missing message.
  if (!parsed) return "not a message";
  const ParsedMail& m = *parsed;
  // The order is fixed by the data: the summary is made from the parsed message, and the score
  // needs both. Summary and score get the same day, or a deadline could be read against one date
  // and rated against another.
  const MailSummary s = summarize_mail(m, today);
  const MailScore sc = score_mail(m, s, {"@vip.example"}, today, starred);
  std::string out;
  // Sender name, recipients and subject go through visible(), so a line end inside a header would
  // show as an escape and not break the one-field-one-line layout. The flags print as 0 or 1, and
  // a missing via prints as "-".
  out += "key " + m.key + "\nid " + m.message_id + "\nfrom " + m.from_addr + " | " + visible(m.from_name) + "\nto " + visible(m.to) +
         "\nsubject " + visible(m.subject) + "\nbody " + shown(m.body) + "\nat " + std::to_string(m.at_ms) +
         "\nmarks html=" + std::to_string(m.has_html) + " fwd=" + std::to_string(m.forwarded) +
         " bulk=" + std::to_string(m.bulk) + " via=" + m.via.value_or("-") + "\n";
  // One line per attachment in the order the parser lists them, so a change of order fails as
  // well. A message without attachments prints no such line.
  for (const ParsedAttachment& a : m.attachments) {
    // A missing type prints as "-". The trailing word marks an attachment found inside an attached
    // message, such as 账目.xls below.
    out += "att " + a.name + " " + a.mime.value_or("-") + " " + digest(a.data) + (a.nested ? " nested" : "") + "\n";
  }
  // Empty lists leave the label and its blank, so the expected texts contain lines such as
  // "amounts " and "dates " that end in a space. An editor that strips trailing blanks would break
  // those cases.
  out += "summary " + shown(s.text) + "\namounts " + join(s.amounts, ",") + "\ndates " +
         join(deadline_labels(s.deadlines), ",") + "\nscore " + std::string(mail_level_name(sc.level)) + " " +
         std::to_string(sc.score) + (sc.security ? " security" : "") + " " + join(sc.reasons, ",") + "\nline " +
         visible(compose_summary_text(m, s)) + "\n";
  // The text ends with a line feed, which is why each full expected answer closes its raw string
  // on a line of its own.
  return out;
}

// Appends whole pieces until the size is reached, so the result may run over by less than one
// piece: 3000 bytes of the 16-byte PDF sample become 188 pieces, the 3008 bytes seen in the
// attachment line. The piece must hold at least one byte for the loop to end.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

struct Case {
  const char* name;
  // The message as raw bytes with its CR LF line ends. It need not be UTF-8: some cases hold
  // GB2312, Latin-1 or broken bytes.
  std::string raw;
  // The complete text outputs() must return, compared byte for byte, trailing blanks included.
  std::string expected;
  // Milliseconds. When given, it wins over the Date header: the first case is dated 1709596800000
  // but answers 1709600000000. At 0 the Date header supplies the time, and without one the answer
  // is "at 0".
  std::int64_t received = 0;
  // Last because only one case sets it; that case has to write the 0 for the received time in
  // order to reach it. The star shows up as the first reason of its score.
  bool starred = false;
};

// Expected keys take two forms: "mid:" and the lower-cased Message-ID, or "h:" and 32 hex digits
// when the message has none. Some byte strings are split into neighbouring literals, as in "\x80"
// "45", because a hex escape swallows all hex digits after it; joined, it would no longer be the
// byte 0x80 followed by the text 45. Keep the split when editing them.
std::vector<Case> cases() {
  // 105 bytes. Filling 120 * 1024 = 122880 bytes takes 1171 copies, 122955 bytes, and the 72-byte
  // last line makes the expected body of 123027. In the summary each of those 1171 line ends
  // shrinks to one blank and the final CR LF goes: 123027 - 1171 - 2 = 121854.
  const std::string big_para = "本周完成了合同审核，金额 12,000 元，请在 12月20日 前确认。The report is attached.\r\n";
  // Sizes in the answers can be checked by hand. The Latin-1 note "na=EFve r=E9sum=E9" decodes to
  // 12 characters, three of which need two bytes in UTF-8, hence 15. In the first case the amount
  // and the date of the repeated paragraph are listed once, not 1171 times.
  return {
      {"long plain text, amounts and dates repeated",
       "From: Sender 7 <S7@Example.org>\r\nTo: me@example.test\r\nSubject: 项目周报 7\r\n"
       "Message-ID: <bench7@example.org>\r\nDate: Tue, 05 Mar 2024 08:00:00 +0800\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           repeat(big_para, 120 * 1024) + "明天之前回复，下周五截止。USD 300 and $1,200.50 and S$ 80\r\n",
       R"(key mid:bench7@example.org
id bench7@example.org
from s7@example.org | Sender 7
to me@example.test
subject 项目周报 7
body 123027:db68733c931b
at 1709600000000
marks html=0 fwd=0 bulk=0 via=-
summary 121854:91e8a4ab3d36
amounts 12,000 元,USD 300,$1,200.50
dates 12-20,03-11,03-15
score high 60 重要词：合同、截止,7 天内有截止日期：03-11
line 本周完成了合同审核，金额 12,000 元，请在 12月20日 前确认。The report is attached.（金额：12,000 元、USD 300、$1,200.50；日期：12-20、03-11、03-15）
)", 1709600000000},
      {"alternative, quoted-printable, quoted reply",
       "From: \"Li, Wei\" <wei@corp.example>\r\nTo: Me <me@example.test>, other@example.test\r\n"
       "Cc: team@corp.example\r\nSubject: =?UTF-8?Q?Re:_=E5=90=88=E5=90=8C?= renewal\r\n"
       "Message-ID: <alt-1@corp.example>\r\nDate: Fri, 08 Mar 2024 17:30:00 +0000\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Hi Ann,\r\n\r\nThe lease renewal is due Mar 15. Please sign the contract before 2024-03-14.=\r\n"
       " Fees: =E2=82=AC 45 and RMB 1,000.\r\n\r\nOn Thu, Mar 7, 2024 Ann wrote:\r\n> old text 3月1日前\r\n"
       "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The lease renewal</p>\r\n--alt--\r\n",
       R"(key mid:alt-1@corp.example
id alt-1@corp.example
from wei@corp.example | Li, Wei
to Me <me@example.test>、other@example.test
subject Re: 合同 renewal
body 173:fc9126ad8a24
at 1709919000000
marks html=0 fwd=0 bulk=0 via=-
summary "The lease renewal is due Mar 15. Please sign the contract before 2024-03-14. Fees: € 45 and RMB 1,000."
amounts €45,RMB 1,000
dates 03-15,03-14
score high 100 你在邮箱里加了星标,重要词：合同、contract,7 天内有截止日期：03-15
line The lease renewal is due Mar 15. Please sign the contract before 2024-03-14. Fees: € 45 and RMB 1,000.（金额：€45、RMB 1,000；日期：03-15、03-14）
)", 0, true},
      {"HTML only in GB2312, base64 subject in GBK",
       "From: billing@bank.dbs.com\r\nTo: me@example.test\r\nSubject: =?GBK?B?vL62yNXLtaU=?=\r\n"
       "Date: Sat, 09 Mar 2024 09:00:00 +0800\r\nList-Unsubscribe: <mailto:u@dbs.com>\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/html; charset=gb2312\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "<html><head><style>p{color:red}</style><title>t</title></head><body><script>var x=1;</script>"
       "<p>\xC7\xEB\xD3\xDA" "3\xD4\xC2" "15\xC8\xD5\xC7\xB0\xB8\xB6\xBF\xEE\xA3\xAC\xBD\xF0\xB6\xEE \xA3\xA4"
       "3,200.00\xA1\xA3</p><p>\xD6\xDC\xCE\xE5\xBD\xD8\xD6\xB9&nbsp;&amp; \xD0\xBB\xD0\xBB</p>"
       "<!-- note --><br>&#x4E2D;&#25991;&hellip;</body></html>\r\n",
       R"(key h:5bb7bbd097b58ccf67dbb7caf3dd34e5
id 
from billing@bank.dbs.com | 
to me@example.test
subject 季度账单
body "请于3月15日前付款，金额 ￥3,200.00。\n周五截止 & 谢谢\n\n中文…"
at 1709946000000
marks html=1 fwd=0 bulk=1 via=-
summary "请于3月15日前付款，金额 ￥3,200.00。 周五截止 & 谢谢 中文…"
amounts ￥3,200.00
dates 03-15,03-08
score mid 45 重要词：账单、付款,7 天内有截止日期：03-15,发件机构：银行,群发邮件（带退订链接）
line 请于3月15日前付款，金额 ￥3,200.00。周五截止 & 谢谢 中文…（金额：￥3,200.00；日期：03-15、03-08）
)"},
      {"mixed with attachments: encoded names, a PDF, a text file in Latin-1",
       "From: hr@school.edu.sg\r\nTo: me@example.test\r\nSubject: Offer and forms\r\nMessage-ID: <m-3@school.edu.sg>\r\n"
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
       "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "M\xFCller caf\xE9: total \x80" "45, due Apr 2.\r\nPlease return the signed agreement.\r\n--\r\nHR office\r\n"
       "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"=?UTF-8?B?5Y+R56WoIDIwMjQucGRm?=\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" +
           test::base64_lines(repeat("%PDF-1.4 sample ", 3000)) +
           "\r\n--mix\r\nContent-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document\r\n"
           "Content-Disposition: attachment; filename*=utf-8''%E8%A1%A8%E6%A0%BC.docx\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           test::base64_lines("PK\x03\x04 not really a zip") +
           "\r\n--mix\r\nContent-Type: text/plain; charset=iso-8859-1; name=\"notes.txt\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nna=EFve r=E9sum=E9\r\n--mix\r\n"
           "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--mix--\r\n",
       R"(key mid:m-3@school.edu.sg
id m-3@school.edu.sg
from hr@school.edu.sg | 
to me@example.test
subject Offer and forms
body "Müller café: total €45, due Apr 2.\r\nPlease return the signed agreement.\r\n--\r\nHR office"
at 0
marks html=0 fwd=0 bulk=0 via=-
att 发票 2024.pdf application/pdf 3008:013c2e09509d
att 表格.docx application/vnd.openxmlformats-officedocument.wordprocessingml.document 21:77b73bea72af
att notes.txt text/plain 15:4681baf4b21c
att 未命名附件 image/png 8:4c4b6a3be131
summary "Müller café: total €45, due Apr 2. Please return the signed agreement."
amounts €45
dates 04-02
score high 70 重要词：offer、agreement,带附件：发票 2024.pdf、表格.docx,发件机构：学校
line Müller café: total €45, due Apr 2. Please return the signed agreement.（金额：€45；日期：04-02）
)"},
      {"forwarded with a short note, separator in the body",
       "From: Boss <boss@vip.example>\r\nTo: me@example.test\r\nSubject: Fwd: 发票\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nFYI\r\n\r\n---------- Forwarded message ---------\r\n"
       "From: Shop <shop@store.example>\r\nDate: 2024年3月8日\r\nSubject: 发票\r\nTo: boss@vip.example\r\n\r\n"
       "您好，\r\n附件是您的发票，请于今天截止前缴费 ¥ 88.5。\r\nhttps://store.example/i/1\r\n"
       "Sent from my phone\r\n",
       R"(key h:b2222816de03639970d6538c9f28a228
id 
from boss@vip.example | Boss
to me@example.test
subject Fwd: 发票
body 266:86eca5d4b392
at 0
marks html=0 fwd=1 bulk=0 via=boss@vip.example
summary "附件是您的发票，请于今天截止前缴费 ¥ 88.5。"
amounts ¥88.5
dates 03-10
score high 60 重要联系人：Boss,重要词：发票、缴费,7 天内有截止日期：03-10
line 附件是您的发票，请于今天截止前缴费 ¥ 88.5。（金额：¥88.5；日期：03-10）
)"},
      {"attached message with its own attachment, related HTML root",
       "From: a@x.example\r\nTo: me@example.test\r\nSubject: see attached\r\nX-Forwarded-For: me@example.test "
       "relay@fwd.example\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
       "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<div>只有图片</div><img src=\"cid:i1\">\r\n--r\r\nContent-Type: image/gif\r\nContent-ID: <i1>\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n--r--\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
       "From: inner@y.example\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n--i\r\n"
       "Content-Type: text/plain\r\n\r\ninner body\r\n--i\r\nContent-Type: application/vnd.ms-excel; name=\"账目.xls\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n--i--\r\n--o--\r\n",
       R"(key h:1598d2830c5dab658ad3b9bdf98672e4
id 
from a@x.example | 
to me@example.test
subject see attached
body "只有图片"
at 0
marks html=1 fwd=1 bulk=0 via=relay@fwd.example
att 未命名附件 image/gif 14:2f41918f848b
att 账目.xls application/vnd.ms-excel 5:08bb5e5d6eaa nested
summary "只有图片"
amounts 
dates 
score low 15 带附件：账目.xls
line 只有图片
)"},
      {"security mail from a government sender",
       "From: =?UTF-8?B?5pS/5bqc?= <no-reply@tax.gov.sg>\r\nTo: undisclosed-recipients:;\r\n"
       "Subject: 您的验证码\r\nDelivered-To: me@example.test\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "验证码 482913，10 分钟内有效。如非本人操作请重置密码。\r\n",
       R"(key h:b739dd9d897c0046e298bc5dc65bf472
id 
from no-reply@tax.gov.sg | 政府
to 
subject 您的验证码
body "验证码 482913，10 分钟内有效。如非本人操作请重置密码。\r\n"
at 0
marks html=0 fwd=1 bulk=0 via=-
summary "验证码 482913，10 分钟内有效。如非本人操作请重置密码。"
amounts 
dates 
score low 15 security 发件机构：政府,验证码或安全提醒类邮件：不保存正文
line 验证码 482913，10 分钟内有效。如非本人操作请重置密码。
)"},
      {"header block only",
       "From: Newsletter <newsletter@deals.example>\r\nTo: me@example.test\r\nSubject: Weekly deals\r\n"
       "Date: Sun, 10 Mar 2024 06:00:00 +0000\r\n\r\n",
       R"(key h:c6d83493699779de23e81c7b53507949
id 
from newsletter@deals.example | Newsletter
to me@example.test
subject Weekly deals
body ""
at 1710050400000
marks html=0 fwd=0 bulk=0 via=-
summary ""
amounts 
dates 
score low -10 营销地址：newsletter@
line 正文是空的。
)"},
      {"bytes without a charset, Unicode case and blanks near cue words",
       "From: x@y.example\r\nTo: me@example.test\r\nSubject: DEADLİNE ΣΟΦΟΣ\r\n\r\n"
       "\xFF\xFE bad bytes \xC3 here; DEADLİNE Mar 12 and ΣΟΦΟΣ due 12 March\r\n"
       "\u3000\u3000全角空格开头的一行，截至 2024/03/12。\u00A0\r\n"
       "Kelvin \u212A and ﬁ ligature; 最晚 星期三 交。\r\n\r\n-- \r\nsig\r\n",
       R"(key h:785fd728ef5fd78f16e3ff85ec88ccd2
id 
from x@y.example | 
to me@example.test
subject DEADLİNE ΣΟΦΟΣ
body 199:a38932703e3f
at 0
marks html=0 fwd=0 bulk=0 via=-
summary 175:ffd0238d97b3
amounts 
dates 03-12,03-06
score low 20 7 天内有截止日期：03-12
line �� bad bytes � here; DEADLİNE Mar 12 and ΣΟΦΟΣ due 12 March 全角空格开头的一行，截至 2024/03/12。Kelvin K and ﬁ ligature; 最…（日期：03-12、03-06）
)"},
      {"a dotted capital I is no cue letter",
       "From: x@y.example\r\nSubject: notice\r\nMessage-ID: <i@y.example>\r\n\r\nDEADLİNE Apr 20; Fİnal due soon\r\n",
       R"(key mid:i@y.example
id i@y.example
from x@y.example | 
to 
subject notice
body "DEADLİNE Apr 20; Fİnal due soon\r\n"
at 0
marks html=0 fwd=1 bulk=0 via=-
summary "DEADLİNE Apr 20; Fİnal due soon"
amounts 
dates 
score low 0 没有命中重要规则
line DEADLİNE Apr 20; Fİnal due soon
)"},
      {"not a message at all", "", R"(not a message)"},
  };
}

TEST(MailOutputs, UnchangedOverRealShapedMessages) {
  // The vector returned by cases() is a temporary, but the range loop keeps it alive until the
  // last round, so the reference stays valid.
  for (const Case& c : cases()) {
    const std::string got = outputs(c.raw, "me@example.test", c.received, c.starred);
    // EXPECT and not ASSERT, so one changed answer does not hide the others. Comparing the whole
    // text lets a failure show which field lines moved.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The summary reads lower case one character at a time where it can; that is
// only the same as lower-casing whole texts when every character lower-cases
// to one character by itself, and one that does not change stays as it is.
// The quick answers for ASCII and Chinese agree with the Unicode library.
TEST(MailOutputs, LowerCaseCharacterByCharacter) {
  // Collects the code points whose lower case as a text differs from their single-character lower
  // case, so the check at the end can name them exactly.
  std::vector<UChar32> longer;
  // Covers the whole Unicode range up to its last code point, 0x10FFFF, and not a sample, because
  // the shortcuts in lower_char and is_space could go wrong at the edge of some range.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs and not characters, so these 2048 values are left out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    icu::UnicodeString whole(c);
    whole.toLower(icu::Locale::getRoot());
    const bool same_alone = whole == icu::UnicodeString(u_tolower(c));
    if (!same_alone) longer.push_back(c);
    // Checked for U+0130 too, where lower_char must give the library's single-character answer.
    // The code point is printed as a decimal number, 304 for that letter.
    EXPECT_EQ(lower_char(static_cast<char32_t>(c)), static_cast<char32_t>(u_tolower(c))) << c;
    // The library returns an integer type, so the comparison with 0 turns it into a plain bool
    // first. The Unicode property also covers blanks such as U+00A0 and U+3000, which one of the
    // cases above puts around its text.
    EXPECT_EQ(is_space(static_cast<char32_t>(c)), u_isUWhiteSpace(c) != 0) << c;
    // Characters that Unicode marks as unaffected by lower-casing must come back identical, which
    // lets code skip them without asking for their mapping.
    if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      EXPECT_EQ(whole, icu::UnicodeString(c)) << c;
    }
  }
  EXPECT_EQ(longer, std::vector<UChar32>{0x130});
}

}  // namespace
}  // namespace qv::mail
