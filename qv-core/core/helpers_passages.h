// Shared helpers that turn search hits, passages and embedding chunks into the
// texts the LLM prompts, the document tools and the embedding model receive.
//
// Pure functions; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/passages.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// The longest passage text, in characters, handed to the LLM: enough for a
// paragraph of context while keeping ten passages well inside a prompt budget.
inline constexpr size_t kPassageTextMaxChars = 600;

// One line per hit: 《name》第 P 页： and the hit's context without 【 and 】,
// cut to kPassageTextMaxChars characters; page 0 is written as 1. No line feed.
std::vector<std::string> passage_prompt_lines(const std::vector<SearchHit>& hits);
// The passages with page 0 as 1 and the text without 【 and 】, trimmed of white
// space; passages left empty are dropped.
std::vector<Passage> clean_passages(const std::vector<Passage>& passages);
// For each selected position in its order: that passage's page and its text cut
// to kPassageTextMaxChars characters. Positions outside the list are skipped.
std::vector<Passage> truncate_selected_passages(const std::vector<Passage>& passages,
                                                const std::vector<size_t>& selected);

}  // namespace qv
