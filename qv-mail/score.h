// Importance scoring of one message by fixed local rules: points for a star on
// the server, important words, document attachments, a near deadline and a sender
// at a government, school or bank; points off for bulk and marketing mail; the
// highest level for important contacts; and the security mark for verification
// codes and sign-in or password notices, whose bodies are never kept. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-mail/parse.h"
#include "qv-mail/summary.h"

namespace qv::mail {

enum class MailLevel { Low, Mid, High };

struct MailScore {
  std::vector<std::string> reasons;  // never empty
  std::int32_t score = 0;
  bool security = false;
  MailLevel level = MailLevel::Low;
};

// "low", "mid" or "high", as the mail store writes the level.
const char* mail_level_name(MailLevel level);

MailScore score_mail(const ParsedMail& mail, const MailSummary& summary, const std::vector<std::string>& vip,
                     Date today, bool starred);

// Whether a lower-case keyword occurs in a lower-case text; ASCII keywords only
// as whole words (not inside longer ASCII words).
bool contains_keyword(std::string_view text, std::string_view keyword);
// Whether an attachment name ends like an office document or a PDF.
bool is_document_name(std::string_view name);

}  // namespace qv::mail
