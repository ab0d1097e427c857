// Mail accounts: the five provider kinds with their presets, the reading and
// pre-check of a new account's arguments, the app password in the credential
// store, the list of live accounts and the read-only session of an account.
//
// App passwords live only in the credential store (service kCredentialService,
// user "mail:" + account id); every copy this code holds is a `SecretText`,
// wiped when it goes. The credential store is never called with the library
// lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/records/mail_records.h"
#include "qv-mail/imap.h"

namespace qv {

inline constexpr std::string_view kMailWorkspace = "ws_personal";
inline constexpr std::string_view kMailFolder = "INBOX";
inline constexpr uint16_t kImapsPort = 993;

// A text whose bytes are overwritten with zeros when it is destroyed or replaced.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  void wipe();

 private:
  std::string s_;
};

// Overwrites the whole buffer of a string with zeros and empties it.
void wipe_string(std::string& s);

// A new account as read from the arguments of mail.test and mail.add_account.
struct AccountCandidate {
  MailAccountView account;  // id empty, ai off, status "never"
  SecretText password;      // white space removed
};

// The credential-store user name of an account's app password.
std::string mail_credential_user(std::string_view account_id);

// Reads {kind, address, password, host?, port?} (object or array) and applies
// the kind's presets. The argument's password is wiped at once.
std::expected<AccountCandidate, ApiError> read_new_account(Json args);
// Address form, host, password, then a live account with the same address
// (a failed count is no finding). Takes the library lock for the count only.
std::optional<MailIssue> precheck_new_account(CoreState& core, const MailAccountView& candidate,
                                              size_t password_len);

// The stored app password; none when it is missing or the store cannot be read.
std::optional<SecretText> get_mail_app_password(CoreState& core, std::string_view account_id);
// The store's own text on failure.
std::expected<void, std::string> store_mail_app_password(CoreState& core, std::string_view account_id,
                                                         const SecretText& password);
// Failures are ignored.
void delete_mail_app_password(CoreState& core, std::string_view account_id);

// Live accounts in creation order; the last problem keeps its key and args only
// while its stored guard still matches its text. Caller holds the library lock.
DbResult<std::vector<MailAccountView>> list_mail_accounts(Db& db);

// An unconnected read-only session on "INBOX" for the account, sending the IMAP
// ID command only for the providers that require it.
std::unique_ptr<mail::ImapSession> make_account_session(CoreState& core, const MailAccountView& account,
                                                        const SecretText& password);

// The account row as the interface and the session maker see it.
MailAccountView account_view(const MailAccount& a);

// The provider's help page for app passwords ("qq" and "gmail" only).
std::optional<std::string> mail_help_page(std::string_view kind);

}  // namespace qv
