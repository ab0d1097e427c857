// Key lines, amounts and the one-line summary text of a message.
#include "qv-mail/summary.h"

#include <array>
#include <cstdio>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// A forwarded message's own part shorter than this says nothing by itself
// ("FYI"), so the summary reads the forwarded part instead.
constexpr std::size_t kOwnPartMinChars = 12;
// Longest one-line summary before the amounts and dates.
constexpr std::size_t kSummaryLineChars = 110;
// Shortest sentence kept in a summary line; shorter ones are greetings.
constexpr std::size_t kMinSentenceChars = 4;
// Lines of at most this many characters may be greetings or labels.
constexpr std::size_t kShortLineChars = 24;
// Most amounts one summary lists.
constexpr std::size_t kMaxAmounts = 3;

// Compared as prefixes of the trimmed, lowercased line, so the Latin entries must be lowercase. A
// match ends the reading of the whole text, not just of that line.
constexpr std::array<std::string_view, 7> kSignOffs = {"sent from my", "发自我的", "get outlook for", "发自 ",
                                                       "best regards", "regards,", "此致"};
// Searched for anywhere in the lowercased line, so these must be lowercase too. A hit drops that
// one line and reading goes on.
constexpr std::array<std::string_view, 20> kBoilerplate = {
    "unsubscribe",         "退订",                "免责声明",       "confidential",      "privileged",
    "this email was sent", "this message was sent", "view in browser", "view this email",  "在浏览器中查看",
    "无法正常显示",        "无法正常查看",        "privacy policy", "隐私政策",          "you are receiving",
    "you received this",   "©",                   "copyright",      "all rights reserved", "版权所有"};

struct Token {
  std::string_view text;
  bool letters;  // written with a blank before the number
};
// find_amounts uses this table by index and copies `text` into the amount it reports. No entry is
// a prefix of another, so a position matches at most one of them.
constexpr std::array<Token, 15> kCurrencyTokens = {{{"SGD", true},
                                                    {"S$", false},
                                                    {"USD", true},
                                                    {"US$", false},
                                                    {"HKD", true},
                                                    {"HK$", false},
                                                    {"RMB", true},
                                                    {"CNY", true},
                                                    {"EUR", true},
                                                    {"GBP", true},
                                                    {"\u00A5", false},
                                                    {"\uFFE5", false},
                                                    {"$", false},
                                                    {"\u20AC", false},
                                                    {"\u00A3", false}}};

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// English labels are compared in lowercase and need their colon; the Chinese ones match without
// it. That is loose for ordinary text, but summarize_mail asks only about lines right below a
// forward separator.
bool is_header_line(const std::string& line) {
  const std::string t = trim(line);
  const std::string lw = lower(t);
  for (std::string_view p : {"from:", "date:", "sent:", "subject:", "to:", "cc:"}) {
    if (starts(lw, p)) return true;
  }
  for (std::string_view p : {"发件人", "发送时间", "时间", "日期", "主题", "收件人", "抄送"}) {
    if (starts(t, p)) return true;
  }
  return false;
}

// A final LF adds no empty line, and an empty text gives no lines. "a\r\n\r\nb" gives "a", "" and
// "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // On an empty line `end - 1` would lie before the line, and on the first line before the text
    // itself.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Joins words split at Unicode white space with one blank.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_char(s, i);
    if (is_space(c)) {
      gap = true;
      continue;
    }
    // The blank is written only once another character follows, so white space at both ends
    // vanishes: "  a \t b " gives "a b".
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    append_char(out, c);
  }
  return out;
}

std::string two_digits(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

}  // namespace

// Tests that end the text come before those that skip a line. "On Monday he wrote:" is also a
// short line ending in a colon; skipped as a label, it would let the quoted reply below it into
// the result. Kept lines are trimmed but keep their case.
std::vector<std::string> key_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& line : split_lines(text)) {
    const std::string t = trim(line);
    const std::string lw = lower(t);
    if (t == "--") break;
    if (starts(lw, "on ") && ends(lw, "wrote:")) break;
    if (starts(t, "在") && (ends(t, "写道：") || ends(t, "写道:"))) break;
    bool sign_off = false;
    for (std::string_view s : kSignOffs) sign_off = sign_off || starts(lw, s);
    if (sign_off) break;
    if (t.empty() || starts(t, ">")) continue;
    // Length tells a bare greeting from a sentence that opens with one: "Hi team," is dropped,
    // while "Hi team, the invoice is due Friday" has 34 characters and stays.
    if (char_count(t) <= kShortLineChars) {
      if (starts(lw, "dear ") || starts(lw, "hi ") || starts(lw, "hi,") || starts(lw, "hello")) continue;
      if (starts(t, "您好") || starts(t, "你好") || starts(t, "亲爱的") || starts(t, "尊敬的")) continue;
      if (ends(t, ",") || ends(t, "，") || ends(t, "：") || ends(t, ":")) continue;
    }
    if (starts(t, "http://") || starts(t, "https://")) continue;
    bool any_alnum = false;
    // next_char moves `i` forward, so the loop has no step of its own. Lines of dashes or stars
    // have no letter or digit and are dropped.
    for (std::size_t i = 0; i < t.size() && !any_alnum;) any_alnum = is_alnum(next_char(t, i));
    if (!any_alnum) continue;
    bool boiler = false;
    for (std::string_view b : kBoilerplate) boiler = boiler || lw.find(b) != std::string::npos;
    if (boiler) continue;
    kept.push_back(t);
  }
  return kept;
}

