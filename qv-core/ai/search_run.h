// One library search and the passages of a cited answer.
//
// The keyword phase always runs and keeps the keyword index's order; in the
// mode "semantic", with AI features on and the engine installed, hits found by
// meaning follow for files and mail parts not found yet. Lookups run on
// private read-only connections, never under the library lock, so a search
// does not wait behind indexing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

// How many hits the keyword phase asks for, and how the meaning phase of a
// search and of an answer's passage choice is bounded.
inline constexpr uint32_t kSearchKeywordLimit = 50;
inline constexpr uint32_t kSearchMeaningFiles = 20;
inline constexpr uint32_t kAnswerMeaningFiles = 10;
inline constexpr uint32_t kAnswerMeaningPerFile = 3;
// Characters of a meaning passage shown as a hit's snippet.
inline constexpr size_t kMeaningSnippetChars = 90;

// Runs one search; `svc` gives the engine's two members.
Answer<SearchResult> run_search(CoreState& core, const CommandServices& svc, const std::string& q,
                                const std::string& mode);

// The passage text without white space and without 【, 】 and …: what the
// repeat test of the passage choice compares.
std::string passage_compare_text(std::string_view text);

// At most `n` passages for a cited answer: meaning and keyword passages two to
// one, repeats of a chosen passage of the same file and page dropped.
Answer<std::vector<SearchHit>> pick_answer_passages(CoreState& core, const CommandServices& svc,
                                                    const std::string& question, const std::string& mode, uint32_t n);

}  // namespace qv
