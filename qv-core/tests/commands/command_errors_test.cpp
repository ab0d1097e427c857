// Argument readers, error constructors and the shared command texts.
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/commands/command_errors.h"

namespace qv::testing {
namespace {

// Runs five readers over the same argument text. A reader that meets a value of another type
// answers as if the argument were missing, so handlers get no type error from these readers.
TEST(ArgReaders, WrongTypesReadAsAbsent) {
  // Expected answers, one field per reader. For absent input they are an empty string, nullopt,
  // false, nullopt and a list of length 0.
  struct Case {
    const char* args;
    std::string str;
    std::optional<std::string> opt;
    bool flag;
    std::optional<uint64_t> whole;
    size_t list;
  } cases[] = {
      {R"({"v":"a"})", "a", "a", false, std::nullopt, 0},
      {R"({"v":5})", "", std::nullopt, false, 5, 0},
      {R"({"v":-1})", "", std::nullopt, false, std::nullopt, 0},
      {R"({"v":2.5})", "", std::nullopt, false, std::nullopt, 0},
      {R"({"v":3.0})", "", std::nullopt, false, std::nullopt, 0},
      {R"({"v":true})", "", std::nullopt, true, std::nullopt, 0},
      {R"({"v":null})", "", std::nullopt, false, std::nullopt, 0},
      {R"({"v":["a","b"]})", "", std::nullopt, false, std::nullopt, 2},
      {R"({"v":["a",1]})", "", std::nullopt, false, std::nullopt, 0},
      {R"({"v":{}})", "", std::nullopt, false, std::nullopt, 0},
      {R"({})", "", std::nullopt, false, std::nullopt, 0},
      {R"(["v"])", "", std::nullopt, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Json args = J(c.args);
    EXPECT_EQ(arg_str(args, "v"), c.str) << c.args;
    // Differs from arg_str in that absence stays visible: {"v":5} gives nullopt here but an empty
    // string there.
    EXPECT_EQ(arg_opt_str(args, "v"), c.opt) << c.args;
    EXPECT_EQ(arg_bool(args, "v"), c.flag) << c.args;
    // Only a non-negative number written as an integer counts: 5 is read, while -1, 2.5 and even
    // 3.0 are absent.
    EXPECT_EQ(arg_whole(args, "v"), c.whole) << c.args;
    // A list is taken whole or not at all: ["a","b"] gives 2, but ["a",1] gives 0 rather than 1,
    // so a bad element cannot silently shorten a request.
    EXPECT_EQ(arg_str_list(args, "v").size(), c.list) << c.args;
  }
  // The third argument is the answer for a missing or wrongly typed value, so "no" as a string
  // still gives true. A real false must win over it.
  EXPECT_TRUE(arg_bool(J("{}"), "on", true));
  EXPECT_TRUE(arg_bool(J(R"({"on":"no"})"), "on", true));
  EXPECT_FALSE(arg_bool(J(R"({"on":false})"), "on", true));
}

TEST(CommandTexts, PhrasesJoinsAndHints) {
  // Each name gets its own brackets and the separator goes only between names, so an empty list
  // gives an empty string.
  EXPECT_EQ(join_cn({}), "");
  EXPECT_EQ(join_cn({"A"}), "「A」");
  EXPECT_EQ(join_cn({"A", "B"}), "「A」、「B」");
  // The mask shows the last four characters, and a shorter key appears whole after the ellipsis.
  // They are characters, not bytes: the seven-character Chinese key keeps its last four, twelve
  // bytes in UTF-8, and none is cut in half.
  EXPECT_EQ(mask_api_key("sk-1234567890abcd"), "…abcd");
  EXPECT_EQ(mask_api_key("ab"), "…ab");
  EXPECT_EQ(mask_api_key("钥匙一二三四五"), "…二三四五");
  EXPECT_EQ(json_write(serialize_keyed_text(skip_system_text())),
            "{\"key\":\"msg.folder.skipSystem\",\"text\":\"已自动跳过 /usr、/etc、/proc、Program Files、AppData 等系统目录，只收录你的资料。\"}");
}

TEST(CommandErrors, FixedTexts) {
  // Pairs a built error with its complete JSON. The detail given to credential_save_error must not
  // show up in the reply, while autostart_error and env_fix_error pass their text on as msg,
  // without a key.
  struct Case {
    ApiError e;
    const char* json;
  } cases[] = {
      {credential_save_error("dbus: secret detail"),
       R"({"code":"E_IO","key":"err.core.credentialSaveFailed","msg":"无法保存到系统密钥环或本程序自己的加密存储，请检查系统后重试"})"},
      {api_key_missing_error(), R"({"code":"E_LLM_KEY","key":"err.core.apiKeyMissing","msg":"还没填 API Key"})"},
      {page_number_error(), R"({"code":"E_BAD_REQUEST","key":"err.core.pageNumberTooHigh","msg":"页码太大，请重新选择页码"})"},
      {device_identity_error(),
       R"({"code":"E_DEVICE_ID","key":"err.core.deviceIdentityUnreadable","msg":"这个位置的设备身份读不到。为了不把副本存到另一只 U 盘，暂时不能添加。"})"},
      {autostart_error("no entry"), R"({"code":"E_AUTOSTART","msg":"no entry"})"},
      {env_fix_error("failed"), R"({"code":"E_ENV_FIX","msg":"failed"})"},
      {bad_request_error(JsonError{"invalid type: string \"x\", expected u32"}),
       R"({"code":"E_BAD_REQUEST","msg":"invalid type: string \"x\", expected u32"})"},
  };
  // The whole text is compared, so an extra field fails as surely as a wrong one. Fields are
  // expected in alphabetical order.
  for (const auto& c : cases) EXPECT_EQ(json_write(c.e.to_json()), c.json);
}

// These constructors take the core and write to its log, so the tests need the fixture that
// provides both.
class LoggedErrors : public CommandsTest {};

TEST_F(LoggedErrors, ReasonIsTheTextOrTheWholeKeyedProblem) {
  // With no key the reason argument is the bare text. With a key, as in the second problem, it is
  // the whole object with its own args, while msg still uses only the text.
  LocalizedText plain{"坏了", std::nullopt, Json::object()};
  EXPECT_EQ(json_write(db_check_error(*core, plain).to_json()),
            R"({"args":{"reason":"坏了"},"code":"E_DB_CHECK","key":"err.core.databaseCheckFailed","msg":"数据库检查失败：坏了"})");
  LocalizedText keyed = new_keyed_text("err.core.x", "页坏了", Json::object({{"n", Json("3")}}));
  EXPECT_EQ(json_write(db_check_error(*core, keyed).to_json()),
            R"({"args":{"reason":{"args":{"n":"3"},"key":"err.core.x","text":"页坏了"}},"code":"E_DB_CHECK","key":"err.core.databaseCheckFailed","msg":"数据库检查失败：页坏了"})");
  auto entries = logs();
  // Both calls must have logged. The check is an ASSERT because the entries are indexed next.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].code.value_or(""), "E_DB_CHECK");
  EXPECT_EQ(entries[0].msg, "数据库检查失败：坏了");
}

// The detail goes to the log only: an empty one makes the log fall back to the problem's text, and
// the reply shows that text either way.
TEST_F(LoggedErrors, OpenDataDirLogsTheDetailButShowsTheProblem) {
  LocalizedText problem{"找不到目录", std::nullopt, Json::object()};
  ApiError e = open_data_dir_error(*core, "", problem);
  EXPECT_EQ(e.msg, "打开数据目录失败：找不到目录");
  e = open_data_dir_error(*core, "xdg-open: no handler", problem);
  EXPECT_EQ(e.msg, "打开数据目录失败：找不到目录");
  auto entries = logs();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "打开数据目录失败：找不到目录");
  EXPECT_EQ(entries[1].msg, "打开数据目录失败：xdg-open: no handler");
  // The log sentence follows the language set at the time of the call. The problem's text is
  // inserted as given, so it stays Chinese inside the English line.
  core->english = true;
  (void)open_data_dir_error(*core, "", problem);
  EXPECT_EQ(logs().back().msg, "Opening the data folder failed: 找不到目录");
}

TEST_F(LoggedErrors, LlmAnswerErrorKeepsTheFailureText) {
  // The failure text becomes msg unchanged and without a key. The log entry puts a sentence in
  // front of it and carries the source "llm".
  ApiError e = llm_answer_error(*core, "401 Unauthorized");
  EXPECT_EQ(json_write(e.to_json()), R"({"code":"E_LLM","msg":"401 Unauthorized"})");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].src, "llm");
  EXPECT_EQ(logs()[0].msg, "AI 总结回答失败：401 Unauthorized");
}

}  // namespace
}  // namespace qv::testing
