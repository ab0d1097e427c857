/*
 * Turns the arguments of a new mail account into a candidate, keeps its password in the credential
 * store, lists the stored accounts and builds IMAP sessions for them. A new account passes through
 * read_new_account, which settles host, port and password, then through precheck_new_account,
 * which looks for missing or malformed values and a duplicate address. Neither of them writes
 * anything: storing the password is a separate call keyed by the account id, so the id must exist
 * first. A session takes its server from the account view and its password from a SecretText the
 * caller supplies.
 */
#include "qv-core/mail/mail_accounts.h"

#include <openssl/crypto.h>

#include "qv-base/utf8.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_issues.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/platform/credentials.h"
#include "qv-core/records/command_records.h"
#include "qv-mail/text.h"

namespace qv {

namespace {

struct KindPreset {
  std::string_view kind;
  std::string_view host;
  bool send_id;  // the provider refuses mail programs that do not introduce themselves
  // Set for "qq" and "gmail" only; mail_help_page relies on that when it dereferences the value.
  std::optional<std::string_view> help;
};

constexpr KindPreset kPresets[] = {
    {"qq", "imap.qq.com", false, "https://service.mail.qq.com/detail/106/985"},
    {"163", "imap.163.com", true, std::nullopt},
    {"126", "imap.126.com", true, std::nullopt},
    {"gmail", "imap.gmail.com", false, "https://myaccount.google.com/apppasswords"},
};

// The result points into the constant table, so it stays valid for the whole run. Null covers both
// "imap", which has no preset, and a kind nobody knows; the caller has to tell them apart.
const KindPreset* find_preset(std::string_view kind) {
  for (const auto& p : kPresets)
    if (p.kind == kind) return &p;
  return nullptr;
}

// Walks whole code points, since utf8_next moves i past each one, and copies the bytes from at to
// i, so a multi-byte character is kept or dropped as a unit. "abcd efgh" gives "abcdefgh".
std::string without_white_space(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = utf8_next(s, i);
    if (!mail::is_space(c)) out.append(s.substr(at, i - at));
  }
  return out;
}

std::shared_ptr<CredentialStore> credential_store(CoreState& core) {
  return core_services(core).command.credentials(core);
}

}  // namespace

// The old text is overwritten before the move can release its buffer. Assigning to itself must be
// skipped, or the first wipe would destroy the text being kept. The source is wiped too, because
// moving a short string copies its bytes and can leave them behind.
SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

// Covers the capacity and not just the size, because bytes past the current end may remain from a
// longer earlier text. OPENSSL_cleanse is used since a plain memset on a dying buffer may be
// optimised away.
void wipe_string(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void SecretText::wipe() { wipe_string(s_); }

std::string mail_credential_user(std::string_view account_id) { return "mail:" + std::string(account_id); }

std::expected<AccountCandidate, ApiError> read_new_account(Json args) {
  auto read = new_account_from_json_value(std::move(args));
  if (!read) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidParameters", "参数不对：" + read.error().message,
                                     Json::object({{"e", read.error().message}})));
  }
  NewAccount& in = *read;
  SecretText given(std::move(in.password));
  AccountCandidate c;
  // A provider's app password is a code it shows in groups ("abcd efgh ijkl
  // mnop"): the blanks are not part of it, wherever they were pasted. A server
  // of kind "imap" takes an ordinary login password, which may hold blanks, so
  // that one is kept as typed. Blanks alone are no password at all.
  const KindPreset* preset = find_preset(in.kind);
  std::string bare = without_white_space(given.str());
  // For "imap", "my pass" stays as typed, while three blanks become an empty password, which
  // precheck_new_account then reports.
  if (preset || bare.empty()) {
    c.password = SecretText(std::move(bare));
  } else {
    wipe_string(bare);
    c.password = std::move(given);
  }
  given.wipe();
  c.account.kind = in.kind;
  // Stored trimmed and in lower case, and the duplicate count is made with this same form.
  c.account.address = mail::lower(mail::trim(in.address));
  // A host or port given in the arguments is ignored for a preset kind.
  if (const KindPreset* p = preset) {
    c.account.host = std::string(p->host);
    c.account.port = kImapsPort;
  } else if (in.kind == "imap") {
    // A missing host is no error here: it becomes empty and precheck_new_account reports it.
    c.account.host = in.host ? mail::trim(*in.host) : std::string();
    c.account.port = in.port.value_or(kImapsPort);
    // A host name never holds control characters; one with a NUL would be cut
    // short by the resolver and reach another server than the one shown.
    for (unsigned char ch : c.account.host) {
      if (ch < 0x20 || ch == 0x7f) {
        const std::string e = "host: control character in the server name";
        return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidParameters", "参数不对：" + e,
                                         Json::object({{"e", e}})));
      }
    }
  } else {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.unknownEmailType", "不认识的邮箱种类：" + in.kind,
                                     Json::object({{"kind", in.kind}})));
  }
  return c;
}

