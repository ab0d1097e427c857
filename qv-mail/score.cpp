// The word lists and institution domains of importance scoring.
#include "qv-mail/score.h"

#include <string.h>

#include <array>
#include <bitset>
#include <memory>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Order matters: score_mail stops after two hits, so earlier entries are the ones named in the
// reason. Non-ASCII words match inside longer ones, so "对账单" also hits "账单" and alone earns 40
// points. Keep entries lower case and the array size exact, because an empty keyword matches every
// text.
constexpr std::array<std::string_view, 44> kImportantWords = {
    "合同",     "协议",     "签署",    "签回",      "签字",       "盖章",     "发票",     "账单",
    "对账单",   "付款",     "缴费",    "还款",      "欠费",       "逾期",     "报销",     "截止",
    "到期",     "续租",     "租约",    "租金",      "押金",       "补件",     "材料",     "税",
    "法院",     "律师",     "传票",    "面试",      "录取",       "offer",    "invoice",  "bill",
    "statement", "payment", "overdue", "due date",  "contract",   "agreement", "tax",     "assessment",
    "deadline", "action required", "renewal", "lease"};

// Overlapping entries count separately: "new sign-in" in the summary text also hits "sign-in",
// which makes the two hits score_mail asks of it.
constexpr std::array<std::string_view, 23> kSecurityWords = {
    "验证码",        "校验码",        "动态码",       "登录提醒",       "登录通知",      "异地登录",
    "新设备登录",    "重置密码",      "密码重置",     "修改密码",       "verification code", "security code",
    "one-time",      "otp",           "passcode",     "sign-in",        "sign in attempt",   "new sign-in",
    "login alert",   "security alert", "password reset", "reset your password", "app password"};

constexpr std::array<std::string_view, 9> kMarketingWords = {"newsletter", "promo", "promotion", "marketing", "deals",
                                                             "offers",     "news",  "digest",    "edm"};

// The leading dot is needed: institution_match uses it as the label boundary for these two lists.
constexpr std::array<std::string_view, 7> kGovernment = {".gov", ".gov.sg", ".gov.cn", ".gov.hk", ".gov.uk", ".gov.au", ".mil"};
constexpr std::array<std::string_view, 6> kSchool = {".edu", ".edu.sg", ".edu.cn", ".edu.hk", ".ac.uk", ".ac.cn"};
// Banks and payment services: 6 in Singapore, 5 international, 13 in mainland
// China, 2 online payment services.
constexpr std::array<std::string_view, 26> kBanks = {
    "dbs.com",         "dbs.com.sg",   "posb.com.sg",  "ocbc.com",    "uob.com.sg",  "maybank.com.sg",
    "hsbc.com",        "citibank.com", "citi.com",     "sc.com",      "standardchartered.com",
    "icbc.com.cn",     "ccb.com",      "boc.cn",       "abchina.com", "bankcomm.com", "cmbchina.com",
    "spdb.com.cn",     "cib.com.cn",   "cebbank.com",  "cmbc.com.cn", "citicbank.com", "pingan.com", "psbc.com",
    "alipay.com",      "paypal.com"};

constexpr std::array<std::string_view, 7> kDocumentEndings = {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx"};

// Points of each rule; the level thresholds follow from them.
constexpr int kStarredPoints = 40;
constexpr int kImportantWordPoints = 20;
// Caps this rule at 2 × 20 = 40 points, however many words occur.
constexpr std::size_t kMaxImportantWords = 2;
constexpr int kDocumentPoints = 15;
constexpr int kDeadlinePoints = 20;
// The reason text in score_mail spells out the 7, so change both together.
constexpr int kDeadlineWindowDays = 7;
constexpr int kInstitutionPoints = 15;
constexpr int kBulkPoints = -30;
constexpr int kMarketingPoints = -10;
// A star and one important word reach exactly 60, which is High; one word and a document make 35,
// which is Mid. Bulk mail with a star and one word drops from 60 to 30 and is still Mid.
constexpr int kHighFrom = 60;
constexpr int kMidFrom = 30;

bool is_word_byte(char c) { return is_ascii_letter(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)); }

