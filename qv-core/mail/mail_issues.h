// Why a mail account could not be read and what the user should do: the pairs
// of catalogue texts (msg.mail.why.X with msg.mail.fix.X) the mail code issues,
// and the translation of a failed IMAP session into such a pair. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/records/mail_records.h"
#include "qv-mail/imap.h"

namespace qv {

// The provider label of an account kind: "QQ 邮箱", "163 邮箱", "126 邮箱",
// "Gmail" (no key), and "邮箱" (msg.mail.kind.other) for anything else.
LocalizedText mail_kind_label(std::string_view kind);

// The pair for a failed session; never fails.
MailIssue mail_issue_for_imap_error(std::string_view kind, const mail::ImapError& error);

MailIssue mail_issue_no_credential();
MailIssue mail_issue_pending();
MailIssue mail_issue_pending_left(int64_t count);
MailIssue mail_issue_bad_mails(uint32_t count);
MailIssue mail_issue_uid_reset();
MailIssue mail_issue_bad_address();
MailIssue mail_issue_no_host();
MailIssue mail_issue_no_password();
MailIssue mail_issue_duplicate();

// The advice given with a database failure; each without arguments.
LocalizedText fix_db_save_progress();
LocalizedText fix_db_write_index();
LocalizedText fix_db_confirm_index();
LocalizedText fix_db_check_progress();
LocalizedText fix_db_fix_scope();
LocalizedText fix_db_read_progress();
LocalizedText fix_db_uid_change();

// err "<code>: <msg>" of the error, the given advice.
MailIssue mail_issue_from_text(const ApiError& e, LocalizedText fix);
inline MailIssue save_progress_issue(const ApiError& e) { return mail_issue_from_text(e, fix_db_save_progress()); }
inline MailIssue write_index_issue(const ApiError& e) { return mail_issue_from_text(e, fix_db_write_index()); }
inline MailIssue fix_scope_issue(const ApiError& e) { return mail_issue_from_text(e, fix_db_fix_scope()); }

}  // namespace qv
