// Trigram expressions for the name indexes.
#include "qv-search/name_trigrams.h"

#include <set>

#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// A long needle has many trigrams, and each one read costs a list of rows; a
// handful already narrows a name search to a few rows, and the caller tests
// every row anyway, so reading more would only cost time.
constexpr size_t kMaxTrigramsPerNeedle = 12;

void add_quoted(std::string& out, std::u32string_view trigram) {
  out.push_back('"');
  for (char c : encode_utf8(trigram)) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// "a" AND "b" ... over the distinct trigrams of one needle, spread over its
// whole length when it has more than the bound.
std::optional<std::string> needle_expression(std::u32string_view needle, std::set<std::u32string>& seen) {
  if (needle.size() < kTrigramChars) return std::nullopt;
  const size_t count = needle.size() - kTrigramChars + 1;
  std::vector<size_t> starts;
  if (count <= kMaxTrigramsPerNeedle) {
    for (size_t i = 0; i < count; ++i) starts.push_back(i);
  } else {
    for (size_t k = 0; k < kMaxTrigramsPerNeedle; ++k) starts.push_back(k * (count - 1) / (kMaxTrigramsPerNeedle - 1));
  }
  std::string out;
  for (size_t i : starts) {
    std::u32string t(needle.substr(i, kTrigramChars));
    if (!seen.insert(t).second) continue;
    if (!out.empty()) out += " AND ";
    add_quoted(out, t);
  }
  return out;
}

}  // namespace

std::optional<std::string> all_trigrams_expression(const std::vector<std::u32string>& needles) {
  std::set<std::u32string> seen;
  std::string out;
  for (const auto& n : needles) {
    auto e = needle_expression(n, seen);
    if (!e || e->empty()) continue;
    if (!out.empty()) out += " AND ";
    out += *e;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> any_of_groups_expression(const std::vector<std::vector<std::u32string>>& groups) {
  std::string out;
  for (const auto& alternatives : groups) {
    std::string group;
    bool narrows = !alternatives.empty();
    for (const auto& a : alternatives) {
      std::set<std::u32string> seen;
      auto e = needle_expression(a, seen);
      if (!e) {
        narrows = false;
        break;
      }
      if (!group.empty()) group += " OR ";
      group += "(" + *e + ")";
    }
    if (!narrows) continue;
    if (!out.empty()) out += " AND ";
    out += "(" + group + ")";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qv::search
