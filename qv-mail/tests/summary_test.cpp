// Deadline dates, summaries, the summary line and importance scoring, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-mail/score.h"
#include "qv-mail/summary.h"

namespace qv::mail {
namespace {

using namespace std::chrono;

// Pins the text analysis of the mail library to exact results: rows of input and expected output
// are looped through the deadline, key-line, amount, summary and scoring functions. Today's date
// is a fixed argument everywhere, so no result depends on the clock. The summary-line table and
// the scoring test fill MailSummary by hand instead of extracting it, which keeps an extraction
// failure from spreading into them. The generated Chinese sentences are compared as whole strings,
// so a change of wording or punctuation in the library must be matched in these rows.
Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// Flattens a date list into one string so that a row can state count, order and values together.
// Every date is followed by a blank, which is why expected strings end in one; an empty string
// means no date was found.
std::string show(const std::vector<Date>& ds) {
  std::string out;
  for (const Date& d : ds) {
    // One date such as "2024-03-15 " takes 11 characters and the terminator, so 16 bytes hold any
    // four-digit year.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u ", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    out += buf;
  }
  return out;
}

TEST(Deadlines, FoundNearCueWords) {
  // A Sunday tells the week rules apart: weeks run Monday to Sunday, so a bare 周五 is the past
  // 03-08 and 下周五 is 03-15.
  const Date sunday = ymd(2024, 3, 10);
  struct Case {
    const char* text;
    Date today;
    std::string expected;
  };
  // A date without a year takes today's year, even when slightly past: 1月5号 seen on 2024-03-10
  // stays 2024-01-05. One far behind moves on a year: 3月1日 seen on 2024-11-20 becomes 2025-03-01.
  // The calendar check applies to the resulting year, so 2月29日 seen on 2024-11-20 lands in 2025
  // and gives nothing. Mixed separators, a cue too far away and a weekday after 每 or 上 also give
  // nothing, and a repeated date is listed once.
  const std::vector<Case> cases = {
      {"请于3月15日前缴费", sunday, "2024-03-15 "},
      {"会议安排在3月15日，大家好好准备，谢谢各位同事", sunday, ""},
      {"截止日期：2024年12月1日", sunday, "2024-12-01 "},
      {"截止：9月12日", sunday, "2024-09-12 "},
      {"截止：1月5号", sunday, "2024-01-05 "},
      {"截止：3月1日", ymd(2024, 11, 20), "2025-03-01 "},
      {"deadline: 2024-03-31", sunday, "2024-03-31 "},
      {"deadline 2024/3/31", sunday, "2024-03-31 "},
      {"deadline 2024-03/31", sunday, ""},
      {"deadline 1999-03-31", sunday, ""},
      {"Due Mar 15", sunday, "2024-03-15 "},
      {"due 15 March", sunday, "2024-03-15 "},
      {"Due Mar. 15", sunday, "2024-03-15 "},
      {"Marching 15 due", sunday, ""},
      {"今天截止", sunday, "2024-03-10 "},
      {"明天之前", sunday, "2024-03-11 "},
      {"下周五截止", sunday, "2024-03-15 "},
      {"周五截止", sunday, "2024-03-08 "},
      {"每周五截止", sunday, ""},
      {"上周五截止", sunday, ""},
      {"星期天前", sunday, "2024-03-10 "},
      {"截止 2 月 30 日", sunday, ""},
      {"3月15日前缴费，最晚3月15日", sunday, "2024-03-15 "},
      {"截止：2月29日", ymd(2024, 1, 10), "2024-02-29 "},
      {"截止：2月29日", ymd(2023, 1, 10), ""},
      {"截止：2月29日", ymd(2024, 11, 20), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(find_deadlines(c.text, c.today)), c.expected) << c.text;
}

TEST(Summary, KeyLinesAndAmounts) {
  struct LineCase {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<LineCase> lines = {
      {"Hi Tom,\r\nThe report is ready.\r\nBest regards,\r\nAnn\r\nmore", {"The report is ready."}},
      {"您好：\n\n> quoted\nhttps://x.example/a\n----\n合同已经寄出", {"合同已经寄出"}},
      {"Please find the numbers below:\nOn Mon, Bob wrote:\nold", {"Please find the numbers below:"}},
      {"This line has twenty-five:\nkept", {"This line has twenty-five:", "kept"}},
      {"text\n--\nsignature", {"text"}},
      {"Click to unsubscribe now\n© 2024 Shop\nreal", {"real"}},
  };
  for (const LineCase& c : lines) EXPECT_EQ(key_lines(c.text), c.lines) << c.text;

  struct AmountCase {
    const char* text;
    std::vector<std::string> amounts;
  };
  // Results are normalised, in text order: a symbol loses the blank after it, a letter code keeps
  // one, and 块 becomes 元. Repeats are dropped and the list stops at three. A code inside a longer
  // word does not count, and the full stop after "HK$3." is not part of the number.
  const std::vector<AmountCase> amounts = {
      {"Price: USD 30 or $ 45", {"USD 30", "$45"}},
      {"共 30 块", {"30 元"}},
      {"¥200 and ¥200 again", {"¥200"}},
      {"$1 $2 $3 $4", {"$1", "$2", "$3"}},
      {"ABCUSD 5", {}},
      {"total 1,200.50元 or HK$3.", {"1,200.50 元", "HK$3"}},
      {"version 2024. and .5 元", {}},
  };
  for (const AmountCase& c : amounts) EXPECT_EQ(find_amounts(c.text), c.amounts) << c.text;
}

TEST(Summary, ForwardedBodiesAndSummaryLine) {
  ParsedMail fwd;
  fwd.subject = "Fwd: 账单";
  fwd.body =
      "FYI\n---------- Forwarded message ---------\nFrom: Bank <b@bank.test>\nDate: Mon\nSubject: 账单\nTo: me\n\n"
      "本期账单金额 ¥200，请于3月15日前还款。\n";
  // The summary must come from below the forwarded header block, leaving out both "FYI" and the
  // header lines. Today's date supplies the year for 3月15日.
  const MailSummary s = summarize_mail(fwd, ymd(2024, 3, 10));
  EXPECT_EQ(s.text, "本期账单金额 ¥200，请于3月15日前还款。");
  EXPECT_EQ(s.amounts, std::vector<std::string>{"¥200"});
  EXPECT_EQ(show(s.deadlines), "2024-03-15 ");
  EXPECT_EQ(compose_summary_text(fwd, s), "本期账单金额 ¥200，请于3月15日前还款。（金额：¥200；日期：03-15）");

  // The opposite of the forward: here the text above the marker is the message and what follows it
  // is dropped.
  ParsedMail reply;
  reply.body = "I agree with the plan, go ahead.\n-----Original Message-----\nFrom: x\nold text here";
  EXPECT_EQ(summarize_mail(reply, ymd(2024, 3, 10)).text, "I agree with the plan, go ahead.");

  struct LineCase {
    std::string text;
    bool header_only;
    bool has_html;
    int attachments;
    std::string expected;
  };
  const std::string long_text(200, 'a');
  // A short opening such as "Hi." is passed over and at most two sentences are kept. A full stop
  // ends a sentence only with a blank after it, so "1.5" and "v1.中文" stay whole. With no text, an
  // attachment count takes precedence over the HTML notice.
  const std::vector<LineCase> cases = {
      {"Hi. The first long sentence. The second long sentence. Third one.", false, false, 0,
       "The first long sentence. The second long sentence."},
      {"It costs 1.5 GB. Done now.", false, false, 0, "It costs 1.5 GB. Done now."},
      {"版本v1.中文继续写下去", false, false, 0, "版本v1.中文继续写下去"},
      {"第一句话很长。第二句话也很长！第三句。", false, false, 0, "第一句话很长。第二句话也很长！"},
      {long_text, false, false, 0, std::string(110, 'a') + "…"},
      {"", false, true, 2, "正文是空的，带 2 个附件。"},
      {"", false, true, 0, "这封邮件只有图片或网页排版，没有可读的文字。"},
      {"", false, false, 0, "正文是空的。"},
      {"anything", true, false, 0, "邮件太大，览匣没有下载正文，请到网页版邮箱查看。"},
  };
  for (const LineCase& c : cases) {
    ParsedMail m;
    m.header_only = c.header_only;
    m.has_html = c.has_html;
    m.attachments.resize(static_cast<std::size_t>(c.attachments));
    MailSummary sum;
    sum.text = c.text;
    // The amount is there to be ignored: the expected notice has no amount suffix, so header_only
    // must override both text and extras.
    if (c.header_only) sum.amounts = {"$5"};
    EXPECT_EQ(compose_summary_text(m, sum), c.expected) << c.text;
  }
  // Items of one kind are joined by 、 and the two kinds by ；, with dates shown without their year.
  MailSummary extras;
  extras.text = "Pay now please.";
  extras.amounts = {"¥200", "USD 30"};
  extras.deadlines = {ymd(2024, 3, 15)};
  EXPECT_EQ(compose_summary_text(ParsedMail{}, extras), "Pay now please.（金额：¥200、USD 30；日期：03-15）");
}

TEST(Scoring, KeywordTest) {
  struct Case {
    const char* text;
    const char* word;
    bool found;
  };
  // A Latin keyword needs a non-letter on both sides; Chinese characters and "_" qualify, so "otp"
  // is found in "您的otp码" but not in "hotpot". A Chinese keyword matches inside a longer phrase. In
  // "taxtax tax_" the first two hits fail and the search has to go on to the third.
  for (const Case& c : {Case{"pay your tax now", "tax", true}, Case{"tax。", "tax", true}, Case{"taxi", "tax", false},
                        Case{"syntax", "tax", false}, Case{"hotpot", "otp", false}, Case{"您的otp码", "otp", true},
                        Case{"个人所得税申报", "税", true}, Case{"taxtax tax_", "tax", true},
                        Case{"due date: monday", "due date", true}}) {
    EXPECT_EQ(contains_keyword(c.text, c.word), c.found) << c.text << " / " << c.word;
  }
}

TEST(Scoring, PointsReasonsAndLevels) {
  const Date today = ymd(2024, 3, 10);
  struct Case {
    const char* name;
    ParsedMail mail;
    // Becomes MailSummary::text. The mail's own body stays empty in these rows, so security words
    // outside the subject can be found only through this field.
    std::string summary_text;
    std::vector<Date> deadlines;
    // An entry starting with "@" matches a whole domain, ignoring case and outer blanks;
    // "corp.test" without it is compared with the full address and fails.
    std::vector<std::string> vip;
    bool starred;
    int score;
    MailLevel level;
    bool security;
    std::vector<std::string> reasons;
  };
  auto mail = [](std::string subject, std::string from, std::vector<std::string> files = {}, bool bulk = false,
                 std::string name = "") {
    ParsedMail m;
    m.subject = std::move(subject);
    m.from_addr = std::move(from);
    m.from_name = std::move(name);
    m.bulk = bulk;
    for (auto& f : files) m.attachments.push_back(ParsedAttachment{f, "", std::nullopt, false});
    return m;
  };
  // Points add up: two keywords give 40 and a third adds nothing; bulk mail with a marketing
  // address gives -40, of which the address alone is -10. The deadline window includes both ends:
  // from 03-10, 03-17 earns 20 and 03-18 nothing, and an earlier past date does not hide a later
  // one. A VIP is High even at 0 points. One security word suffices in the subject, but the body
  // needs two.
  const std::vector<Case> cases = {
      {"starred, words, documents", mail("Contract and invoice", "a@x.test", {"a.PDF", "b.docx", "c.xlsx"}), "", {}, {},
       true, 95, MailLevel::High, false,
       {"你在邮箱里加了星标", "重要词：invoice、contract", "带附件：a.PDF、b.docx"}},
      {"three words only two count", mail("合同 发票 税", "a@x.test"), "", {}, {}, false, 40, MailLevel::Mid, false,
       {"重要词：合同、发票"}},
      {"bulk marketing", mail("Weekly", "newsletter@shop.test", {}, true), "", {}, {}, false, -40, MailLevel::Low,
       false, {"群发邮件（带退订链接）", "营销地址：newsletter@"}},
      {"nothing", mail("hello", "a@x.test"), "", {}, {}, false, 0, MailLevel::Low, false, {"没有命中重要规则"}},
      {"vip with zero points", mail("hello", "Boss@Corp.test", {}, false, "Boss"), "", {}, {" @CORP.test "}, false, 0,
       MailLevel::High, false, {"重要联系人：Boss"}},
      {"vip must equal whole address", mail("hello", "boss@corp.test"), "", {}, {"corp.test"}, false, 0,
       MailLevel::Low, false, {"没有命中重要规则"}},
      {"security subject only", mail("您的验证码", "a@x.test"), "", {}, {}, false, 0, MailLevel::Low, true,
       {"验证码或安全提醒类邮件：不保存正文"}},
      {"one security word in body is not enough", mail("hi", "a@x.test"), "your passcode is 1234", {}, {}, false, 0,
       MailLevel::Low, false, {"没有命中重要规则"}},
      {"two security words in body", mail("hi", "a@x.test"), "your otp and passcode", {}, {}, false, 0, MailLevel::Low,
       true, {"验证码或安全提醒类邮件：不保存正文"}},
      {"deadline today", mail("hi", "a@x.test"), "", {ymd(2024, 3, 10)}, {}, false, 20, MailLevel::Low, false,
       {"7 天内有截止日期：03-10"}},
      {"deadline in 7 days after one in the past", mail("hi", "a@x.test"), "", {ymd(2024, 3, 1), ymd(2024, 3, 17)}, {},
       false, 20, MailLevel::Low, false, {"7 天内有截止日期：03-17"}},
      {"deadline in 8 days", mail("hi", "a@x.test"), "", {ymd(2024, 3, 18)}, {}, false, 0, MailLevel::Low, false,
       {"没有命中重要规则"}},
      {"bank subdomain", mail("hi", "notice@mail.dbs.com"), "", {}, {}, false, 15, MailLevel::Low, false,
       {"发件机构：银行"}},
      {"not a bank: no dot before", mail("hi", "notice@fakedbs.com"), "", {}, {}, false, 0, MailLevel::Low, false,
       {"没有命中重要规则"}},
      {"government", mail("hi", "x@tax.gov.sg"), "", {}, {}, false, 15, MailLevel::Low, false, {"发件机构：政府"}},
      {"school", mail("hi", "x@nus.edu.sg"), "", {}, {}, false, 15, MailLevel::Low, false, {"发件机构：学校"}},
      {"promo-team marketing", mail("hi", "promo-team@x.test"), "", {}, {}, false, -10, MailLevel::Low, false,
       {"营销地址：promo-team@"}},
      {"team-news marketing", mail("hi", "team-news@x.test"), "", {}, {}, false, -10, MailLevel::Low, false,
       {"营销地址：team-news@"}},
      {"newsroom is not marketing", mail("hi", "newsroom@x.test"), "", {}, {}, false, 0, MailLevel::Low, false,
       {"没有命中重要规则"}},
  };
  for (const Case& c : cases) {
    MailSummary s;
    s.text = c.summary_text;
    s.deadlines = c.deadlines;
    const MailScore r = score_mail(c.mail, s, c.vip, today, c.starred);
    // Non-fatal checks let one run report every field that differs, with the row's name to locate
    // it.
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.level, c.level) << c.name;
    EXPECT_EQ(r.security, c.security) << c.name;
    EXPECT_EQ(r.reasons, c.reasons) << c.name;
  }
}

}  // namespace
}  // namespace qv::mail
