// LLM commands: profile, key storage (never in the library or the log), test
// state and the order of the answer's checks.
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/db/queries_core.h"

namespace qv::testing {
namespace {

// Runs the LLM commands through dispatch on a migrated library and an in-memory credential store,
// then looks at each place they write to. A key is kept in the credential store under "llm:" plus
// the provider's name, while the llm_profile row holds a hint made of its last four characters.
// The helpers read that row, the connection test's status, and the raw bytes of the data folder
// together with the log entries. Several tests write to the credential store directly, which
// leaves the profile row as it was.
class LlmCommands : public CommandsTest {
 protected:
  std::string profile() {
    auto r = db_query_row(db(), "SELECT json_array(provider,model,key_hint,max_snippets) FROM llm_profile", {},
                          [](DbRow& row) { return row.text(0); });
    return r && *r ? **r : "<none>";
  }
  std::string test_status() {
    std::lock_guard lk(core->llm_test_mu);
    return core->llm_test.status;
  }
  // Everything a secret could leak into: the library file, its WAL, the log file and entries.
  bool leaked(const std::string& secret) {
    // Searching raw bytes also finds a secret that a query would no longer return, such as one
    // left in the WAL.
    for (auto& p : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (p.is_regular_file() && read_bytes(p.path()).find(secret) != std::string::npos) return true;
    }
    for (const auto& e : logs()) {
      if (e.msg.find(secret) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(LlmCommands, ProfileFieldsAndSnippetBounds) {
  // The count is held between 1 and 10: 0 is stored as 1, and 25 as 10.
  EXPECT_EQ(text("llm.set", R"({"maxSnippets":0})"), "null");
  EXPECT_EQ(profile(), R"(["none","",null,1])");
  EXPECT_EQ(text("llm.set", R"({"maxSnippets":25})"), "null");
  EXPECT_EQ(profile(), R"(["none","",null,10])");
  // A negative count is passed over, not raised to 1: the 10 stored before stays, while the model
  // in the same request is still saved.
  EXPECT_EQ(text("llm.set", R"({"maxSnippets":-2,"model":"m1"})"), "null");
  EXPECT_EQ(profile(), R"(["none","m1",null,10])");
}

TEST_F(LlmCommands, SwitchingProviderClearsModelAndShowsThatProvidersKeyHint) {
  // The key goes in without llm.set_key, so the hint seen after the switch can only have been made
  // from the stored key.
  ASSERT_TRUE(creds->write("Orrindesk", "llm:openai", "sk-openai-9876").has_value());
  EXPECT_EQ(text("llm.set", R"({"provider":"deepseek","model":"chat"})"), "null");
  // A model sent along with the new provider is kept; the later switch to openai names none and
  // leaves it blank.
  EXPECT_EQ(profile(), R"(["deepseek","chat",null,5])");
  set_llm_test_state(*core, "ok");
  EXPECT_EQ(text("llm.set", R"({"model":"reasoner"})"), "null");
  EXPECT_EQ(test_status(), "ok");  // same provider: the test stands
  EXPECT_EQ(text("llm.set", R"({"provider":"openai"})"), "null");
  EXPECT_EQ(profile(), R"(["openai","","…9876",5])");
  EXPECT_EQ(test_status(), "untested");
  EXPECT_EQ(text("llm.set", R"({"provider":"none"})"), "null");
  EXPECT_EQ(profile(), R"(["none","",null,5])");
}

TEST_F(LlmCommands, KeyGoesToTheCredentialStoreOnly) {
  const std::string key = "sk-secret-value-77ab";
  // A new library has no provider chosen, so there is no entry to keep the key under and the store
  // must stay empty.
  EXPECT_EQ(text("llm.set_key", "{\"key\":\"" + key + "\"}"),
            R"(ERR {"code":"E_BAD_REQUEST","key":"err.core.aiModelNotSelected","msg":"先选择 ChatGPT 或 DeepSeek"})");
  EXPECT_EQ(creds->size(), 0u);
  ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek","model":"chat"})").has_value());
  EXPECT_EQ(text("llm.set_key", "{\"key\":\"" + key + "\"}"), "null");
  EXPECT_EQ(creds->read("Orrindesk", "llm:deepseek").value(), key);
  // Saving a key also blanks the model: "chat", set just before, is gone.
  EXPECT_EQ(profile(), R"(["deepseek","","…77ab",5])");
  EXPECT_EQ(logs().back().msg, "API Key 已存入系统密钥环或本程序自己的加密存储（数据库只留末 4 位）");
  // Checked while the key is still in the credential store, before the empty key below removes it.
  EXPECT_FALSE(leaked(key));
  EXPECT_EQ(text("llm.set_key", R"({"key":""})"), "null");
  // An empty key deletes the entry. The read itself succeeds and holds no value, which is why
  // value() is compared with nullopt.
  EXPECT_EQ(creds->read("Orrindesk", "llm:deepseek").value(), std::nullopt);
  EXPECT_EQ(profile(), R"(["deepseek","",null,5])");

  creds->set_failing(true);
  EXPECT_EQ(text("llm.set_key", R"({"key":"sk-x"})"),
            R"(ERR {"code":"E_IO","key":"err.core.credentialSaveFailed","msg":"无法保存到系统密钥环或本程序自己的加密存储，请检查系统后重试"})");
}

TEST_F(LlmCommands, AFailedProfileWritePutsTheOldKeyBack) {
  ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek"})").has_value());
  ASSERT_TRUE(call("llm.set_key", R"({"key":"sk-old-1111"})").has_value());
  exec(db(), "CREATE TRIGGER no_profile BEFORE UPDATE ON llm_profile BEGIN SELECT RAISE(ABORT,'read only'); END");
  EXPECT_EQ(call("llm.set_key", R"({"key":"sk-new-2222"})").error().code, "E_DB");
  // The trigger stops the new hint from being saved. If the new key stayed in the store, the
  // profile would go on showing 1111 for a key ending in 2222.
  EXPECT_EQ(creds->read("Orrindesk", "llm:deepseek").value(), "sk-old-1111");
}

TEST_F(LlmCommands, TestMarksTestingAndStartsTheRun) {
  std::string started;
  // The stub notes its arguments and finishes nothing, so the status is still "testing" when it is
  // read after the reply.
  svc.start_llm_connection_test = [&](std::shared_ptr<CoreState>, const std::string& provider, bool english) {
    started = provider + (english ? "/en" : "/zh");
  };
  ASSERT_TRUE(call("llm.set", R"({"provider":"openai"})").has_value());
  // The language is set so that the flag passed to the run does not depend on the default.
  ASSERT_TRUE(call("settings.set_lang", R"({"lang":"zh-CN"})").has_value());
  EXPECT_EQ(text("llm.test"), "null");
  EXPECT_EQ(test_status(), "testing");
  EXPECT_EQ(started, "openai/zh");
}

TEST_F(LlmCommands, AnswerChecksRunInOrder) {
  // The picker returns this list by reference, so changing it between calls changes what the next
  // answer has to work with. Each step below removes just the obstacle named by the last code,
  // which brings up the next check: AI switch, provider, key, model, passages, mail.
  std::vector<AnswerPassage> passages;
  svc.engine_installed = [](CoreState&) { return false; };
  std::string asked_mode;
  svc.pick_answer_passages = [&](CoreState&, const std::string&, const std::string& mode,
                                 uint32_t) -> Answer<std::vector<AnswerPassage>> {
    asked_mode = mode;
    return passages;
  };
  std::string sent_key;
  svc.answer_from_passages = [&](CoreState&, const std::string&, const std::string&, const std::string& key, const std::string&,
                                 const std::vector<AnswerPassage>&, bool) -> std::expected<std::string, std::string> {
    sent_key = key;
    return std::string("答案");
  };
  auto code = [&] {
    auto r = call("llm.answer", R"({"q":"合同多久"})");
    return r ? std::string("ok") : r.error().code;
  };
  core->ai_on = false;
  EXPECT_EQ(code(), "E_AI_OFF");
  core->ai_on = true;
  EXPECT_EQ(code(), "E_LLM_OFF");
  ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek"})").has_value());
  EXPECT_EQ(code(), "E_LLM_KEY");
  ASSERT_TRUE(creds->write("Orrindesk", "llm:deepseek", "sk-live-abcd").has_value());
  EXPECT_EQ(code(), "E_LLM_MODEL");
  ASSERT_TRUE(call("llm.set", R"({"model":"chat"})").has_value());
  EXPECT_EQ(code(), "E_NO_SOURCE");
  // With the engine reported as not installed, passages are asked for by keyword.
  EXPECT_EQ(asked_mode, "keyword");
  // One mail passage beside an ordinary one is enough to refuse the whole answer; dropping it lets
  // the same question through.
  passages = {{"f1", "合同.pdf", "/d/合同.pdf", 3, "一年", "keyword", false},
              {"m1", "邮件", "/m", 1, "x", "keyword", true}};
  EXPECT_EQ(code(), "E_MAIL_LLM_UNAUTHORIZED");
  passages.pop_back();
  // The sources give file, page and path but not the passage's text, and n counts from 1.
  EXPECT_EQ(text("llm.answer", R"({"q":"合同多久"})"),
            R"({"answer":"答案","model":"chat","provider":"deepseek","sentChars":6,"sources":[{"fileId":"f1","n":1,"name":"合同.pdf","page":3,"path":"/d/合同.pdf","via":"keyword"}]})");
  EXPECT_EQ(sent_key, "sk-live-abcd");
  EXPECT_FALSE(leaked("sk-live-abcd"));

  svc.answer_from_passages = [](CoreState&, const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::vector<AnswerPassage>&, bool) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("429 too many requests"));
  };
  // The provider's own message is passed on as it came, with no message key, and the failure is
  // logged as a warning.
  EXPECT_EQ(text("llm.answer", R"({"q":"合同多久"})"), R"(ERR {"code":"E_LLM","msg":"429 too many requests"})");
  EXPECT_EQ(logs().back().level, "warn");
}

}  // namespace
}  // namespace qv::testing