// `at` must not be past the end of `c`, or substr throws. The returned end lies behind trailing
// dots and commas that the returned text has lost: "1,200.00, " gives "1,200.00" and the position
// after the last comma. Grouping is not checked, and a run that starts with a dot or comma is
// refused.
std::optional<std::pair<std::u32string, std::size_t>> read_amount_number(const std::u32string& c, std::size_t at) {
  while (at < c.size() && c[at] == U' ') ++at;
  std::size_t end = at;
  while (end < c.size() && ((c[end] >= U'0' && c[end] <= U'9') || c[end] == U'.' || c[end] == U',')) ++end;
  std::u32string run = c.substr(at, end - at);
  while (!run.empty() && (run.back() == U'.' || run.back() == U',')) run.pop_back();
  if (run.empty() || run[0] < U'0' || run[0] > U'9') return std::nullopt;
  return std::make_pair(run, end);
}

std::vector<std::string> find_amounts(std::string_view text) { return find_amounts(to_chars(text)); }

// One pass from the left tries a currency token followed by a number, then a number followed by 元
// or 块. "USD1,200.00, 300块" gives "USD 1,200.00" and "300 元".
std::vector<std::string> find_amounts(const std::u32string& c) {
  const std::size_t n = c.size();
  std::vector<std::string> out;
  // Duplicates are found on the finished spelling: "USD100" and "USD 100" are one amount, "$100"
  // and "US$100" are two. A duplicate does not use up one of the places.
  auto add = [&](std::string a) {
    for (const auto& e : out) {
      if (e == a) return;
    }
    out.push_back(std::move(a));
  };
  // The currency tokens as characters, compared in place.
  static const std::vector<std::u32string> token_chars = [] {
    // Kept in the order of kCurrencyTokens, because the search below uses one index for both.
    std::vector<std::u32string> v;
    for (const Token& t : kCurrencyTokens) v.push_back(to_chars(t.text));
    return v;
  }();
  static const std::u32string token_starts = [] {
    std::u32string firsts;
    for (const std::u32string& t : token_chars) firsts.push_back(t[0]);
    return firsts;
  }();
  std::size_t i = 0;
  while (i < n && out.size() < kMaxAmounts) {
    const Token* tok = nullptr;
    const std::u32string* tchars = nullptr;
    // Most characters start no token, so this one lookup spares them the comparison with the whole
    // table.
    const bool may_start = token_starts.find(c[i]) != std::u32string::npos;
    for (std::size_t t = 0; may_start && t < kCurrencyTokens.size() && !tok; ++t) {
      if (std::u32string_view(c).substr(i, token_chars[t].size()) == token_chars[t]) {
        tok = &kCurrencyTokens[t];
        tchars = &token_chars[t];
      }
    }
    if (tok) {
      // A token that begins with a letter must not continue a word, so the "USD" in "XUSD 5" is
      // ignored. Symbols may follow a letter.
      if (i == 0 || !is_ascii_letter((*tchars)[0]) || !is_ascii_letter(c[i - 1])) {
        if (auto num = read_amount_number(c, i + tchars->size())) {
          add(std::string(tok->text) + (tok->letters ? " " : "") + from_chars(num->first));
          // Going on behind the number keeps it from being read twice: "¥100元" gives "¥100" and no
          // second "100 元".
          i = num->second;
          continue;
        }
        // Only one character is passed, since another token may start inside or right after this
        // one: "USD$5" fails as "USD" but still gives "$5".
        ++i;
        continue;
      }
    }
    // A digit behind a dot or comma is the tail of a run, not the start of a number, so ".50元"
    // gives nothing instead of "50 元".
    if (is_ascii_digit(c[i]) && (i == 0 || !(is_ascii_digit(c[i - 1]) || c[i - 1] == U'.' || c[i - 1] == U','))) {
      if (auto num = read_amount_number(c, i)) {
        std::size_t k = num->second;
        while (k < n && c[k] == U' ') ++k;
        if (k < n && (c[k] == U'元' || c[k] == U'块')) {
          add(from_chars(num->first) + " 元");
          i = k + 1;
        } else {
          i = num->second;
        }
        continue;
      }
    }
    ++i;
  }
  return out;
}

