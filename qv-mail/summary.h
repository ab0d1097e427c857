// The local, rule-based summary of a message (no language model): its key lines,
// up to three money amounts, and the dates that read like deadlines; and the
// one-line summary text shown in the mail list. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-mail/parse.h"

namespace qv::mail {

using Date = std::chrono::year_month_day;

struct MailSummary {
  std::string text;
  std::vector<std::string> amounts;
  std::vector<Date> deadlines;
};

// Summary of the message's body and subject, with `today` the local date.
MailSummary summarize_mail(const ParsedMail& mail, Date today);
// The content lines of a text: greetings, quotes, links, sign-offs and legal
// boilerplate left out; stops at a signature or a quoted reply.
std::vector<std::string> key_lines(std::string_view text);
// Up to three distinct money amounts in order of appearance.
std::vector<std::string> find_amounts(std::string_view text);
// A number of digits, dots and commas at `at` (blanks skipped): its text and end.
std::optional<std::pair<std::u32string, std::size_t>> read_amount_number(const std::u32string& c, std::size_t at);
// Distinct dates near a deadline word, in the order found.
std::vector<Date> find_deadlines(std::string_view text, Date today);
// The same two on a text already decoded into characters.
std::vector<std::string> find_amounts(const std::u32string& chars);
std::vector<Date> find_deadlines(const std::u32string& chars, Date today);

// The short summary text of a message.
std::string compose_summary_text(const ParsedMail& mail, const MailSummary& summary);
// Dates written "%m-%d".
std::vector<std::string> deadline_labels(const std::vector<Date>& dates);

// Text used for a message whose body was not downloaded.
inline constexpr const char* kHeaderOnlySummary = "邮件太大，览匣没有下载正文，请到网页版邮箱查看。";

}  // namespace qv::mail
