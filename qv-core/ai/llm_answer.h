// Cited answers: the LLM service answers a question only from numbered
// passages of the user's own documents and names the numbers it used.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/ai/llm_client.h"

namespace qv {

// The fixed system prompt of a cited answer (always Chinese).
extern const std::string_view kAnswerSystemPrompt;

// Whether the text holds a CJK ideograph (kana, Hangul, CJK punctuation and
// full-width forms do not count).
bool contains_cjk_ideograph(std::string_view text);

// "[n] text\n" for each passage text in order, numbers from 1.
std::string build_passage_block(const std::vector<std::string>& texts);

// The user message: the question, the passage block and, for a question with
// no CJK ideograph, the request to answer in English.
std::string build_answer_user_message(std::string_view question, std::string_view passage_block);

// The answer text, or the failure text of the service call.
std::expected<std::string, std::string> answer_from_passages(const std::string& provider, const std::string& model,
                                                             const std::string& key, const std::string& question,
                                                             const std::vector<std::string>& texts, bool english,
                                                             const LlmCallContext& ctx);

}  // namespace qv
