// What an import run asks of the per-message mail index: whether a stored
// message must be indexed (again), and indexing one message. Until the mail
// index lands, nothing is ever due and indexing writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/records/mail_records.h"
#include "qv-mail/parse.h"

namespace qv {

// True when the message must be indexed. Takes the library lock itself.
std::expected<bool, ApiError> find_indexed_mail(CoreState& core, const MailAccountView& account,
                                                std::string_view stored_key);
// Indexes one message; attachment bytes written count against `download_total`.
// Takes the library lock itself.
std::expected<void, ApiError> index_mail_message(CoreState& core, const MailAccountView& account,
                                                 std::string_view stored_key, uint32_t uid_validity, uint32_t uid,
                                                 const mail::ParsedMail& parsed, bool security,
                                                 uint64_t& download_total);

}  // namespace qv
