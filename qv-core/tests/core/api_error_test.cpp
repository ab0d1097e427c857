/*
 * Compares the JSON text of errors, character by character, with what is expected. Each case
 * builds an error by one of the helper functions, or from a search error, and writes it out
 * through to_json. Search errors gain a code and key by kind, and a detail text goes both into
 * args as d and into the msg; an empty detail leaves args out.
 */
#include <gtest/gtest.h>

#include "qv-core/core/api_error.h"
#include "qv-search/search_error.h"

namespace qv {
namespace {

TEST(ApiError, JsonFormOmitsAbsentKeyAndEmptyArgs) {
  struct Case {
    ApiError err;
    const char* json;
  } cases[] = {
      {api_error_no_key("E_DB", "database is locked"), "{\"code\":\"E_DB\",\"msg\":\"database is locked\"}"},
      {api_error_from_strs("E_BAD_REQUEST", "坏"), "{\"code\":\"E_BAD_REQUEST\",\"msg\":\"坏\"}"},
      {api_error("E_NOT_FOUND", "err.core.x", "没有"), "{\"code\":\"E_NOT_FOUND\",\"key\":\"err.core.x\",\"msg\":\"没有\"}"},
      {[] {
         // The reason is set before the path, yet the path comes first in the output: the order of
         // insertion does not show.
         Json args = Json::object();
         args.set("reason", "r");
         args.set("path", "p");
         return api_error("E_X", "err.core.y", "m", args);
       }(),
       "{\"args\":{\"path\":\"p\",\"reason\":\"r\"},\"code\":\"E_X\",\"key\":\"err.core.y\",\"msg\":\"m\"}"},
      {search_error_to_api_error({search::SearchError::Kind::Db, "disk I/O error"}),
       "{\"args\":{\"d\":\"disk I/O error\"},\"code\":\"E_DB\",\"key\":\"err.search.db\",\"msg\":\"数据库错误：disk I/O "
       "error\"}"},
      {search_error_to_api_error({search::SearchError::Kind::BadQuery, ""}),
       "{\"code\":\"E_QUERY\",\"key\":\"err.search.badQuery\",\"msg\":\"搜索词无效\"}"},
      {search_error_to_api_error({search::SearchError::Kind::Internal, "boom"}),
       "{\"args\":{\"d\":\"boom\"},\"code\":\"E_INTERNAL\",\"key\":\"err.search.internal\",\"msg\":\"内部错误：boom\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_write(c.err.to_json()), c.json);
}

}  // namespace
}  // namespace qv
