/*
 * Has a language model summarize files or draft a report from their passages, and keeps only lines
 * whose citation leads back to a passage that was sent. A run checks the setup, collects passages,
 * numbers them, sends them with the instructions, cuts the JSON out of the reply and resolves each
 * "ref". The numbers are the link between the two directions: number_passages writes them into the
 * message and fills refs in the same order, and collect_cited_lines looks them up there.
 * prepare_tool_run stops before sending and shows what was collected. Whoever receives the key
 * from require_llm_ready wipes it.
 */
#include "qv-core/ai/tools.h"

#include <chrono>


#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/ai/llm_client.h"
#include "qv-core/ai/text_trims.h"
#include "qv-core/core/core.h"
#include "qv-core/core/helpers_json.h"
#include "qv-core/core/helpers_passages.h"
#include "qv-core/core/log.h"
#include "qv-core/core/secret_wipe.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/platform/credentials.h"
#include "qv-mail/text.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

// The two prompts must ask for the same things: a ref on every sentence, which collect_cited_lines
// needs, and one bare JSON object, which extract_reply_json looks for.
constexpr std::string_view kToolPromptZh =
    "你是资料整理助手。只能根据用户给的原文片段来写，不要编造原文里没有的内容，也不要加入你自己的推测。"
    "每一句都必须标出它依据的片段编号（ref）。只输出一个 JSON 对象，不要输出任何其他文字。";
constexpr std::string_view kToolPromptEn =
    "You are a document assistant. Write only from the source passages the user gives you; do not invent "
    "anything that is not in them and do not add your own guesses. Every sentence must cite the number (ref) of "
    "the passage it is based on. Output a single JSON object and nothing else.";

// The library lock is released on return, so it is not held while the message is built or the
// model answers.
bool english_run(CoreState& core) {
  LibraryLock lk(core);
  return read_ui_language(lk.db()).lang == "en";
}


bool ends_with_ext_ignoring_ascii_case(std::string_view name, std::string_view ext) {
  // At least one character must stand before the dot: "a.pdf" passes with 5 > 4, while ".pdf" does
  // not, so cutting the extension cannot leave an empty title.
  if (ext.empty() || name.size() <= ext.size() + 1) return false;
  std::string_view tail = name.substr(name.size() - ext.size() - 1);
  if (tail[0] != '.') return false;
  return mail::ascii_lower(tail.substr(1)) == mail::ascii_lower(ext);
}

std::string joined_names(const std::vector<ToolFile>& files, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += sep;
    out += tool_file_display_name(files[i]);
  }
  return out;
}

// The key is the section's JSON name in the requested format and is read back from the reply. The
// zh and en texts are the lines that explain the section to the model.
struct ReportTemplate {
  std::string_view tpl, kind_zh, kind_en;
  struct Section {
    std::string_view key, zh, en;
  } sections[3];
};

// Each English line starts with its key. The number of sections is fixed at three, and
// generate_report's loop counts on it.
constexpr ReportTemplate kTemplates[] = {
    {"weekly", "周报", "weekly report",
     {{"done", "本周完成：做完了哪些事", "done: what was finished this week"},
      {"progress", "进展与数据：进度、数量、金额、日期等具体数字", "progress: progress and concrete figures (counts, amounts, dates)"},
      {"next", "下一步：接下来要做的事、要跟进的事", "next: what to do or follow up next"}}},
    {"project", "项目小结", "project summary",
     {{"goal", "目标：这件事要达到什么", "goal: what the project is meant to achieve"},
      {"result", "成果：已经做出来的结果", "result: results achieved so far"},
      {"issue", "问题与风险：遇到的问题、可能的风险", "issue: problems met and possible risks"}}},
};

}  // namespace

