// The settings store and the interface language.
#include "qv-core/core/settings.h"

#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-core/db/library.h"
#include "qv-core/platform/platform_lang.h"

namespace qv {

namespace {

constexpr std::string_view kSelectSql = "SELECT value FROM setting WHERE workspace_id=?1 AND key=?2";
// The conflict clause makes a second write of a key replace its value, so a workspace keeps one
// row per key.
constexpr std::string_view kUpsertSql =
    "INSERT INTO setting(workspace_id,key,value) VALUES(?1,?2,?3)\n"
    "         ON CONFLICT(workspace_id,key) DO UPDATE SET value=excluded.value";

// The stored text, or nothing for no row, a NULL value or any database error.
std::optional<std::string> stored_text(Db& db, std::string_view key) {
  const DbValue params[] = {kWorkspaceId, key};
  auto row = db_query_row(db, kSelectSql, params, [](DbRow& r) { return r.opt_text(0); });
  // The outer test catches a failed query, the inner one an empty result; the double dereference
  // below relies on both.
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// The bool, string and speed readers differ only in T. A text that does not parse as T gives the
// same empty result as a missing row, so a caller cannot tell the two apart.
template <class T>
std::optional<T> read_as(Db& db, std::string_view key) {
  auto text = stored_text(db, key);
  if (!text) return std::nullopt;
  auto value = read_json_text<T>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Stores the text as given, without checking that it is JSON: each writer must pass what its own
// reader can parse, or the setting reads as unset.
DbResult<int64_t> put_text(Db& db, std::string_view key, const std::string& json_text) {
  const DbValue params[] = {kWorkspaceId, key, json_text};
  return db_execute(db, kUpsertSql, params);
}

}  // namespace

std::optional<bool> setting_get_bool(Db& db, std::string_view key) { return read_as<bool>(db, key); }
std::optional<std::string> setting_get_string(Db& db, std::string_view key) { return read_as<std::string>(db, key); }
std::optional<uint32_t> setting_get_speed(Db& db, std::string_view key) { return read_as<uint32_t>(db, key); }

std::optional<IndexParams> setting_get_params(Db& db, std::string_view key) {
  auto text = stored_text(db, key);
  if (!text) return std::nullopt;
  // A refused text drops the whole record, not single fields, so the caller's default then
  // replaces all of it. The rules and mail readers work the same way.
  auto value = index_params_from_json(*text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<Rules> setting_get_rules(Db& db, std::string_view key) {
  auto text = stored_text(db, key);
  if (!text) return std::nullopt;
  auto value = rules_from_json(*text);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<MailSettings> setting_get_mail(Db& db, std::string_view key) {
  auto text = stored_text(db, key);
  if (!text) return std::nullopt;
  auto value = mail_settings_from_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

DbResult<int64_t> setting_put_bool(Db& db, std::string_view key, bool value) {
  return put_text(db, key, value ? "true" : "false");
}

DbResult<int64_t> setting_put_string(Db& db, std::string_view key, std::string_view value) {
  std::string text;
  // The stored text carries its JSON quotes and escapes: en is kept as "en", quotes included,
  // because setting_get_string parses the column as JSON.
  json_write_string(text, value);
  return put_text(db, key, text);
}

// The value is not checked here; read_ui_language turns whatever is not one of its two languages
// into "auto".
DbResult<int64_t> setting_put_lang(Db& db, std::string_view key, std::string_view value) {
  return setting_put_string(db, key, value);
}

DbResult<int64_t> setting_put_speed(Db& db, std::string_view key, uint32_t value) {
  // Plain decimal digits are already a JSON number, so 3 is stored as 3 without quotes.
  return put_text(db, key, std::to_string(value));
}

DbResult<int64_t> setting_put_params(Db& db, std::string_view key, const IndexParams& value) {
  return put_text(db, key, index_params_to_json(value));
}

DbResult<int64_t> setting_put_rules(Db& db, std::string_view key, const Rules& value) {
  return put_text(db, key, rules_to_json(value));
}

DbResult<int64_t> setting_put_mail(Db& db, std::string_view key, const MailSettings& value) {
  return put_text(db, key, mail_settings_to_json(value));
}

UiLanguage read_ui_language(Db& db) {
  auto stored = setting_get_string(db, kSettingUiLang);
  // The match is exact, case included: a stored "zh-cn" falls through to the system language with
  // the preference shown as "auto".
  if (stored && (*stored == "en" || *stored == "zh-CN")) return UiLanguage{*stored, *stored};
  return UiLanguage{system_ui_language(), "auto"};
}

}  // namespace qv
