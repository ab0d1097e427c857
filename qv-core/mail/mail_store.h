// Stored messages: one `mail_message` row per message an account's checks have
// processed, with a Gmail locator beside it for opening the original. Security
// mails are stored masked and under a one-way key, so their subject, summary,
// reasons and attachments never reach the library.
//
// Every function that takes a `Db&` runs with the caller holding the library lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/db/db.h"
#include "qv-core/records/mail_records.h"
#include "qv-mail/parse.h"
#include "qv-mail/score.h"

namespace qv {

inline constexpr std::string_view kSensitiveKeyPrefix = "sensitive:";
inline constexpr std::string_view kMaskedSubject = "（安全类邮件，标题已隐藏）";
inline constexpr std::string_view kMaskedSummary = "安全类邮件，内容已隐藏。请到邮箱里查看。";
inline constexpr std::string_view kMaskedReason = "安全类邮件，内容已隐藏";
inline constexpr std::string_view kMaskedReasonsJson = "[\"安全类邮件，内容已隐藏\"]";

// The parser's key for an ordinary message; "sensitive:" + lower-case hex
// SHA-256 of that key for a security mail.
std::string stored_message_key(std::string_view key, bool security);
// "<inner>" of a Message-ID that looks like one, else none.
std::optional<std::string> normalize_message_id(std::string_view text);
// Size in KiB with any part of a KiB counting as one.
uint64_t attachment_kb(uint64_t bytes);

// Where a stored message belongs: the account, the run and the message's UID.
struct StoreTarget {
  std::string account_id;
  std::string account_kind;
  std::string run_id;
  uint32_t uid_validity = 0;
  uint32_t uid = 0;
};

// Inserts the message (or refreshes the place of one already stored under its
// key), writes its Gmail locator, marks the run item done and, for a new row,
// counts it in the run, all in one transaction. True when a new row was inserted.
DbResult<bool> store_checked_message(Db& db, const StoreTarget& target, const mail::ParsedMail& parsed,
                                     const mail::MailScore& score, const std::string& summary,
                                     const std::optional<std::string>& saved_path, int64_t now);

// One checked message waiting to be stored with others.
struct CheckedMessage {
  StoreTarget target;
  mail::ParsedMail parsed;
  mail::MailScore score;
  std::string summary;
  std::optional<std::string> saved_path;
  int64_t now = 0;
};

// Stores each message as store_checked_message does, all in one transaction:
// all are stored or none. The number of new rows.
DbResult<uint32_t> store_checked_messages(Db& db, const std::vector<CheckedMessage>& batch);

}  // namespace qv