// The checks follow the order of the setup: AI switch, provider, key, model. Each has its own
// error code, so the user is told the first step still to be done. On success the caller owns the
// key and must wipe it.
Answer<LlmReady> require_llm_ready(CoreState& core, const CommandServices& svc) {
  if (!core.ai_on.load())
    return std::unexpected(api_error("E_AI_OFF", "err.core.aiFeaturesDisabled", "AI 功能已关闭，请先在系统设置中打开"));
  LlmProfileRow profile;
  {
    LibraryLock lk(core);
    profile = read_llm_profile(lk.db());
  }
  if (profile.provider.empty() || profile.provider == "none") {
    return std::unexpected(api_error("E_LLM_OFF", "err.core.aiModelDisabled",
                                     "还没开启大模型（默认不使用）。到系统设置 → 大模型里选 ChatGPT 或 DeepSeek"));
  }
  std::optional<std::string> key;
  if (auto store = svc.credentials(core)) {
    // A store that cannot be opened, a failed read and an absent entry all leave the key unset and
    // end in the same "no key" error.
    if (auto read = store->read(kCredentialService, llm_credential_user(profile.provider)); read && *read)
      key = std::move(**read);
  }
  if (!key) return std::unexpected(api_error("E_LLM_KEY", "err.core.apiKeyMissing", "还没填 API Key"));
  if (profile.model.empty()) {
    // The key has been read by now and this path does not hand it on, so it is wiped here.
    wipe(*key);
    return std::unexpected(api_error("E_LLM_MODEL", "err.core.connectionTestRequired", "先点“测试连接”，再选一个模型"));
  }
  return LlmReady{std::move(profile), std::move(*key)};
}

