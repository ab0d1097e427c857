#include "qv-core/ai/ai_install.h"

#include "qv-core/ai/llm_answer.h"
#include "qv-core/core/services.h"

namespace qv {

void install_ai(CoreServices& services) {
  services.command.answer_from_passages =
      [](CoreState& core, const std::string& provider, const std::string& model, const std::string& key,
         const std::string& question, const std::vector<AnswerPassage>& passages,
         bool english) -> std::expected<std::string, std::string> {
    std::vector<std::string> texts;
    texts.reserve(passages.size());
    for (const AnswerPassage& p : passages) texts.push_back(p.text);
    return answer_from_passages(provider, model, key, question, texts, english, llm_call_context(&core.stop));
  };
}

}  // namespace qv
