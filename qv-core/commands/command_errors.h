// The lenient argument readers every command handler uses, and the small
// constructors that turn a command's failures into `ApiError` values with their
// fixed codes, catalogue keys and texts, plus the text helpers the handlers
// share (joined names, key hint, the system-folder note).
//
// Pure functions, safe from any thread; the constructors that take a core only
// write one activity-log entry through it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-core/core/api_error.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

struct CoreState;

// ---- argument readers: a wrong type never fails, it reads as absent ----

// The member's text when it is a JSON string, else the empty text (also when
// `args` is not an object).
std::string arg_str(const Json& args, std::string_view name);
// The member's text when it is a JSON string, else nothing.
std::optional<std::string> arg_opt_str(const Json& args, std::string_view name);
// The member's value when it is a JSON boolean, else `fallback`.
bool arg_bool(const Json& args, std::string_view name, bool fallback = false);
// The member's value when it is a non-negative JSON integer; negative,
// fractional and non-number values read as absent.
std::optional<uint64_t> arg_whole(const Json& args, std::string_view name);
// The member when it is an array whose elements are all strings, else empty.
std::vector<std::string> arg_str_list(const Json& args, std::string_view name);
// The member itself, or nothing when absent or `args` is not an object.
const Json* arg_member(const Json& args, std::string_view name);

// ---- error constructors with fixed texts ----

// The underlying failure text is deliberately not shown (it may carry details
// of the key store); only the fixed message goes to the page.
ApiError credential_save_error(std::string_view detail);
ApiError api_key_missing_error();
ApiError device_identity_error();
ApiError page_number_error();
// "E_BAD_REQUEST" with the JSON reader's own description, no key.
ApiError bad_request_error(const JsonError& e);
ApiError autostart_error(std::string text);
ApiError env_fix_error(std::string text);
// These three also write a "warn" activity-log entry.
ApiError db_check_error(CoreState& core, const LocalizedText& problem);
ApiError open_data_dir_error(CoreState& core, std::string_view detail, const LocalizedText& problem);
ApiError llm_answer_error(CoreState& core, std::string failure);
// "E_IO" / "err.core.driveNotAnswering" for a place whose drive did not
// answer within its look: said as such, never as the system's time-out.
// With `may_answer`, its args also carry "mayAnswer": true: the drive's first
// look is still under way, so it may prove slow rather than hung, and the
// same request may succeed in a moment.
ApiError drive_not_answering_error(const std::string& path, bool may_answer = false);
// E_IO err.core.driveCannotBeRead: the drive holding `path` answered with an
// error (`err`, EIO from a failing disk and the like), args {path, e}.
ApiError drive_unreadable_error(const std::string& path, int err);
// "E_BAD_REQUEST" / "err.core.unknownCommand" for a name no command matches.
ApiError unknown_command_error(std::string_view name);

// ---- text helpers ----

// Each text in 「」, joined with "、".
std::string join_cn(const std::vector<std::string>& texts);
// The key hint: an ellipsis and the key's last four characters.
std::string mask_api_key(std::string_view key);
std::string key_hint_from_key(std::string key);
// The note shown when a whole drive is added with system folders skipped.
LocalizedText skip_system_text();
// The file ids of the hits, duplicates merged.
std::set<std::string> collect_id_set(const std::vector<SearchHit>& hits);
// Decimal text of a number, as notices carry numbers.
std::string dec(uint64_t n);

}  // namespace qv