std::optional<MailIssue> precheck_new_account(CoreState& core, const MailAccountView& candidate,
                                              size_t password_len) {
  const std::string& a = candidate.address;
  const size_t at = a.find('@');
  // Refuses "@x.com" (nothing before the "@"), "a@b" and "a.b@c" (no dot after the "@"), and an
  // address with a blank inside.
  if (at == std::string::npos || at == 0 || a.find('.', at + 1) == std::string::npos ||
      a.find(' ') != std::string::npos) {
    return mail_issue_bad_address();
  }
  if (candidate.host.empty()) return mail_issue_no_host();
  if (password_len == 0) return mail_issue_no_password();
  // Reached only when the checks on the values themselves have passed, so a bad form never waits
  // for the library.
  LibraryLock lk(core);
  auto n = count_mail_accounts_with_address(lk.db(), a);
  if (n && *n > 0) return mail_issue_duplicate();
  return std::nullopt;
}

std::optional<SecretText> get_mail_app_password(CoreState& core, std::string_view account_id) {
  auto store = credential_store(core);
  if (!store) return std::nullopt;
  auto r = store->read(kCredentialService, mail_credential_user(account_id));
  // The outer test is a failed read, the inner one a read that found no entry.
  if (!r || !*r) return std::nullopt;
  return SecretText(std::move(**r));
}

std::expected<void, std::string> store_mail_app_password(CoreState& core, std::string_view account_id,
                                                         const SecretText& password) {
  auto store = credential_store(core);
  if (!store) return std::unexpected(std::string("没有可用的凭据存储"));
  return store->write(kCredentialService, mail_credential_user(account_id), password.str());
}

void delete_mail_app_password(CoreState& core, std::string_view account_id) {
  if (auto store = credential_store(core)) (void)store->remove(kCredentialService, mail_credential_user(account_id));
}

DbResult<std::vector<MailAccountView>> list_mail_accounts(Db& db) {
  // The row reader goes by column position, so the SELECT list and the indexes below must change
  // together. The three error columns travel as one JSON array in column 8.
  return db_query_list(
      db,
      "SELECT id,kind,address,host,port,ai,status,last_check,json_array(err,err_key,err_args) FROM mail_account "
      "WHERE workspace_id=?1 AND deleted_at IS NULL ORDER BY created_at, id",
      {kMailWorkspace}, [](DbRow& r) {
        MailAccountView a;
        a.id = r.text(0);
        a.kind = r.text(1);
        a.address = r.text(2);
        a.host = r.text(3);
        a.port = r.u16_low(4);
        a.ai = r.flag(5);
        a.status = r.text(6);
        a.last_check = r.opt_i64(7);
        a.err = decode_localized_json(r.opt_text(8));
        return a;
      });
}

std::unique_ptr<mail::ImapSession> make_account_session(CoreState& core, const MailAccountView& account,
                                                        const SecretText& password) {
  mail::ImapConfig cfg = mail::new_imap_config(account.host, account.port, account.address, password.str());
  cfg.send_id = account.kind == "163" || account.kind == "126";
  // A closing program ends the session's waits on the server; the core
  // outlives every session made for it.
  cfg.stop_requested = [stop = &core.stop] { return stop->load(); };
  return mail_state(core).new_session(std::move(cfg));
}

std::optional<std::string> mail_help_page(std::string_view kind) {
  // Must stay ahead of the dereference below: the other presets have no help page, and an unknown
  // kind has no preset at all.
  if (kind != "qq" && kind != "gmail") return std::nullopt;
  return std::string(*find_preset(kind)->help);
}

// The view's err keeps its default here; list_mail_accounts is what fills it.
MailAccountView account_view(const MailAccount& a) {
  MailAccountView v;
  v.id = a.id;
  v.kind = a.kind;
  v.address = a.address;
  v.host = a.host;
  v.port = a.port;
  v.ai = a.ai;
  v.status = a.status;
  v.last_check = a.last_check;
  return v;
}

}  // namespace qv
