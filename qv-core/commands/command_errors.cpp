// Argument readers, command error constructors and shared command texts.
#include "qv-core/commands/command_errors.h"

#include <cstring>

#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"

namespace qv {

// The readers below all start here, so arguments that are not an object look the same to them as a
// missing member.
const Json* arg_member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  return args.find(name);
}

// A missing member, one of another type and a sent empty string all come back as an empty string;
// a caller that must tell them apart needs `arg_opt_str`.
std::string arg_str(const Json& args, std::string_view name) {
  const Json* v = arg_member(args, name);
  if (v == nullptr || !v->is_string()) return {};
  return *v->as_string();
}

std::optional<std::string> arg_opt_str(const Json& args, std::string_view name) {
  const Json* v = arg_member(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// Nothing is converted: the number 1 or the text "true" gives the fallback, just as a missing
// member does.
bool arg_bool(const Json& args, std::string_view name, bool fallback) {
  const Json* v = arg_member(args, name);
  if (v == nullptr || !v->is_bool()) return fallback;
  return *v->as_bool();
}

std::optional<uint64_t> arg_whole(const Json& args, std::string_view name) {
  const Json* v = arg_member(args, name);
  // Only integers written as integers count: 3.0 is a fraction-typed number.
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return v->as_u64();  // nothing for a negative value
}

std::vector<std::string> arg_str_list(const Json& args, std::string_view name) {
  const Json* v = arg_member(args, name);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& e : *v->as_array()) {
    // One element that is not a string discards the whole list, so ["a", 1] gives an empty list
    // and not {"a"}.
    if (!e.is_string()) return {};
    out.push_back(*e.as_string());
  }
  return out;
}

// The detail goes into neither the message nor the log here, so a caller that wants it kept has to
// record it.
ApiError credential_save_error(std::string_view /*detail*/) {
  return api_error("E_IO", "err.core.credentialSaveFailed", "无法保存到系统密钥环或本程序自己的加密存储，请检查系统后重试");
}

ApiError api_key_missing_error() { return api_error("E_LLM_KEY", "err.core.apiKeyMissing", "还没填 API Key"); }

ApiError device_identity_error() {
  return api_error("E_DEVICE_ID", "err.core.deviceIdentityUnreadable",
                   "这个位置的设备身份读不到。为了不把副本存到另一只 U 盘，暂时不能添加。");
}

ApiError page_number_error() {
  return api_error("E_BAD_REQUEST", "err.core.pageNumberTooHigh", "页码太大，请重新选择页码");
}

// These three pass on a ready-made text with no message key, so there is no key to look a
// translation up by.
ApiError bad_request_error(const JsonError& e) { return api_error_no_key("E_BAD_REQUEST", e.message); }
ApiError autostart_error(std::string text) { return api_error_no_key("E_AUTOSTART", std::move(text)); }
ApiError env_fix_error(std::string text) { return api_error_no_key("E_ENV_FIX", std::move(text)); }

namespace {

// The error carrying the problem as "reason": its text, or the whole keyed
// message when it has a key so the page can translate it.
ApiError with_reason(std::string_view code, std::string_view key, std::string msg, const LocalizedText& problem) {
  ApiError e = api_error(code, key, std::move(msg), Json::object({{"reason", Json(problem.text)}}));
  return api_error_with_arg(std::move(e), "reason", problem);
}

}  // namespace

// Writes a log line as well as building the error, so each call adds an entry. The log text gets
// both languages, while the error carries the Chinese text, a key and the reason.
ApiError db_check_error(CoreState& core, const LocalizedText& problem) {
  log_activity(core, "warn", "core", "E_DB_CHECK",
               bilingual_text(fill_template("数据库检查失败：{}", {problem.text}),
                              fill_template("Database check failed: {}", {localized_text_en(problem)})));
  return with_reason("E_DB_CHECK", "err.core.databaseCheckFailed", fill_template("数据库检查失败：{}", {problem.text}),
                     problem);
}

// A non-empty detail takes the place of the problem in both languages of the log line. The
// returned error is built from the problem alone, so the detail reaches only the log.
ApiError open_data_dir_error(CoreState& core, std::string_view detail, const LocalizedText& problem) {
  std::string zh = detail.empty() ? problem.text : std::string(detail);
  std::string en = detail.empty() ? localized_text_en(problem) : std::string(detail);
  log_activity(core, "warn", "core", "E_OPEN_DATA_DIR",
               bilingual_text(fill_template("打开数据目录失败：{}", {zh}),
                              fill_template("Opening the data folder failed: {}", {en})));
  return with_reason("E_OPEN_DATA_DIR", "err.core.dataFolderOpenFailed",
                     fill_template("打开数据目录失败：{}", {problem.text}), problem);
}

ApiError llm_answer_error(CoreState& core, std::string failure) {
  log_activity(core, "warn", "llm", std::nullopt,
               bilingual_text(fill_template("AI 总结回答失败：{}", {failure}),
                              fill_template("AI summary answer failed: {}", {failure})));
  // The move has to come last, since both log texts above still read the failure.
  return api_error_no_key("E_LLM", std::move(failure));
}

ApiError drive_not_answering_error(const std::string& path, bool may_answer) {
  Json args = Json::object({{"path", Json(path)}});
  // The member is left out rather than sent as false, so its presence alone carries the meaning.
  if (may_answer) args.set("mayAnswer", Json(true));
  return api_error("E_IO", "err.core.driveNotAnswering",
                   fill_template("{} 所在的磁盘没有响应，现在看不了。请检查这个磁盘或网络共享，稍后再试", {path}),
                   std::move(args));
}

ApiError drive_unreadable_error(const std::string& path, int err) {
  // Copied into a string at once, because a later `strerror` call may overwrite the buffer it
  // returns.
  const std::string why = std::strerror(err);
  return api_error("E_IO", "err.core.driveCannotBeRead",
                   fill_template("{} 所在的磁盘读不出来（{}）。请检查这个磁盘或网络共享后再试", {path, why}),
                   Json::object({{"path", Json(path)}, {"e", Json(why)}}));
}

ApiError unknown_command_error(std::string_view name) {
  return api_error("E_BAD_REQUEST", "err.core.unknownCommand", "未知命令：" + std::string(name),
                   Json::object({{"other", Json(name)}}));
}

// The texts "a" and "b" give 「a」、「b」; an empty list gives an empty string.
std::string join_cn(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "、";
    out += "「" + texts[i] + "」";
  }
  return out;
}

std::string mask_api_key(std::string_view key) {
  // Walk back four code points so a hint never splits a character.
  size_t total = utf8_length(key);
  // The test keeps the unsigned subtraction from wrapping round on short input: 3 code points skip
  // 0, while 8 skip 4, so "sk-12345" becomes "…2345".
  size_t skip = total > 4 ? total - 4 : 0;
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) utf8_next(key, pos);
  return "…" + std::string(key.substr(pos));
}

std::string key_hint_from_key(std::string key) {
  // Has to run before the loop below, which zeroes the buffer the hint is cut from.
  std::string hint = mask_api_key(key);
  // Overwrite the secret before the buffer goes back to the allocator.
  for (char& c : key) c = 0;
  return hint;
}

LocalizedText skip_system_text() {
  return new_keyed_text("msg.folder.skipSystem", "已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。");
}

// Several hits in one file collapse into one id, and the set is ordered by id, so the ranking of
// the hits is lost.
std::set<std::string> collect_id_set(const std::vector<SearchHit>& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(h.file_id);
  return out;
}

std::string dec(uint64_t n) { return std::to_string(n); }

}  // namespace qv