// Keeps the first occurrence of each id in the order given and skips empty or non-string items. A
// missing or wrong "fileIds" gives an empty list, which collect_tool_passages refuses.
std::vector<std::string> read_file_id_list(const Json& args) {
  std::vector<std::string> out;
  const Json* ids = args.find("fileIds");
  if (!ids || !ids->is_array()) return out;
  for (const Json& v : *ids->as_array()) {
    const std::string* s = v.as_string();
    if (!s || s->empty()) continue;
    if (std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  }
  return out;
}

// A stored 0 becomes 1 and anything above 10 becomes 10, so each file with text can supply at
// least one passage.
uint32_t per_file_passage_limit(const LlmProfileRow& profile) {
  return std::clamp<uint32_t>(profile.max_snippets, 1, 10);
}

// Spreads the picks evenly from the first passage on: total 10 and count 3 give 0, 3 and 6. The
// positions differ from one another as long as count is not above total. A count of 0 skips the
// loop and with it the division.
std::vector<uint64_t> passage_sample_positions(uint64_t total, uint64_t count) {
  std::vector<uint64_t> out;
  out.reserve(count);
  for (uint64_t k = 0; k < count; ++k) out.push_back(k * total / count);
  return out;
}

// A mail target or an unknown id refuses the whole run, even when earlier files were already
// collected. A file without usable text is only left out, and it becomes an error when no file has
// any.
Answer<std::vector<ToolFile>> collect_tool_passages(CoreState& core, const std::vector<std::string>& ids,
                                                    uint32_t per_file) {
  if (ids.empty()) return std::unexpected(api_error("E_TOOL_NO_FILE", "err.core.toolNoFile", "先选一个文件"));
  if (ids.size() > kToolMaxFiles) {
    return std::unexpected(api_error("E_TOOL_TOO_MANY", "err.core.toolTooManyFiles",
                                     fill_template("一次最多选 {} 个文件", {std::to_string(kToolMaxFiles)}),
                                     Json::object({{"max", Json(std::to_string(kToolMaxFiles))}})));
  }
  std::vector<ToolFile> out;
  for (const std::string& id : ids) {
    {
      LibraryLock lk(core);
      // Asked before any text of this id is read, so indexed mail content does not reach the
      // passages.
      auto mail = read_mail_target_open_info(lk.db(), id);
      if (!mail) return std::unexpected(db_error_to_api_error(mail.error()));
      if (*mail) {
        return std::unexpected(api_error("E_MAIL_LLM_UNAUTHORIZED", "err.core.emailContentUnauthorized",
                                         "邮件索引内容未获发送给大模型的授权。览匣没有发送任何邮件正文或附件文字。"));
      }
    }
    std::optional<NameExt> row;
    {
      // The lock is taken anew for each short query and is free while the pages are read from the
      // index.
      LibraryLock lk(core);
      auto r = read_tool_file_name_ext(lk.db(), id);
      if (!r) return std::unexpected(db_error_to_api_error(r.error()));
      row = std::move(*r);
    }
    if (!row) return std::unexpected(api_error("E_NOT_FOUND", "err.core.fileNotFound", "找不到这个文件"));
    ToolFile f;
    f.id = id;
    f.ext = row->ext;
    // "Plan.PDF" with extension "pdf" gives "Plan": 8 - 3 - 1 = 4 characters. A name that does not
    // end in its extension is kept whole.
    f.title = ends_with_ext_ignoring_ascii_case(row->name, row->ext)
                  ? row->name.substr(0, row->name.size() - row->ext.size() - 1)
                  : row->name;
    if (!core.keyword_index) return std::unexpected(not_available_error());
    auto pages = search::read_document_pages(*core.keyword_index, kWorkspaceId, id);
    if (!pages) return std::unexpected(search_error_to_api_error(pages.error()));
    std::vector<Passage> stored;
    stored.reserve(pages->size());
    for (auto& chunk : *pages) stored.push_back({chunk.page, std::move(chunk.content)});
    const std::vector<Passage> usable = clean_passages(stored);
    // Counts the usable passages before sampling, so it can be larger than the number sent.
    f.total = usable.size();
    if (usable.empty()) continue;
    std::vector<size_t> positions;
    // Only a file with more passages than its limit is sampled; otherwise all are taken in order.
    if (usable.size() > per_file) {
      for (uint64_t p : passage_sample_positions(usable.size(), per_file)) positions.push_back(p);
    } else {
      for (size_t p = 0; p < usable.size(); ++p) positions.push_back(p);
    }
    f.passages = truncate_selected_passages(usable, positions);
    out.push_back(std::move(f));
  }
  if (out.empty()) {
    return std::unexpected(api_error(
        "E_NO_SOURCE", "err.core.toolNoText",
        "选中的文件里还没有能读出的文字（可能还在处理，或扫描件还没识别），大模型没有可以参考的内容"));
  }
  return out;
}

// Puts back the extension that collect_tool_passages cut off, unless the title still ends with it.
std::string tool_file_display_name(const ToolFile& f) {
  if (f.ext.empty()) return f.title;
  if (mail::lower(f.title).ends_with("." + mail::lower(f.ext))) return f.title;
  return f.title + "." + f.ext;
}

Json tool_file_to_json(const ToolFile& f) {
  return Json::object({{"fileId", Json(f.id)},
                       {"name", Json(f.title)},
                       {"ext", Json(f.ext)},
                       {"total", Json(f.total)},
                       {"paras", passages_to_json(f.passages)}});
}

// Numbers run from 1 through all files without starting over, and refs[n - 1] belongs to the
// passage marked [n]. With two passages in the first file and one in the second, [3] points to
// file 2. File numbers count from 1 too.
NumberedPassages number_passages(const std::vector<ToolFile>& files) {
  NumberedPassages out;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const std::string name = tool_file_display_name(files[fi]);
    for (const ToolPassage& p : files[fi].passages) {
      ++out.count;
      out.block += fill_template("[{}] 《{}》第 {} 页：{}\n",
                                 {std::to_string(out.count), name, std::to_string(p.page), p.text});
      out.refs.push_back({fi + 1, p.page});
      // Counts the passage text alone, without the numbers, file names and page marks around it.
      out.chars += utf8_length(p.text);
    }
  }
  return out;
}

