// The AI tools on a real library and keyword index with a scripted LLM peer:
// the gate's order, passage collection and sampling, the numbered block, the
// recorded user messages, cited lines and the commands' answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "qv-base/json_read.h"
#include "qv-core/ai/text_trims.h"
#include "qv-core/ai/tools.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/platform/credentials.h"
#include "qv-core/tests/ai/llm_peer.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

using testing::exec;

// Dereferences the parse result unchecked, so the text must be valid JSON. That holds for the
// literals here and for the request bodies read back from the peer.
Json J(std::string_view text) { return *json_value_from_str(text); }

// Wraps a text as choices[0].message.content. The content is a JSON string, so a reply that is
// JSON itself gets escaped and must be parsed a second time by the tool.
std::string chat_reply(std::string_view content) {
  return json_write(Json::object(
      {{"choices", Json(JsonArray{Json::object({{"message", Json::object({{"content", Json(std::string(content))}})}})})}}));
}

// Joins a real library and index with the scripted peer and an in-memory credential store. SetUp
// leaves everything the gate asks for in place, so a test breaks just the part it is about.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the tools' calls to the peer, which as a member is already listening when SetUp runs.
    // The variable belongs to the whole process, so TearDown has to take it away again.
    setenv("QV_LLM_BASE", peer.base().c_str(), 1);
    auto opened = open_core(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().msg;
    core = *opened;
    svc = default_command_services();
    // Hands out the fixture's own store, so a key that a test removes is gone at the next call.
    svc.credentials = [this](CoreState&) { return creds; };
    // Stored for the provider that the profile below names; with any other provider the gate would
    // find no key.
    ASSERT_TRUE(creds->write(kCredentialService, llm_credential_user("deepseek"), "sk-test").has_value());
    exec(db(), R"sql(
      INSERT OR REPLACE INTO llm_profile(id,workspace_id,provider,model,max_snippets,updated_at)
        VALUES('default','ws_personal','deepseek','m1',4,1);
      INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('s1','ws_personal','D','/d','local_user',1);
      INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES
        ('plan','ws_personal','s1','/d/Plan.PDF','Plan.PDF','pdf',1,1,1,1),
        ('blank','ws_personal','s1','/d/blank.txt','blank.txt','txt',1,1,1,1),
        ('dotted','ws_personal','s1','/d/.pdf','.pdf','pdf',1,1,1,1),
        ('gone','ws_personal','s1','/d/gone.txt','gone.txt','txt',1,1,1,1);
      UPDATE file SET deleted_at=2 WHERE id='gone';
      INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,created_at,updated_at)
        VALUES('a1','ws_personal','local_user','imap','u@x','127.0.0.1',993,1,1);
      INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,from_addr,at,created_at,updated_at)
        VALUES('ms1','ws_personal','local_user','a1','mid:1','INBOX',1,1,'s','p@x',1,1,1);
      INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,created_at,updated_at)
        VALUES('mt1','ws_personal','local_user','ms1','body','body','b','txt','keyword',1,1);
    )sql");
    // Ten pages for Plan; page 0 reads as 1.
    std::vector<search::PageText> pages;
    // Each page's text carries its stored number, so a test can read from a sampled passage which
    // page it came from.
    for (uint32_t i = 0; i < 10; ++i) pages.push_back({"第" + std::to_string(i) + "页内容", i});
    index("plan", "Plan.PDF", pages);
    // Blank is indexed but consists of spaces and highlight brackets, so the file exists and still
    // yields no usable passage.
    index("blank", "blank.txt", {{"  【】 ", 1}});
    index("dotted", ".pdf", {{"点", 1}});
    // Set explicitly because prompts and messages are compared word for word and depend on the
    // language.
    set_lang("zh-CN");
  }
  void set_lang(const char* lang) { ASSERT_TRUE(setting_put_lang(db(), kSettingUiLang, lang).has_value()); }
  void TearDown() override { unsetenv("QV_LLM_BASE"); }
  void index(const char* id, const char* name, std::vector<search::PageText> pages) {
    ASSERT_TRUE(search::index_document(*core->keyword_index, {"ws_personal", id, name, std::move(pages)}).has_value());
  }
  testing::LockedDb db() { return testing::LockedDb(*core); }
  // Turns a result into "ok" or its error code, so one comparison covers success and failure.
  std::string err(const Answer<Json>& r) { return r ? "ok" : r.error().code; }
  // Keeps just the levels, in log order, which is enough to see how many entries a call made and
  // whether it ended in a warning.
  std::vector<std::string> llm_logs() {
    std::vector<std::string> out;
    for (const auto& e : core->log.entries())
      if (e.src == "llm") out.push_back(e.level);
    return out;
  }

  // First member, so it is built before the rest and destroyed last; its server still runs while
  // the core is being released.
  testing::Peer peer;
  testing::ScratchDir dir;
  std::shared_ptr<CoreState> core;
  CommandServices svc;
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
};

