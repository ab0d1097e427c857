/*
 * Both calls succeed at once without reading their arguments, so a caller's `download_total` comes
 * back with the value it had.
 */
#include "qv-core/mail/mail_index_link.h"

namespace qv {

std::expected<bool, ApiError> find_indexed_mail(CoreState&, const MailAccountView&, std::string_view) { return false; }

std::expected<void, ApiError> index_mail_message(CoreState&, const MailAccountView&, std::string_view, uint32_t,
                                                 uint32_t, const mail::ParsedMail&, bool, uint64_t&) {
  return {};
}

}  // namespace qv
