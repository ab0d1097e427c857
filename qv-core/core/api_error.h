// The error value of every command: what the page receives for a failed call.
//
// Internal components keep their own error kinds and convert at the command
// boundary; nothing else crosses it. A plain value: owned texts, moved between
// threads freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv-base/json.h"

namespace qv {

namespace search {
struct SearchError;
}

struct ApiError {
  std::string code;                // "E_BAD_REQUEST", "E_NOT_FOUND", "E_DB", ...
  std::string msg;                 // human text; user-facing texts are Chinese
  std::optional<std::string> key;  // catalogue key "err.area.name", when there is one
  Json args = Json::object();      // named placeholder values, ordered by name

  // The object the page receives: members "args", "code", "key", "msg" in byte
  // order, "key" left out when absent and "args" when empty.
  Json to_json() const;
};

// All four fields set; the key is always present.
ApiError api_error(std::string_view code, std::string_view key, std::string msg, Json args = Json::object());
// Key absent, args empty.
ApiError api_error_no_key(std::string_view code, std::string msg);
ApiError api_error_from_strs(std::string_view code, std::string_view msg);

// What work ended by the program's stop answers: "E_CANCELLED"/"err.ai.appShuttingDown".
ApiError program_stopping_error();
// What a command the program's stop turned away answers: "E_STOPPING"/"err.core.appStopping".
ApiError command_stopping_error();
// A keyword-search failure: "E_DB"/"err.search.db", "E_QUERY"/"err.search.badQuery",
// "E_INTERNAL"/"err.search.internal", or the stop's error when the stop ended it.
ApiError search_error_to_api_error(search::SearchError err);

}  // namespace qv
