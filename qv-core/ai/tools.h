// The AI tools that send document text to the LLM service on the user's
// behalf: what a run would send (`tools.prepare`), a cited summary of one file
// (`tools.summarize`) and a cited work report (`report.generate`).
//
// Every sentence the service writes is kept only with a citation of a passage
// that was really sent; mail content is never sent. No lock is held during the
// service call, and the library lock only around single reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/passages.h"
#include "qv-core/db/queries_core.h"

namespace qv {

// At most this many files in one tool run (each passage is cut to
// kPassageTextMaxChars characters).
inline constexpr size_t kToolMaxFiles = 6;
// Cited points kept in a summary.
inline constexpr size_t kSummaryMaxPoints = 8;

// The checked LLM profile and its key.
struct LlmReady {
  LlmProfileRow profile;
  std::string key;
};

// A passage sent to the service: page (at least 1) and text (at most 600 characters).
using ToolPassage = Passage;

// A file chosen for a tool run with its sampled passages.
struct ToolFile {
  std::string id;
  std::string title;
  std::string ext;
  std::vector<ToolPassage> passages;
  uint64_t total = 0;  // usable passages before sampling
};

// Which file (from 1) and page a numbered passage came from.
struct PassageRef {
  uint64_t file = 0;
  uint32_t page = 0;
};

struct NumberedPassages {
  std::string block;
  std::vector<PassageRef> refs;
  uint64_t count = 0;
  uint64_t chars = 0;
};

// AI features on, a provider, its key and a model; the profile and the key.
Answer<LlmReady> require_llm_ready(CoreState& core, const CommandServices& svc);
// The distinct non-empty strings of `fileIds`, in order.
std::vector<std::string> read_file_id_list(const Json& args);
// Passages per file from the profile's `max_snippets`: 0 gives 1, above 10 gives 10.
uint32_t per_file_passage_limit(const LlmProfileRow& profile);
// k × total ÷ count for k = 0 … count − 1.
std::vector<uint64_t> passage_sample_positions(uint64_t total, uint64_t count);
Answer<std::vector<ToolFile>> collect_tool_passages(CoreState& core, const std::vector<std::string>& ids,
                                                    uint32_t per_file);
std::string tool_file_display_name(const ToolFile& f);
Json tool_file_to_json(const ToolFile& f);

NumberedPassages number_passages(const std::vector<ToolFile>& files);
// The first "{" through the last "}" of the reply, parsed; none otherwise.
std::optional<Json> extract_reply_json(std::string_view reply);
std::optional<uint64_t> parse_ref_number(const Json& value);
// The cited lines of a reply array: {"text","src","page"} objects, at most `max`.
std::vector<Json> collect_cited_lines(const Json* value, const std::vector<PassageRef>& refs, size_t max);
ApiError llm_bad_format_error();

// The fixed labels of a run in the log.
struct ToolLabel {
  std::string_view zh;
  std::string_view en;
};
inline constexpr ToolLabel kSummaryLabel{"单个文件总结", "File summary"};
inline constexpr ToolLabel kReportLabel{"生成工作报告", "Work report"};

// One chat completion with the tool prompt, logged before and after.
Answer<std::string> run_cited_llm_call(CoreState& core, const LlmReady& ready, ToolLabel label,
                                       const std::string& user_message, const std::vector<ToolFile>& files,
                                       const NumberedPassages& numbered);

// The commands.
Answer<Json> prepare_tool_run(CoreState& core, const CommandServices& svc, const Json& args);
Answer<Json> summarize_file(CoreState& core, const CommandServices& svc, const Json& args);
Answer<Json> generate_report(CoreState& core, const CommandServices& svc, const Json& args);

}  // namespace qv