// Starts from a working setup and adds one fault after another without repairing any. With several
// faults present, the code returned shows which check comes first: AI switched off, then provider,
// key and model.
TEST_F(Tools, GateRefusesInItsOrder) {
  const Json args = J(R"({"fileIds":["plan"]})");
  EXPECT_EQ(err(prepare_tool_run(*core, svc, args)), "ok");
  exec(db(), "UPDATE llm_profile SET model=''");
  EXPECT_EQ(err(prepare_tool_run(*core, svc, args)), "E_LLM_MODEL");
  // The model is still empty here, so getting E_LLM_KEY means the key is checked before the model.
  ASSERT_TRUE(creds->remove(kCredentialService, llm_credential_user("deepseek")).has_value());
  EXPECT_EQ(err(prepare_tool_run(*core, svc, args)), "E_LLM_KEY");
  exec(db(), "UPDATE llm_profile SET provider='none'");
  EXPECT_EQ(err(prepare_tool_run(*core, svc, args)), "E_LLM_OFF");
  core->ai_on = false;
  EXPECT_EQ(err(prepare_tool_run(*core, svc, args)), "E_AI_OFF");
  // The report's template is checked before anything else.
  EXPECT_EQ(err(generate_report(*core, svc, J(R"({"tpl":"Weekly","fileIds":["plan"]})"))), "E_BAD_ARGS");
  // AI is still off at this point, and yet the template error wins. A missing "tpl" is reported as
  // the empty name.
  EXPECT_EQ(generate_report(*core, svc, J("{}")).error().to_json(),
            J(R"({"code":"E_BAD_ARGS","key":"err.core.reportTplUnknown","msg":"不认识这种报告格式：","args":{"tpl":""}})"));
  // None of the calls reached the service, including the successful preparation at the top.
  EXPECT_TRUE(peer.seen().empty());
}

TEST_F(Tools, FileListAndCollectionFailures) {
  // Empty strings, numbers and repeats are dropped, and the rest keeps its order.
  EXPECT_EQ(read_file_id_list(J(R"({"fileIds":["a","",7,"a","b"]})")), (std::vector<std::string>{"a", "b"}));
  // A lone string is not taken as a list of one.
  EXPECT_EQ(read_file_id_list(J(R"({"fileIds":"a"})")), std::vector<std::string>{});
  struct Case {
    const char* args;
    const char* code;
  } const cases[] = {
      {R"({})", "E_TOOL_NO_FILE"},
      {R"({"fileIds":["1","2","3","4","5","6","7"]})", "E_TOOL_TOO_MANY"},
      {R"({"fileIds":["nope","plan"]})", "E_NOT_FOUND"},
      {R"({"fileIds":["gone"]})", "E_NOT_FOUND"},
      {R"({"fileIds":["plan","mt1"]})", "E_MAIL_LLM_UNAUTHORIZED"},
      {R"({"fileIds":["blank"]})", "E_NO_SOURCE"},
  };
  // None of the seven ids exists, so E_TOOL_TOO_MANY shows that the count is checked before any
  // lookup. One unknown file or one mail part refuses the whole run, even beside the usable
  // "plan".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(err(prepare_tool_run(*core, svc, J(c.args))), c.code);
  }
  // The limit is passed as a string, ready to be put into the message.
  EXPECT_EQ(prepare_tool_run(*core, svc, J(R"({"fileIds":["1","2","3","4","5","6","7"]})")).error().args,
            J(R"({"max":"6"})"));
}

