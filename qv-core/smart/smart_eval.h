// Which live files a smart-folder rule takes, and why.
//
// Evaluation combines one library statement (extensions, sources, time window)
// with the keyword index (words and exclusion words). Callers hold neither the
// library lock nor the keyword-index lock: each step takes the one it needs for
// its own duration, never both at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/records/smart_rules.h"

namespace qv {

struct CoreState;

namespace search {
struct KeywordMatch;
}

using FileIdSet = std::unordered_set<std::string>;
// File id to its member reason (a JSON object; written with keys in byte order).
using MemberMap = std::unordered_map<std::string, Json>;

// A command's `rule` argument as a rule; absent reads as the default rule.
// "E_BAD_REQUEST" / "err.smart.conditionFormatInvalid" when it cannot be read.
std::expected<Rule, ApiError> parse_smart_rule(const Json* value);

// Whether a rule carries a condition a folder may be made of (exclusion words
// alone do not count).
bool rule_has_condition(const Rule& r);

// Local midnight of 1 January of the local year of `now_ms`; 0 when that local
// time names no instant or two (a clock change at midnight).
int64_t local_year_start_ms(int64_t now_ms);

// The window a time rule selects: the column compared and its inclusive bounds.
struct TimeWindow {
  std::string_view column;  // "mtime" or "created_at"
  int64_t lower = 0;
  int64_t upper = 0;
};
// Nothing for a kind that sets no condition.
std::optional<TimeWindow> time_window(const TimeRule& t, int64_t now_ms, int64_t year_start_ms);

// The candidate statement of a rule: fixed pieces, values only as parameters.
struct CandidateStatement {
  std::string sql;
  std::vector<DbValue> params;
};
CandidateStatement build_candidate_statement(const Rule& r, const std::optional<std::string>& file_id,
                                             int64_t now_ms, int64_t year_start_ms);

// The live files passing the rule's extension, source and time conditions
// (only `file_id` when given). Takes the library lock for its own duration.
std::expected<FileIdSet, ApiError> query_rule_candidates(CoreState& core, const Rule& r,
                                                         const std::optional<std::string>& file_id);

// The same for several files: the statement is prepared once and run for each
// id. The ids among `file_ids` that pass.
std::expected<FileIdSet, ApiError> query_rule_candidates_among(CoreState& core, const Rule& r,
                                                               const std::vector<std::string>& file_ids);

// The reason of a keyword match: alt, inName, k = "word", page, syn, word.
Json keyword_reason(const search::KeywordMatch& m);

// The files the rule takes with their reasons; with `file_id`, at most that one.
std::expected<MemberMap, ApiError> evaluate_smart_rule(CoreState& core, const Rule& r,
                                                       const std::optional<std::string>& file_id);
// For a rule without words, over every file: the files it takes, by id alone
// (each one's reason is {"k":"rule"}); a million ids cost a third of the
// memory of as many members with their reasons.
std::expected<FileIdSet, ApiError> evaluate_rule_ids(CoreState& core, const Rule& r);
// The reason every member of a rule without words has.
Json rule_reason();
// The same restricted to the listed files: what `evaluate_smart_rule` over all
// files gives for them, at a cost that follows the list, not the library.
std::expected<MemberMap, ApiError> evaluate_smart_rule_for_files(CoreState& core, const Rule& r,
                                                                 const std::vector<std::string>& file_ids);

}  // namespace qv