// Taking the text from the first "{" to the last "}" drops any prose or code fence the model put
// around the object. What is left must still parse as one JSON value.
std::optional<Json> extract_reply_json(std::string_view reply) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  auto v = json_value_from_str(reply.substr(open, close - open + 1));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Accepts the forms a model may use for a citation: 3, "[3]" or [3, 5], which all give 3.
std::optional<uint64_t> parse_ref_number(const Json& value) {
  if (value.is_int()) return value.as_u64();  // none for a negative number
  if (const std::string* s = value.as_string()) {
    std::string_view digits = trim_to_digits(*s);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      // Trimming leaves the characters between the digits, so "1-2" arrives here with its hyphen
      // and is refused rather than read as 12.
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before the multiplication: n * 10 + d fits in 64 bits exactly when n is at most
      // (UINT64_MAX - d) / 10.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  if (const JsonArray* a = value.as_array()) {
    if (a->empty()) return std::nullopt;
    // Only the first of several references counts, since a line carries a single source.
    return parse_ref_number(a->front());
  }
  return std::nullopt;
}

std::vector<Json> collect_cited_lines(const Json* value, const std::vector<PassageRef>& refs, size_t max) {
  std::vector<Json> out;
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value->as_array()) {
    // The limit is on lines kept; items skipped below do not use it up.
    if (out.size() >= max) break;
    const Json* t = item.find("text");
    std::string text(t && t->is_string() ? trim_white_space(*t->as_string()) : std::string_view());
    const Json* ref = item.find("ref");
    // "refs" is accepted in place of "ref" and read by the same rules.
    if (!ref) ref = item.find("refs");
    if (!ref || text.empty()) continue;
    auto n = parse_ref_number(*ref);
    // A line is dropped when its number matches no passage sent: with three passages, 0 and 4 are
    // out. The check also keeps the index below within refs.
    if (!n || *n < 1 || *n > refs.size()) continue;
    const PassageRef& r = refs[*n - 1];
    out.push_back(Json::object({{"text", Json(std::move(text))}, {"src", Json(r.file)}, {"page", Json(r.page)}}));
  }
  return out;
}

ApiError llm_bad_format_error() {
  return api_error("E_LLM_FORMAT", "err.core.llmBadFormat",
                   "大模型的回复格式不对，没法标出每句话的出处，所以没有显示。请再试一次，或换一个模型");
}

// The activity log gets an entry before the request, so it shows what was sent and where even when
// the call fails. It records the provider, model, counts and file names, but not the passages or
// the key.
Answer<std::string> run_cited_llm_call(CoreState& core, const LlmReady& ready, ToolLabel label,
                                       const std::string& user_message, const std::vector<ToolFile>& files,
                                       const NumberedPassages& numbered) {
  const auto& p = ready.profile;
  log_activity(core, "info", "llm", std::nullopt,
               bilingual_text(fill_template("{}：发给 {}（{}）——{} 段原文，共 {} 字；来自：{}",
                                            {label.zh, p.provider, p.model, std::to_string(numbered.count),
                                             std::to_string(numbered.chars), joined_names(files, "、")}),
                              fill_template("{}: sent to {} ({}): {}, {} in total; from: {}",
                                            {label.en, p.provider, p.model,
                                             count_phrase(numbered.count, "passage", "passages"),
                                             count_phrase(numbered.chars, "character", "characters"),
                                             joined_names(files, ", ")})));
  // Chooses the system prompt and the language of a failure text; the log entries carry both
  // languages anyway.
  const bool english = english_run(core);
  const auto started = std::chrono::steady_clock::now();
  auto reply = chat_completion(p.provider, p.model, ready.key, std::string(english ? kToolPromptEn : kToolPromptZh),
                               user_message, english, llm_call_context(&core.stop));
  if (!reply) {
    log_activity(core, "warn", "llm", std::nullopt,
                 bilingual_text(fill_template("{}失败：{}", {label.zh, reply.error()}),
                                fill_template("{} failed: {}", {label.en, reply.error()})));
    return std::unexpected(api_error_no_key("E_LLM", reply.error()));
  }
  // Whole seconds, cut off and not rounded: 1,900 ms is logged as 1.
  const std::string secs = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  log_activity(core, "info", "llm", std::nullopt,
               bilingual_text(fill_template("{}完成，用时 {} 秒", {label.zh, secs}),
                              fill_template("{} done in {} s", {label.en, secs})));
  return std::move(*reply);
}