TEST_F(Tools, PrepareSamplesCutsAndNamesPassages) {
  // The positions are spread evenly and rounded down: i * 10 / 4 gives 0, 2.5, 5 and 7.5, hence 0,
  // 2, 5 and 7.
  EXPECT_EQ(passage_sample_positions(10, 4), (std::vector<uint64_t>{0, 2, 5, 7}));
  auto r = prepare_tool_run(*core, svc, J(R"({"fileIds":["plan","blank","dotted"]})"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  const JsonArray& files = *r->find("files")->as_array();
  // A file without usable text is left out without an error as long as another file has some;
  // alone it gives E_NO_SOURCE.
  ASSERT_EQ(files.size(), 2u);  // blank has no usable passage
  // The extension is taken off the name whatever its case, so "Plan.PDF" becomes "Plan". For
  // ".pdf" nothing would remain, so that name stays whole.
  EXPECT_EQ(*files[0].find("name"), Json("Plan"));
  // Counts all ten stored passages, not the four that were kept.
  EXPECT_EQ(files[0].find("total")->as_u64(), 10u);
  EXPECT_EQ(*files[1].find("name"), Json(".pdf"));
  const JsonArray& paras = *files[0].find("paras")->as_array();
  ASSERT_EQ(paras.size(), 4u);
  EXPECT_EQ(paras[0].find("page")->as_u64(), 1u);  // stored page 0
  EXPECT_EQ(*paras[0].find("text"), Json("第0页内容"));
  EXPECT_EQ(*paras[1].find("text"), Json("第2页内容"));
  EXPECT_EQ(*paras[2].find("text"), Json("第5页内容"));
  EXPECT_EQ(*paras[3].find("text"), Json("第7页内容"));
  EXPECT_EQ(r->find("segments")->as_u64(), 5u);
  // Counts characters, not bytes: each of the four sampled texts such as "第0页内容" has 5 and "点" has
  // 1, so the sum is 21.
  EXPECT_EQ(r->find("chars")->as_u64(), 5u * 4 + 1);
  // Preparing is local work: it neither calls the service nor leaves an "llm" entry in the log.
  EXPECT_TRUE(peer.seen().empty());
  EXPECT_TRUE(llm_logs().empty());
}

TEST_F(Tools, NumberedBlockAndDisplayNames) {
  // The names cover the three cases of adding the extension: "Plan" gets ".pdf", "notes.MD"
  // already ends in it apart from the case, and "README" has none to add.
  std::vector<ToolFile> files = {{"a", "Plan", "pdf", {{1, "one"}, {3, "two"}}, 2},
                                 {"b", "notes.MD", "md", {{2, "three"}}, 1},
                                 {"c", "README", "", {{1, "four"}}, 1}};
  auto n = number_passages(files);
  // Numbers run on across files, so the first passage of the second file is [3] and not [1].
  EXPECT_EQ(n.block, "[1] 《Plan.pdf》第 1 页：one\n[2] 《Plan.pdf》第 3 页：two\n[3] 《notes.MD》第 2 页：three\n"
                     "[4] 《README》第 1 页：four\n");
  ASSERT_EQ(n.refs.size(), 4u);
  // Passage number n sits at refs[n - 1], and `file` counts from 1. So refs[1] is passage 2, which
  // is from file 1, page 3.
  EXPECT_EQ(n.refs[1].file, 1u);
  EXPECT_EQ(n.refs[1].page, 3u);
  EXPECT_EQ(n.refs[2].file, 2u);
  EXPECT_EQ(n.count, 4u);
  // Adds up the passage texts alone, 15 characters; numbers, names and page labels of the block do
  // not count.
  EXPECT_EQ(n.chars, 3u + 3 + 5 + 4);
}

TEST(CitedLines, RepliesReferencesAndLimits) {
  // Prose and code fences around the object are ignored. The next two show that braces in the
  // wrong order or with bad content give nothing rather than an error.
  EXPECT_EQ(extract_reply_json("好的：\n```json\n{\"a\":1}\n```"), J(R"({"a":1})"));
  EXPECT_EQ(extract_reply_json("} then {"), std::nullopt);
  EXPECT_EQ(extract_reply_json("{not json}"), std::nullopt);
  struct Ref {
    const char* json;
    std::optional<uint64_t> want;
  } const refs[] = {{"3", 3},        {"0", 0},         {"-1", std::nullopt}, {"1.5", std::nullopt},
                    {"\"[3]\"", 3},  {"\"片段 3\"", 3}, {"\"3-4\"", std::nullopt}, {"\"1, 2\"", std::nullopt},
                    {"[2,5]", 2},    {"[]", std::nullopt}, {"null", std::nullopt}, {"\"x\"", std::nullopt},
                    {"\"99999999999999999999\"", std::nullopt}};
  // A string is accepted when its digits form one number, so "3-4" and "1, 2" are refused, while
  // an array gives its first element. 0 parses as a number and is turned away later, when it is
  // matched to a passage. The twenty nines do not fit in 64 bits and give nothing instead of
  // wrapping.
  for (const auto& r : refs) EXPECT_EQ(parse_ref_number(J(r.json)), r.want) << r.json;

  // Passages 1 and 2 are on pages 4 and 6 of file 1, passage 3 on page 9 of file 2.
  const std::vector<PassageRef> three = {{1, 4}, {1, 6}, {2, 9}};
  Json items = J(R"([{"text":" A ","ref":2},{"text":"B","refs":[1,3]},{"text":"  ","ref":1},
                     {"text":"C","ref":"x"},{"text":"D","ref":9},{"text":"E","ref":null,"refs":1},{"text":"F"}])");
  // A cites passage 2 and so lands on page 6, with its text trimmed; B takes the first of its
  // list, passage 1 on page 4. Dropped are the blank text, the unreadable "x", 9 beyond the three
  // passages, and F without a reference. E is dropped too: a "ref" that is present but null is not
  // replaced by "refs".
  EXPECT_EQ(Json(collect_cited_lines(&items, three, 8)),
            J(R"([{"text":"A","src":1,"page":6},{"text":"B","src":1,"page":4}])"));
  Json many = J(R"([{"text":"1","ref":1},{"text":"2","ref":1},{"text":"3","ref":1},{"text":"4","ref":1},
                    {"text":"5","ref":1},{"text":"6","ref":1},{"text":"7","ref":1},{"text":"8","ref":1},
                    {"text":"9","ref":1}])");
  // Nine valid lines go in and the limit of 8 cuts the last.
  EXPECT_EQ(collect_cited_lines(&many, three, 8).size(), 8u);
  // A null pointer stands for a reply without the list and gives no lines.
  EXPECT_TRUE(collect_cited_lines(nullptr, three, 8).empty());
}

