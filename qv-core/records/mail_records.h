// The mail subsystem's records: the mail state the page sees (event qv://mail and
// the `mail.state` reply), the notice payload (event qv://notice), the stored mail
// settings and attachment lists, and the problem-with-advice value a failed mail
// check is reported through.
//
// Written as text (the two event payloads, the stored setting and attachment
// list) a record keeps its declared key order; as a reply value its keys come in
// byte order. Writers cannot fail; readers follow the strict reader's rules.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-core/core/api_error.h"
#include "qv-core/records/localized_text.h"

namespace qv {

struct DbError;  // qv-core/db.h

struct MailAccountView {
  std::string id;
  std::string kind;  // "imap", "126", "163", "qq" or "gmail"
  std::string address;
  std::string host;
  uint16_t port = 0;
  bool ai = false;
  std::string status = "never";        // "never", "ok" or "error"
  std::optional<int64_t> last_check;   // "lastCheck"; absent
  std::optional<LocalizedText> err;    // "err", "errKey", "errArgs"; absent

  friend bool operator==(const MailAccountView&, const MailAccountView&) = default;
};

// One attachment: name and size in KiB rounded up.
struct MailAtt {
  std::string name;
  uint64_t kb = 0;

  friend bool operator==(const MailAtt&, const MailAtt&) = default;
};

struct MailItemView {
  std::string id;          // the message's key within its account
  std::string account_id;  // "accountId"
  int64_t at = 0;
  std::string from;
  std::string from_name;   // "fromName"
  std::string to;
  std::string subject;
  std::string level;       // "high", "mid" or "low"
  std::vector<std::string> reasons;
  std::string summary;
  bool forwarded = false;
  std::optional<std::string> via;         // absent
  std::vector<MailAtt> attachments;
  std::optional<std::string> saved_path;  // "savedPath"; absent
  bool original_available = false;        // "originalAvailable"
  bool is_new = false;                    // "isNew"

  friend bool operator==(const MailItemView&, const MailItemView&) = default;
};

struct MailCheckView {
  std::string id;
  int64_t at = 0;
  std::string account_id;  // "accountId"
  std::string address;
  bool manual = false;
  uint32_t days = 0;
  uint32_t found = 0;
  uint32_t fresh = 0;
  uint32_t saved = 0;
  std::optional<LocalizedText> err;  // "err", "errKey", "errArgs"; absent
  std::optional<LocalizedText> fix;  // "fix", "fixKey", "fixArgs"; absent

  friend bool operator==(const MailCheckView&, const MailCheckView&) = default;
};

// Setting "mail". Every key is always written and required when read; value
// rules and defaults belong to the mail subsystem.
struct MailSettings {
  std::string save_dir;      // "saveDir"
  uint32_t interval = 0;     // minutes between scheduled checks; 0 manual only
  uint32_t auto_days = 0;    // "autoDays"
  uint32_t manual_days = 0;  // "manualDays"
  std::vector<std::string> vip;

  friend bool operator==(const MailSettings&, const MailSettings&) = default;
};

struct MailStatePayload {
  std::vector<MailAccountView> accounts;
  MailSettings settings;
  std::vector<MailItemView> items;
  std::vector<MailCheckView> checks;
  bool checking = false;

  friend bool operator==(const MailStatePayload&, const MailStatePayload&) = default;
};

struct NoticePayload {
  std::string kind;                // "ok", "info" or "warn"
  std::string text;
  std::optional<std::string> key;  // absent
  Json args = Json::object();      // left out when empty

  friend bool operator==(const NoticePayload&, const NoticePayload&) = default;
};

// A mail problem and what the user should do about it.
struct MailIssue {
  LocalizedText err;  // plain text: no key, no args
  LocalizedText fix;

  friend bool operator==(const MailIssue&, const MailIssue&) = default;
};

// Event texts, keys in declared order.
std::string mail_state_payload_to_json(const MailStatePayload& p);
std::string notice_payload_to_json(const NoticePayload& p);

// Reply values, keys in byte order.
Json serialize_mail_state_payload(const MailStatePayload& p);
Json serialize_mail_account_view(const MailAccountView& a);
Json serialize_mail_item_view(const MailItemView& m);
Json serialize_mail_check_view(const MailCheckView& c);
Json serialize_mail_settings(const MailSettings& s);

// Stored setting text and its reader (an error means "unset" to the caller).
std::string mail_settings_to_json(const MailSettings& s);
std::expected<MailSettings, JsonError> mail_settings_from_json(std::string_view text);

// Stored attachment list ("[]" when empty) and its reader.
std::string mail_attachments_to_json(const std::vector<MailAtt>& list);
std::expected<std::vector<MailAtt>, JsonError> mail_attachments_from_json(std::string_view text);

// err is "<code>: <msg>" without the error's key and args; fix is taken as given.
MailIssue mail_issue_from_api_error(const ApiError& e, LocalizedText fix);
// err is the database error's text.
MailIssue mail_issue_from_db_error(const DbError& e, LocalizedText fix);

std::optional<JsonError> read_json(const JsonNode& n, MailSettings& out);
std::optional<JsonError> read_json(const JsonNode& n, MailAtt& out);

}  // namespace qv
