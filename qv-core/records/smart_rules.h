// The rule that defines a smart folder: words a file must match, words that
// exclude it, file types, source folders and an optional time condition. The
// page sends it as a JSON value; the smart-folder row stores it as JSON text
// with every key written in declared order.
//
// Plain values; the readers follow the strict reader's rules and messages, with
// every field defaulted (so an empty object or array is the default rule).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

struct TimeRule {
  std::string kind;   // "range", "this_year", "modified_days", "added_days"; others set no condition
  uint32_t days = 0;  // for the kinds that count days
  int64_t from = 0;   // lower bound for "range", Unix ms
  int64_t to = 0;     // upper bound for "range"; 0 or below means none

  friend bool operator==(const TimeRule&, const TimeRule&) = default;
};

struct Rule {
  std::vector<std::string> words;    // words the keyword index finds a member by
  bool only_name = false;            // "onlyName": match file names only
  bool syn = true;                   // synonyms of the words match too
  std::vector<std::string> exclude;  // a file found by any of these is no member
  std::vector<std::string> exts;     // when not empty: only these extensions
  std::vector<std::string> sources;  // when not empty: only these source ids
  std::optional<TimeRule> time;      // null when absent

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The stored text: all seven keys in declared order, time as null or with its
// four keys in order; compact.
std::string rule_to_json(const Rule& r);
// From the stored column (messages with positions; a key twice is refused).
std::expected<Rule, JsonError> rule_from_json(std::string_view text);
// From a command's value (messages without positions).
std::expected<Rule, JsonError> rule_from_json_value(const Json& value);
// An array whose every element is a string.
std::expected<std::vector<std::string>, JsonError> strings_from_json_value(const Json& value);

std::optional<JsonError> read_json(const JsonNode& n, Rule& out);
std::optional<JsonError> read_json(const JsonNode& n, TimeRule& out);

}  // namespace qv
