/*
 * Builds the error values that commands answer with and turns them into the JSON the page
 * receives. Builders with a key and without one fill the same struct, and to_json drops whatever
 * is absent or empty. Search failures are mapped by kind, with the raw detail placed both in the
 * message and in args as "d".
 */
#include "qv-core/core/api_error.h"

#include "qv-search/search_error.h"

namespace qv {

Json ApiError::to_json() const {
  Json out = Json::object();
  out.set("code", code);
  out.set("msg", msg);
  if (key) out.set("key", *key);
  if (!args.empty()) out.set("args", args);
  return out;
}

ApiError api_error(std::string_view code, std::string_view key, std::string msg, Json args) {
  // Args that are not an object, such as null, become an empty one, which to_json then leaves out.
  if (!args.is_object()) args = Json::object();
  return ApiError{std::string(code), std::move(msg), std::string(key), std::move(args)};
}

ApiError api_error_no_key(std::string_view code, std::string msg) {
  return ApiError{std::string(code), std::move(msg), std::nullopt, Json::object()};
}

ApiError api_error_from_strs(std::string_view code, std::string_view msg) {
  return api_error_no_key(code, std::string(msg));
}

ApiError program_stopping_error() { return api_error("E_CANCELLED", "err.ai.appShuttingDown", "软件正在关闭"); }

ApiError command_stopping_error() { return api_error("E_STOPPING", "err.core.appStopping", "程序正在关闭"); }

ApiError search_error_to_api_error(search::SearchError err) {
  switch (err.kind) {
    case search::SearchError::Kind::Db:
      return api_error("E_DB", "err.search.db", "数据库错误：" + err.detail, Json::object({{"d", err.detail}}));
    case search::SearchError::Kind::BadQuery:
      return api_error("E_QUERY", "err.search.badQuery", "搜索词无效");
    case search::SearchError::Kind::Stopped:
      return program_stopping_error();
    case search::SearchError::Kind::Internal:
      // Leaves the switch for the return below, which also answers a kind outside the listed ones.
      break;
  }
  return api_error("E_INTERNAL", "err.search.internal", "内部错误：" + err.detail, Json::object({{"d", err.detail}}));
}

}  // namespace qv