// Uses the same checks, per-file limit and sampling as generate_report, so the page can show the
// passages a report would send. Nothing is sent to the model here.
Answer<Json> prepare_tool_run(CoreState& core, const CommandServices& svc, const Json& args) {
  auto ready = require_llm_ready(core, svc);
  if (!ready) return std::unexpected(ready.error());
  // The preview only needs to know that a key exists, so it is wiped before any file is read.
  wipe(ready->key);
  auto files = collect_tool_passages(core, read_file_id_list(args), per_file_passage_limit(ready->profile));
  if (!files) return std::unexpected(files.error());
  JsonArray list;
  // Counted the same way as in number_passages, so these totals agree with the ones logged when
  // the same passages are sent.
  uint64_t segments = 0, chars = 0;
  for (const ToolFile& f : *files) {
    list.push_back(tool_file_to_json(f));
    for (const ToolPassage& p : f.passages) {
      ++segments;
      chars += utf8_length(p.text);
    }
  }
  return Json::object({{"files", Json(std::move(list))}, {"segments", Json(segments)}, {"chars", Json(chars)}});
}

Answer<Json> summarize_file(CoreState& core, const CommandServices& svc, const Json& args) {
  auto ready = require_llm_ready(core, svc);
  if (!ready) return std::unexpected(ready.error());
  // Covers every return below. It is declared after ready, so it is destroyed first, while the key
  // still exists.
  WipeOnExit wipe_key{ready->key};
  std::vector<std::string> ids;
  // A missing, empty or non-string id leaves the list empty, and collect_tool_passages then
  // answers that no file was chosen.
  if (const Json* id = args.find("fileId"); id && id->is_string() && !id->as_string()->empty())
    ids.push_back(*id->as_string());
  auto files = collect_tool_passages(core, ids, per_file_passage_limit(ready->profile));
  if (!files) return std::unexpected(files.error());
  const NumberedPassages numbered = number_passages(*files);
  // front() exists: a successful collection holds at least one file.
  const std::string name = tool_file_display_name(files->front());
  const bool english = english_run(core);
  std::string message;
  if (english) {
    message = "Below are " + count_phrase(numbered.count, "passage", "passages") + " from the file \"" + name +
              "\", each starting with its number. Summarize this file in 3 to 6 key points, in English.\n"
              "Output format: " +
              R"({"points":[{"text":"one key point","ref":passage number}]})" + "\n\nPassages:\n" + numbered.block;
  } else {
    message = "下面是《" + name + "》里的 " + std::to_string(numbered.count) +
              " 段原文，每段前面是编号。请用 3 到 6 条要点总结这个文件，用简体中文写。\n输出格式：" +
              R"({"points":[{"text":"一条要点","ref":片段编号}]})" + "\n\n原文：\n" + numbered.block;
  }
  auto reply = run_cited_llm_call(core, *ready, kSummaryLabel, message, *files, numbered);
  if (!reply) return std::unexpected(reply.error());
  auto value = extract_reply_json(*reply);
  if (!value) return std::unexpected(llm_bad_format_error());
  std::vector<Json> points = collect_cited_lines(value->find("points"), numbered.refs, kSummaryMaxPoints);
  // A reply that parses but has no point with a usable citation is refused, so uncited text is not
  // shown as a summary.
  if (points.empty()) return std::unexpected(llm_bad_format_error());
  return Json::object({{"points", Json(std::move(points))},
                       {"model", Json(ready->profile.model)},
                       {"demo", Json(false)}});
}