TEST_F(Tools, SummarySendsTheMessageAndKeepsCitedPoints) {
  // The file has a single passage, so 0 and "[2]" are both out of range and the first point alone
  // survives. The words before the object must not disturb the parsing.
  peer.script({200, chat_reply(R"(好的 {"points":[{"text":"要点一","ref":1},{"text":"无据","ref":0},{"text":"要点二","ref":"[2]"}]})")});
  auto r = summarize_file(*core, svc, J(R"({"fileId":"dotted"})"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(*r, J(R"({"points":[{"text":"要点一","src":1,"page":1}],"model":"m1","demo":false})"));
  auto body = J(peer.seen().back().body);
  const JsonArray& messages = *body.find("messages")->as_array();
  EXPECT_TRUE(messages[0].find("content")->as_string()->starts_with("你是资料整理助手。"));
  // Compared in full because the model sees exactly this text; the number [1] in the block is what
  // "ref" in its reply points back to.
  EXPECT_EQ(*messages[1].find("content")->as_string(),
            "下面是《.pdf》里的 1 段原文，每段前面是编号。请用 3 到 6 条要点总结这个文件，用简体中文写。\n输出格式："
            R"({"points":[{"text":"一条要点","ref":片段编号}]})"
            "\n\n原文：\n[1] 《.pdf》第 1 页：点\n");
  // A successful call leaves two entries, both at info level.
  EXPECT_EQ(llm_logs(), (std::vector<std::string>{"info", "info"}));

  // English interface: the English prompt and message.
  set_lang("en");
  // The peer still holds the same script, so the reply repeats and the test looks at the message
  // that was sent.
  ASSERT_TRUE(summarize_file(*core, svc, J(R"({"fileId":"dotted"})")).has_value());
  body = J(peer.seen().back().body);
  EXPECT_TRUE(body.find("messages")->as_array()->at(0).find("content")->as_string()->starts_with("You are a document"));
  EXPECT_EQ(*body.find("messages")->as_array()->at(1).find("content")->as_string(),
            "Below are 1 passage from the file \".pdf\", each starting with its number. Summarize this file in 3 "
            "to 6 key points, in English.\nOutput format: "
            R"({"points":[{"text":"one key point","ref":passage number}]})"
            "\n\nPassages:\n[1] 《.pdf》第 1 页：点\n");

  // Unusable replies and a failed call.
  for (const char* reply : {R"({"points":[{"text":"x","ref":0}]})", R"({"summary":"x"})", "no json"}) {
    peer.script({200, chat_reply(reply)});
    // Three ways to have no point left: a reference out of range, no "points" at all, and no JSON.
    // Each one is an error, not an empty summary.
    EXPECT_EQ(err(summarize_file(*core, svc, J(R"({"fileId":"dotted"})"))), "E_LLM_FORMAT") << reply;
  }
  // Remembers how many entries earlier calls left, so the failing call's own entries can be cut
  // out below.
  const size_t before = llm_logs().size();
  peer.script({500, "{}"});
  auto failed = summarize_file(*core, svc, J(R"({"fileId":"dotted"})"));
  EXPECT_EQ(failed.error().code, "E_LLM");
  // The interface is still English from the step above, hence the English message.
  EXPECT_EQ(failed.error().msg, "The AI service returned error 500");
  const std::vector<std::string> logs = llm_logs();
  EXPECT_EQ(std::vector<std::string>(logs.begin() + static_cast<long>(before), logs.end()),
            (std::vector<std::string>{"info", "warn"}));
  // A "fileId" that is no string counts as no file chosen.
  EXPECT_EQ(err(summarize_file(*core, svc, J(R"({"fileId":7})"))), "E_TOOL_NO_FILE");
}

TEST_F(Tools, ReportSectionsFromEitherShapeOfReply) {
  // The sections stand at the top level here, although the prompt asks for them inside "sections";
  // both shapes have to be accepted.
  peer.script({200, chat_reply(R"({"done":[{"text":"完成了","ref":1}],"next":[]})")});
  auto r = generate_report(*core, svc, J(R"({"tpl":"weekly","fileIds":["blank","dotted"]})"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  // All sections of the template appear in its order, with empty lines for "progress", which the
  // reply left out. The blank file adds no passage, so it is missing from the sources and "dotted"
  // gets number 1.
  EXPECT_EQ(*r, J(R"({"tpl":"weekly","sections":[{"key":"done","lines":[{"text":"完成了","src":1,"page":1}]},
                      {"key":"progress","lines":[]},{"key":"next","lines":[]}],
                      "sources":[{"n":1,"fileId":"dotted","name":".pdf","ext":"pdf"}],"model":"m1","demo":false})"));
  const std::string message = *J(peer.seen().back().body).find("messages")->as_array()->at(1).find("content")->as_string();
  EXPECT_TRUE(message.starts_with("下面是 1 个文件里的 1 段原文，每段前面是编号。请用简体中文写一份周报草稿，分下面几节：\n"
                                  "- 本周完成：做完了哪些事\n- 进展与数据：进度、数量、金额、日期等具体数字\n"
                                  "- 下一步：接下来要做的事、要跟进的事\n"))
      << message;
  EXPECT_NE(message.find(R"(输出格式：{"sections":{"done":[{"text":"...","ref":1}],"progress":[{"text":"...","ref":1}],"next":[{"text":"...","ref":1}]}})"),
            std::string::npos);
  peer.script({200, chat_reply(R"({"sections":{"goal":[{"text":"x","ref":0}]}})")});
  // The wrapped shape this time. Its one line cites passage 0, so no section has a usable line and
  // the report is refused.
  EXPECT_EQ(err(generate_report(*core, svc, J(R"({"tpl":"project","fileIds":["dotted"]})"))), "E_LLM_FORMAT");
}

TEST(TextTrims, TheSystemsOwnCharacterSets) {
  // Leading ASCII digits go together with the separators after them. Full-width digits are not
  // counted as digits and stay, and a name made of digits alone ends up empty.
  EXPECT_EQ(strip_number_prefix("01 - 会议纪要"), "会议纪要");
  EXPECT_EQ(strip_number_prefix("2024_plan"), "plan");
  EXPECT_EQ(strip_number_prefix("１２计划"), "１２计划");
  EXPECT_EQ(strip_number_prefix("123"), "");
  EXPECT_EQ(trim_to_digits("[12]"), "12");
  // Cuts both ends back to the nearest digit and keeps what lies between, so "3, 4" stays two
  // numbers and is not merged into 34.
  EXPECT_EQ(trim_to_digits("ref 3, 4"), "3, 4");
  EXPECT_EQ(trim_to_digits("none"), "");
}

}  // namespace
}  // namespace qv
