/*
 * Fills the command, on-demand and hook members of the services record with this subsystem's
 * functions. Most entries are small lambdas that adapt a function to the member's signature,
 * adding the core's own command services or a call context tied to its stop flag. Retrieval and
 * answering are separate members: pick_answer_passages yields passages that a caller can hand to
 * answer_from_passages.
 */
#include "qv-core/ai/ai_install.h"

#include "qv-core/ai/llm_answer.h"
#include "qv-core/ai/llm_client.h"
#include "qv-core/ai/llm_profile.h"
#include "qv-core/ai/report_export.h"
#include "qv-core/ai/search_run.h"
#include "qv-core/ai/tools.h"
#include "qv-core/core/helpers_passages.h"
#include "qv-core/assembly/core_services.h"

namespace qv {

void install_ai(CoreServices& services) {
  services.hooks.retighten_key_hints = retighten_key_hints;
  // The services are looked up through core on each call, not captured from the record passed to
  // install_ai, so the lambda holds no reference to it.
  services.command.prepare_tool_run = [](CoreState& core, const Json& args) {
    return prepare_tool_run(core, core_services(core).command, args);
  };
  services.command.summarize_file = [](CoreState& core, const Json& args) {
    return summarize_file(core, core_services(core).command, args);
  };
  services.command.generate_report = [](CoreState& core, const Json& args) {
    return generate_report(core, core_services(core).command, args);
  };
  // The connection test ends within a second once the core stops, as a chat call does.
  services.on_demand.test_llm_connection = [](CoreState& core, const std::string& provider, const std::string& key,
                                              bool english) {
    // The context keeps the address of core.stop, so the core has to outlive the call.
    return test_llm_connection(provider, key, english, llm_call_context(&core.stop));
  };
  services.command.export_report = [](CoreState& core, const Json& args) { return export_report(core, args); };
  // The search and passage members read the engine's members from the core's
  // own record when they run, so an engine installed after this still counts.
  services.command.run_search = [](CoreState& core, const std::string& q, const std::string& mode) {
    return run_search(core, core_services(core).command, q, mode);
  };
  services.command.pick_answer_passages = [](CoreState& core, const std::string& question, const std::string& mode,
                                             uint32_t n) -> Answer<std::vector<AnswerPassage>> {
    // A failed search is passed on unchanged; an empty hit list is no failure and gives an empty
    // result.
    auto hits = pick_answer_passages(core, core_services(core).command, question, mode, n);
    if (!hits) return std::unexpected(hits.error());
    const std::vector<std::string> lines = passage_prompt_lines(*hits);
    std::vector<AnswerPassage> out;
    out.reserve(hits->size());
    // lines[i] belongs to hit i, so passage_prompt_lines has to return one line per hit in the
    // same order.
    for (size_t i = 0; i < hits->size(); ++i) {
      const SearchHit& h = (*hits)[i];
      out.push_back(AnswerPassage{h.file_id, h.name, h.path, h.page, lines[i], h.via, h.mail.has_value()});
    }
    return out;
  };
  services.command.answer_from_passages =
      [](CoreState& core, const std::string& provider, const std::string& model, const std::string& key,
         const std::string& question, const std::vector<AnswerPassage>& passages,
         bool english) -> std::expected<std::string, std::string> {
    // Only the text of each passage goes to the service. The order is kept, since the passage
    // numbers in the prompt follow it.
    std::vector<std::string> texts;
    texts.reserve(passages.size());
    for (const AnswerPassage& p : passages) texts.push_back(p.text);
    return answer_from_passages(provider, model, key, question, texts, english, llm_call_context(&core.stop));
  };
}

}  // namespace qv
