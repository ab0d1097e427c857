/*
 * Supplies the mail settings, from the stored record when it can be read and otherwise from the
 * default constants, and bounds a requested number of days.
 */
#include "qv-core/mail/mail_settings.h"

#include "qv-core/core/settings.h"
#include "qv-core/platform/platform_known_folders.h"

namespace qv {

std::string default_mail_save_dir(const std::optional<std::filesystem::path>& documents) {
  const std::filesystem::path base = documents ? *documents : std::filesystem::path("/home/Public/Documents");
  return (base / "览匣资料" / "邮件").string();
}

MailSettings default_mail_settings() {
  MailSettings s;
  s.save_dir = default_mail_save_dir(known_folder_path(KnownFolderId::Documents));
  s.interval = kDefaultMailInterval;
  s.auto_days = kDefaultAutoDays;
  s.manual_days = kDefaultManualDays;
  return s;
}

MailSettings load_mail_settings(Db& db) {
  if (auto s = setting_get_mail(db, kSettingMail)) return *s;
  return default_mail_settings();
}

uint32_t clamp_mail_days(uint64_t days) {
  if (days == 0) return 1;
  // Compared at 64 bits before narrowing: a cast first would turn 4294967297 into 1 instead of 60.
  return days > kMaxMailDays ? kMaxMailDays : static_cast<uint32_t>(days);
}

}  // namespace qv
