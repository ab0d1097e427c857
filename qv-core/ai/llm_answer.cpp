/*
 * Builds the prompt of a cited answer and sends it through chat_completion. Passage texts become a
 * numbered block, the block joins the question in one user message, and a fixed system prompt
 * tells the model to cite those numbers.
 */
#include "qv-core/ai/llm_answer.h"

#include "qv-base/utf8.h"
#include "qv-core/core/helpers.h"

namespace qv {

const std::string_view kAnswerSystemPrompt =
    "你是个人资料库助手。只根据给出的原文片段回答；用提问所用的语言作答（中文提问用中文，英文提问用英文），"
    "注明引用的片段编号；原文里没有的就说不知道。";

bool contains_cjk_ideograph(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8_next(text, pos);
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0x20000 && cp <= 0x3134F))
      return true;
  }
  return false;
}

std::string build_passage_block(const std::vector<std::string>& texts) {
  std::string out;
  // A fresh counter for each block makes the numbering start over with every question.
  uint64_t counter = 0;
  append_numbered_snippets(texts, counter, out);
  return out;
}

std::string build_answer_user_message(std::string_view question, std::string_view passage_block) {
  std::string out = "问题：";
  out += question;
  out += "\n\n原文片段：\n";
  out += passage_block;
  // Only the question decides this; Chinese passages do not turn the answer Chinese. The system
  // prompt is itself Chinese, so the request is spelled out at the end.
  if (!contains_cjk_ideograph(question)) out += "\n\nPlease answer in English.";
  return out;
}

std::expected<std::string, std::string> answer_from_passages(const std::string& provider, const std::string& model,
                                                             const std::string& key, const std::string& question,
                                                             const std::vector<std::string>& texts, bool english,
                                                             const LlmCallContext& ctx) {
  const std::string message = build_answer_user_message(question, build_passage_block(texts));
  // english picks the language of failure texts only; the answer's language follows from the
  // message.
  return chat_completion(provider, model, key, std::string(kAnswerSystemPrompt), message, english, ctx);
}

}  // namespace qv