Answer<Json> generate_report(CoreState& core, const CommandServices& svc, const Json& args) {
  const Json* tpl_arg = args.find("tpl");
  const std::string tpl = tpl_arg && tpl_arg->is_string() ? *tpl_arg->as_string() : std::string();
  const ReportTemplate* t = nullptr;
  for (const auto& candidate : kTemplates)
    if (candidate.tpl == tpl) t = &candidate;
  // An unknown template is refused before the key is read or any file is touched.
  if (!t) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.core.reportTplUnknown",
                                     fill_template("不认识这种报告格式：{}", {tpl}), Json::object({{"tpl", Json(tpl)}})));
  }
  auto ready = require_llm_ready(core, svc);
  if (!ready) return std::unexpected(ready.error());
  WipeOnExit wipe_key{ready->key};
  auto files = collect_tool_passages(core, read_file_id_list(args), per_file_passage_limit(ready->profile));
  if (!files) return std::unexpected(files.error());
  const NumberedPassages numbered = number_passages(*files);
  const bool english = english_run(core);

  // Builds the sample object that shows the model the format. For "weekly" it starts
  // {"sections":{"done":[{"text":"...","ref":1}],"progress": and goes on through the remaining
  // keys.
  std::string format = R"({"sections":{)";
  std::string section_lines;
  std::vector<std::string> keys;
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = t->sections[i];
    // The keys asked for are kept in template order, and the same list picks the sections out of
    // the reply.
    keys.emplace_back(s.key);
    if (i) {
      format += ",";
      section_lines += "\n";
    }
    format += "\"" + std::string(s.key) + R"(":[{"text":"...","ref":1}])";
    section_lines += "- " + std::string(english ? s.en : s.zh);
  }
  format += "}}";
  std::string message;
  if (english) {
    message = fill_template(
        "Below are {} from {}, each starting with its number. Write a draft {} in English with these sections:\n{}\n"
        "Each section has 0 to 5 short sentences; leave a section as an empty list if the passages say nothing "
        "about it.\nOutput format: {}\n\nPassages:\n{}",
        {count_phrase(numbered.count, "passage", "passages"), count_phrase(uint64_t{files->size()}, "file", "files"),
         t->kind_en, section_lines, format, numbered.block});
  } else {
    message = fill_template(
        "下面是 {} 个文件里的 {} 段原文，每段前面是编号。请用简体中文写一份{}草稿，分下面几节：\n{}\n"
        "每节 0 到 5 句短句；原文里没有相关内容的小节就留空列表。\n输出格式：{}\n\n原文：\n{}",
        {std::to_string(files->size()), std::to_string(numbered.count), t->kind_zh, section_lines, format,
         numbered.block});
  }
  auto reply = run_cited_llm_call(core, *ready, kReportLabel, message, *files, numbered);
  if (!reply) return std::unexpected(reply.error());
  auto value = extract_reply_json(*reply);
  if (!value) return std::unexpected(llm_bad_format_error());
  const Json* sections_member = value->find("sections");
  // A model may leave out the outer "sections" object; the reply itself is then searched for the
  // section keys.
  const Json& sections = sections_member ? *sections_member : *value;
  bool any = false;
  // Each section goes through the citation check on its own and may end up empty, as the prompt
  // allows. any notes whether at least one line survived in the whole report.
  Json out_sections = report_sections_json(keys, sections, [&](const Json* section, size_t max_lines) {
    std::vector<Json> lines = collect_cited_lines(section, numbered.refs, max_lines);
    any = any || !lines.empty();
    return Json(std::move(lines));
  });
  if (!any) return std::unexpected(llm_bad_format_error());
  std::vector<ReportFileRef> refs;
  // Listed in the order of files, because the "src" of each line is a position in that list,
  // counted from 1.
  for (const ToolFile& f : *files) refs.push_back({f.id, f.title, f.ext});
  return Json::object({{"tpl", Json(tpl)},
                       {"sections", std::move(out_sections)},
                       {"sources", report_sources_json(refs)},
                       {"model", Json(ready->profile.model)},
                       {"demo", Json(false)}});
}

}  // namespace qv