// Bank entries have no leading dot, so the byte before the match must be one: "mail.dbs.com"
// matches "dbs.com", "notdbs.com" does not. For the other lists the entry brings its own dot, and
// the bare form lets "gov.sg" itself match ".gov.sg".
bool institution_match(std::string_view domain, std::string_view entry, bool bank) {
  if (bank) {
    return domain == entry || (domain.size() > entry.size() && domain.ends_with(entry) &&
                               domain[domain.size() - entry.size() - 1] == '.');
  }
  std::string_view bare = entry;
  while (bare.starts_with(".")) bare.remove_prefix(1);
  return domain == bare || domain.ends_with(entry);
}

}  // namespace

namespace {

// Byte position of `part` in `text` at or after `from`, npos when absent.
std::size_t find_bytes(std::string_view text, std::string_view part, std::size_t from) {
  // Without this check the subtraction below would wrap around to a huge length.
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, part.data(), part.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// The pairs of neighbouring bytes a text holds: a keyword whose pairs are not
// all there cannot be in the text, which spares a search through a long one.
class BytePairs {
 public:
  // One pass over the text pays for many cheap keyword tests. The answer can be a false yes: "ot
  // tp" holds both pairs of "otp" but not the word, so contains_keyword must confirm it. A keyword
  // of one byte has no pairs and always passes.
  explicit BytePairs(std::string_view text) {
    for (std::size_t i = 1; i < text.size(); ++i) seen_.set(pair_at(text, i));
  }
  bool may_contain(std::string_view keyword) const {
    for (std::size_t i = 1; i < keyword.size(); ++i) {
      if (!seen_.test(pair_at(keyword, i))) return false;
    }
    return true;
  }

 private:
  static std::size_t pair_at(std::string_view s, std::size_t i) {
    // The casts to unsigned char keep UTF-8 bytes from becoming negative where char is signed,
    // which would push the index past the 65536 bits. "ot" gives 0x6F74.
    return static_cast<std::size_t>(static_cast<unsigned char>(s[i - 1])) << 8 | static_cast<unsigned char>(s[i]);
  }
  std::bitset<65536> seen_;
};

}  // namespace

bool contains_keyword(std::string_view text, std::string_view keyword) {
  bool ascii = true;
  for (char c : keyword) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Chinese text has no spaces between words, so a keyword with any non-ASCII byte matches
  // anywhere.
  if (!ascii) return find_bytes(text, keyword, 0) != std::string_view::npos;
  // Must come before the loop, where an empty keyword would never move the position forward.
  if (keyword.empty()) return true;
  std::size_t at = 0;
  while ((at = find_bytes(text, keyword, at)) != std::string_view::npos) {
    const std::size_t end = at + keyword.size();
    const bool before_ok = at == 0 || !is_word_byte(text[at - 1]);
    const bool after_ok = end >= text.size() || !is_word_byte(text[end]);
    if (before_ok && after_ok) return true;
    // A hit inside a longer word is passed over and the search goes on: in "taxi tax" the hit at 0
    // fails because of the "i", and the one at 5 succeeds.
    at = end;
  }
  return false;
}

bool is_document_name(std::string_view name) {
  const std::string lw = lower(name);
  // Each ending is listed in full because ".doc" does not match a name ending in ".docx".
  for (std::string_view e : kDocumentEndings) {
    if (lw.ends_with(e)) return true;
  }
  return false;
}

const char* mail_level_name(MailLevel level) {
  switch (level) {
    case MailLevel::Low: return "low";
    case MailLevel::Mid: return "mid";
    case MailLevel::High: return "high";
  }
  return "low";
}

MailScore score_mail(const ParsedMail& mail, const MailSummary& summary, const std::vector<std::string>& vip,
                     Date today, bool starred) {
  MailScore r;
  const std::string s = lower(mail.subject);
  const std::string b = lower(summary.text);
  // The space keeps the subject's last word and the summary's first from joining into one, which
  // would spoil the whole-word test.
  const std::string c = s + " " + b;

  // Each index takes 8 KiB, so the three live on the heap rather than the stack.
  const auto s_pairs = std::make_unique<BytePairs>(s);
  const auto b_pairs = std::make_unique<BytePairs>(b);
  const auto c_pairs = std::make_unique<BytePairs>(c);
  int body_hits = 0;
  for (std::string_view w : kSecurityWords) {
    if (s_pairs->may_contain(w) && contains_keyword(s, w)) r.security = true;
    if (b_pairs->may_contain(w) && contains_keyword(b, w)) ++body_hits;
  }
  // One hit in the subject is enough, but the summary text needs two, so a passing mention there
  // does not set the mark.
  if (body_hits >= 2) r.security = true;

  if (starred) {
    r.reasons.emplace_back("你在邮箱里加了星标");
    r.score += kStarredPoints;
  }
  std::vector<std::string> words;
  for (std::string_view w : kImportantWords) {
    if (words.size() < kMaxImportantWords && c_pairs->may_contain(w) && contains_keyword(c, w)) words.emplace_back(w);
  }
  if (!words.empty()) {
    r.reasons.push_back("重要词：" + join(words, "、"));
    r.score += kImportantWordPoints * static_cast<int>(words.size());
  }
  std::vector<std::string> docs;
  for (const ParsedAttachment& a : mail.attachments) {
    // At most two names go into the reason; the points are the same for any number of documents.
    if (docs.size() < 2 && is_document_name(a.name)) docs.push_back(a.name);
  }
  if (!docs.empty()) {
    r.reasons.push_back("带附件：" + join(docs, "、"));
    r.score += kDocumentPoints;
  }
  for (const Date& d : summary.deadlines) {
    const auto diff = (std::chrono::sys_days(d) - std::chrono::sys_days(today)).count();
    // Today and the seventh day both count, past dates do not. The break gives the points once,
    // for the first matching date in the list's order.
    if (diff >= 0 && diff <= kDeadlineWindowDays) {
      r.reasons.push_back("7 天内有截止日期：" + deadline_labels({d})[0]);
      r.score += kDeadlinePoints;
      break;
    }
  }
  const std::string from = lower(mail.from_addr);
  const std::size_t last_at = from.rfind('@');
  // An address without "@" is compared as a whole.
  const std::string domain = last_at == std::string::npos ? from : from.substr(last_at + 1);
  // The first match wins, in the order government, school, bank, so the points are given at most
  // once.
  const char* kind = nullptr;
  for (std::string_view e : kGovernment) {
    if (!kind && institution_match(domain, e, false)) kind = "政府";
  }
  for (std::string_view e : kSchool) {
    if (!kind && institution_match(domain, e, false)) kind = "学校";
  }
  for (std::string_view e : kBanks) {
    if (!kind && institution_match(domain, e, true)) kind = "银行";
  }
  if (kind) {
    r.reasons.push_back(std::string("发件机构：") + kind);
    r.score += kInstitutionPoints;
  }
  if (mail.bulk) {
    r.reasons.emplace_back("群发邮件（带退订链接）");
    r.score += kBulkPoints;
  }
  const std::string local = from.substr(0, from.find('@'));
  for (std::string_view w : kMarketingWords) {
    const std::string ws(w);
    // The word must be the whole local part or be set off by a separator: "news.weekly" and
    // "shop-deals" match, "newsroom" does not.
    if (local == ws || local.starts_with(ws + ".") || local.starts_with(ws + "-") || local.ends_with("-" + ws)) {
      r.reasons.push_back("营销地址：" + local + "@");
      r.score += kMarketingPoints;
      break;
    }
  }
  r.level = r.score >= kHighFrom ? MailLevel::High : r.score >= kMidFrom ? MailLevel::Mid : MailLevel::Low;
  for (const std::string& entry : vip) {
    const std::string e = lower(trim(entry));
    // A blank entry would otherwise equal an empty sender address.
    if (e.empty()) continue;
    if (e == from || (e.starts_with("@") && from.ends_with(e))) {
      r.reasons.insert(r.reasons.begin(), "重要联系人：" + (mail.from_name.empty() ? mail.from_addr : mail.from_name));
      r.level = MailLevel::High;
      break;
    }
  }
  // Added whatever the level, so mail from an important contact can carry the mark too.
  if (r.security) r.reasons.emplace_back("验证码或安全提醒类邮件：不保存正文");
  if (r.reasons.empty()) r.reasons.emplace_back("没有命中重要规则");
  return r;
}

}  // namespace qv::mail
