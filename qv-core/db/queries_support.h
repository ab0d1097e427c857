// Small readers the named-query modules share: a count, one text, one flag and a
// list of texts from a fixed statement. Internal to the query modules.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/db/db.h"

namespace qv::query_support {

inline DbResult<int64_t> count(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  return query_count_dynamic(db, sql, DbParams(params.begin(), params.size()));
}

inline DbResult<std::optional<std::string>> one_text(Db& db, std::string_view sql,
                                                     std::initializer_list<DbValue> params) {
  return db_query_row(db, sql, params, [](DbRow& r) { return r.text(0); });
}

inline DbResult<std::vector<std::string>> text_list(Db& db, std::string_view sql,
                                                    std::initializer_list<DbValue> params) {
  return db_query_list(db, sql, params, [](DbRow& r) { return r.text(0); });
}

// A flag from the one row the statement must give; no row is a failure.
inline DbResult<bool> one_flag(Db& db, std::string_view sql, std::initializer_list<DbValue> params) {
  auto r = db_query_row(db, sql, params, [](DbRow& row) { return row.flag(0); });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(db_no_row_error());
  return **r;
}

}  // namespace qv::query_support