// Without a forward separator the whole body is read. With one, either the sender's own part or
// the forwarded part is read, not both.
MailSummary summarize_mail(const ParsedMail& mail, Date today) {
  const std::string& body = mail.body;
  std::string chosen = body;
  if (auto p = find_forward_separator(body)) {
    const std::string own = body.substr(0, *p);
    // Measured on the key lines, so a greeting or signature does not make the own part look long
    // enough. "Please check" has exactly 12 characters and is kept.
    if (char_count(join(key_lines(own), " ")) >= kOwnPartMinChars) {
      chosen = own;
    } else {
      std::vector<std::string> lines;
      std::string_view f = std::string_view(body).substr(*p);
      std::size_t start = 0;
      // `<=` lets a text that ends in LF yield its last empty line; `start` then becomes size + 1
      // and the loop ends.
      while (start <= f.size()) {
        std::size_t lf = f.find('\n', start);
        if (lf == std::string_view::npos) lf = f.size();
        lines.emplace_back(f.substr(start, lf - start));
        start = lf + 1;
      }
      std::size_t k = 1;
      while (k < lines.size() && (trim(lines[k]).empty() || is_header_line(lines[k]))) ++k;
      std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(std::min(k, lines.size())), lines.end());
      chosen = join(rest, "\n");
    }
  }
  MailSummary s;
  s.text = collapse_spaces(join(key_lines(chosen), " "));
  // The subject comes first, so its amounts take the limited places before those of the body.
  // Amounts in lines that key_lines dropped are not found.
  const std::string whole = mail.subject + " " + s.text;
  const std::u32string chars = to_chars(whole);
  s.amounts = find_amounts(chars);
  s.deadlines = find_deadlines(chars, today);
  return s;
}

std::vector<std::string> deadline_labels(const std::vector<Date>& dates) {
  std::vector<std::string> out;
  for (const Date& d : dates) {
    out.push_back(two_digits(static_cast<unsigned>(d.month())) + "-" + two_digits(static_cast<unsigned>(d.day())));
  }
  return out;
}

// Takes up to two sentences and cuts them to length; amounts and dates are appended after the cut,
// so they are never shortened.
std::string compose_summary_text(const ParsedMail& mail, const MailSummary& summary) {
  if (mail.header_only) return kHeaderOnlySummary;
  // Read character by character: a long text is only read up to its second sentence.
  const std::string_view text = summary.text;
  std::string out;
  std::u32string buf;
  int kept = 0;
  bool stopped = false;
  std::optional<char32_t> prev;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t ch = next_char(text, i);
    buf.push_back(ch);
    bool end = ch == U'。' || ch == U'！' || ch == U'；' || ch == U'？' || ch == U'?' || ch == U'!';
    if (ch == U'.') {
      // Looks ahead through a copy of the position, so the next character is still read by the
      // loop.
      std::size_t peek = i;
      const bool next_ok = i == text.size() || next_char(text, peek) == U' ';
      // A dot after a digit is taken for numbering or a decimal: "Paid 300. Thanks." is one
      // sentence, not two.
      const bool prev_ok = !prev || !is_ascii_digit(*prev);
      end = next_ok && prev_ok;
    }
    prev = ch;
    if (!end) continue;
    const std::u32string sentence = trim(buf);
    // Cleared before the length test, so a dropped "Hi!" (3 characters with its mark) does not
    // stick to the next sentence.
    buf.clear();
    if (sentence.size() >= kMinSentenceChars) {
      out += from_chars(sentence);
      if (!(ch == U'。' || ch == U'！' || ch == U'；' || ch == U'？')) out += ' ';
      if (++kept == 2) {
        stopped = true;
        break;
      }
    }
  }
  // The text ran out before two sentences were found. The unfinished rest is kept at any length,
  // so a text without closing marks still gives a line.
  if (!stopped) {
    const std::u32string rest = trim(buf);
    if (!rest.empty()) out += from_chars(rest);
  }
  out = trim(out);
  if (char_count(out) > kSummaryLineChars) out = take_chars(out, kSummaryLineChars) + "…";
  // Also reached when the text held nothing but sentences below the minimum length.
  if (out.empty()) {
    if (!mail.attachments.empty()) {
      out = "正文是空的，带 " + std::to_string(mail.attachments.size()) + " 个附件。";
    } else if (mail.has_html) {
      out = "这封邮件只有图片或网页排版，没有可读的文字。";
    } else {
      out = "正文是空的。";
    }
  }
  std::vector<std::string> extras;
  if (!summary.amounts.empty()) extras.push_back("金额：" + join(summary.amounts, "、"));
  if (!summary.deadlines.empty()) extras.push_back("日期：" + join(deadline_labels(summary.deadlines), "、"));
  if (extras.empty()) return out;
  return out + "（" + join(extras, "；") + "）";
}

}  // namespace qv::mail
