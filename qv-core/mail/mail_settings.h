// The mail settings record (setting "mail"): its defaults and the reader every
// mail step uses. The command that changes it lives with the mail commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/db/db.h"
#include "qv-core/records/mail_records.h"

namespace qv {

inline constexpr uint32_t kDefaultMailInterval = 30;
inline constexpr uint32_t kDefaultAutoDays = 5;
inline constexpr uint32_t kDefaultManualDays = 10;
// How far back a check may ever look.
inline constexpr uint32_t kMaxMailDays = 60;

// The folder saved mail goes to by default: the desktop's Documents folder
// (or "/home/Public/Documents" when the session names none) plus "览匣资料/邮件".
// Only a text: nothing is created.
std::string default_mail_save_dir(const std::optional<std::filesystem::path>& documents);
MailSettings default_mail_settings();
// The stored record, or the defaults when it is missing, unreadable or lacks a
// key. Caller holds the library lock.
MailSettings load_mail_settings(Db& db);
// 0 counts as 1, anything above 60 as 60.
uint32_t clamp_mail_days(uint64_t days);

}  // namespace qv
