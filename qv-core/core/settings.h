// The typed settings store: one row of table `setting` per key, its value a
// JSON text. A missing, unreadable or invalid value reads as unset, so a
// damaged or foreign value never stops the program; the caller applies the
// default. Also resolves the interface language from "ui_lang" and the system.
//
// Every operation runs on the caller's read-write connection, which the caller
// holds under the core's connection mutex; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/db/db.h"
#include "qv-core/core/index_params.h"
#include "qv-core/records/mail_records.h"

namespace qv {

// The setting keys. The removable-device identity keys are this prefix plus a
// storage location id.
inline constexpr std::string_view kSettingAiOn = "ai_on";
inline constexpr std::string_view kSettingPaused = "paused";
inline constexpr std::string_view kSettingWatch = "watch";
inline constexpr std::string_view kSettingSpeed = "speed";
inline constexpr std::string_view kSettingUiLang = "ui_lang";
inline constexpr std::string_view kSettingParams = "params";
inline constexpr std::string_view kSettingRules = "rules";
inline constexpr std::string_view kSettingFirstRunDone = "first_run_done";
inline constexpr std::string_view kSettingSmartSeeded = "smart_seeded";
inline constexpr std::string_view kSettingNotesTitleDedupe = "notes_title_dedupe_v1";
inline constexpr std::string_view kSettingNotesDir = "notes_dir";
inline constexpr std::string_view kSettingUpdateCheck = "update_check";
inline constexpr std::string_view kSettingUpdateSkip = "update_skip";
inline constexpr std::string_view kSettingMail = "mail";
inline constexpr std::string_view kSettingRemovableIdentityPrefix = "removable.identity.";
// One key per scan (its job id after the prefix, the source id as the value)
// whose name-only keyword documents are not all written yet.
inline constexpr std::string_view kSettingNameOnlyPendingPrefix = "name_only.pending.";

// Readers: the value, or nothing when unset or unreadable (database errors included).
std::optional<bool> setting_get_bool(Db& db, std::string_view key);
std::optional<std::string> setting_get_string(Db& db, std::string_view key);
std::optional<uint32_t> setting_get_speed(Db& db, std::string_view key);
std::optional<IndexParams> setting_get_params(Db& db, std::string_view key);
std::optional<Rules> setting_get_rules(Db& db, std::string_view key);
std::optional<MailSettings> setting_get_mail(Db& db, std::string_view key);

// Writers: insert or replace the key's row; the number of changed rows.
DbResult<int64_t> setting_put_bool(Db& db, std::string_view key, bool value);
DbResult<int64_t> setting_put_string(Db& db, std::string_view key, std::string_view value);
DbResult<int64_t> setting_put_lang(Db& db, std::string_view key, std::string_view value);
DbResult<int64_t> setting_put_speed(Db& db, std::string_view key, uint32_t value);
DbResult<int64_t> setting_put_params(Db& db, std::string_view key, const IndexParams& value);
DbResult<int64_t> setting_put_rules(Db& db, std::string_view key, const Rules& value);
DbResult<int64_t> setting_put_mail(Db& db, std::string_view key, const MailSettings& value);

struct UiLanguage {
  std::string lang;  // effective: "en" or "zh-CN"
  std::string pref;  // stored preference: "en", "zh-CN" or "auto"
};

// "ui_lang" when it is exactly "en" or "zh-CN"; anything else means "auto", in
// which case the system language decides.
UiLanguage read_ui_language(Db& db);

}  // namespace qv
