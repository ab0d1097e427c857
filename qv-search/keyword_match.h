// Which files of a workspace match any of a list of rule words, by name or by
// page content, and how: the question smart folders and sorting suggestions
// ask. At most one match per file; the first word in list order that matches a
// file decides, except that a direct match replaces one found through a synonym
// for the same word in the same place. Runs under the index lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv-search/search_index.h"

namespace qv::search {

struct KeywordMatch {
  std::string word;  // the rule word as given, white space trimmed
  std::string alt;   // the forms found for its term groups, space-joined
  uint32_t page = 0;  // 0 for a name match
  bool in_name = false;
  bool via_variant = false;
  friend bool operator==(const KeywordMatch&, const KeywordMatch&) = default;
};

// The files (all of the workspace, or only `file_id`) matching any of `words`.
// Synonyms are used when `use_synonyms` is set and the workspace allows them.
SearchResult<std::unordered_map<std::string, KeywordMatch>> match_files_by_keywords(
    SearchIndex& index, std::string_view workspace_id, const std::vector<std::string>& words, bool only_name,
    bool use_synonyms, const std::optional<std::string>& file_id);

// The same over the listed files only (ids not in the index match nothing):
// each file's name and chunks are read by id, so the cost follows the list,
// not the library. The answer equals the whole-workspace match cut to the list.
SearchResult<std::unordered_map<std::string, KeywordMatch>> match_listed_files_by_keywords(
    SearchIndex& index, std::string_view workspace_id, const std::vector<std::string>& words, bool only_name,
    bool use_synonyms, const std::vector<std::string>& file_ids);

}  // namespace qv::search
