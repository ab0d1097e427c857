// The qv-call tool as a real process on a data folder the test makes: a value
// answers as its JSON with exit 0, a failed command as the error's JSON with
// exit 1, and bad arguments stop it with exit 2 before any library is opened.
#include <gtest/gtest.h>

#include "app/tests/program_runner.h"
#include "qv-base/json_read.h"

namespace qv {
namespace {

using namespace qv::app::testing;

RunResult qv_call(const Scratch& s, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--data", (s / "data").string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(all, isolated_env(s), QV_CALL_PROGRAM);
}

Json parse_line(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << out;
  auto v = json_value_from_str(out.substr(0, out.empty() ? 0 : out.size() - 1));
  EXPECT_TRUE(v) << out;
  return v ? *v : Json();
}

// The member's value; null when absent.
Json member(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  return v ? *v : Json();
}

TEST(QvCall, ValueCommandsAnswerTheirJsonWithExitZero) {
  Scratch s;
  // The estimate of a folder and the offer of the user's Documents folder both
  // come from the desktop services the tool installs like the program does.
  write_text(s / "home" / "Documents" / "a.txt", "a");
  write_text(s / "home" / "Documents" / "sub" / "b.txt", "b");
  auto estimate = qv_call(s, {"fs.estimate", "{\"path\":\"" + (s / "home" / "Documents").string() + "\"}"});
  EXPECT_EQ(estimate.code, 0) << estimate.err;
  EXPECT_EQ(estimate.out, "2\n");

  auto offer = qv_call(s, {"fs.candidates"});
  ASSERT_EQ(offer.code, 0) << offer.err;
  Json list = parse_line(offer.out);
  ASSERT_TRUE(list.is_array()) << offer.out;
  ASSERT_EQ(list.as_array()->size(), 1u) << offer.out;  // Desktop and Downloads do not exist
  const Json& docs = list.as_array()->front();
  EXPECT_EQ(member(docs, "id"), Json("c_docs"));
  EXPECT_EQ(member(docs, "estimate").as_u64(), 2u);
  EXPECT_TRUE(fs::exists(s / "data"));  // the core was opened on the given folder
}

TEST(QvCall, AFailedCommandAnswersTheErrorJsonWithExitOne) {
  Scratch s;
  auto r = qv_call(s, {"no.such.command", "{}"});
  EXPECT_EQ(r.code, 1) << r.err;
  Json err = parse_line(r.out);
  EXPECT_EQ(member(err, "code"), Json("E_BAD_REQUEST")) << r.out;
  EXPECT_EQ(member(err, "key"), Json("err.core.unknownCommand")) << r.out;
  EXPECT_EQ(member(err, "msg"), Json("未知命令：no.such.command")) << r.out;
}

TEST(QvCall, BadArgumentsExitTwoWithoutOpeningTheLibrary) {
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{"fs.estimate", "{\"path\":"}, "qv-call: ARGS_JSON: "},
      {{"fs.estimate", "{} trailing"}, "qv-call: ARGS_JSON: "},
      {{}, "usage: qv-call"},
      {{"fs.estimate", "{}", "extra"}, "usage: qv-call"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto r = qv_call(s, c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(s / "data" / "library.db")) << r.err;
  }
}

}  // namespace
}  // namespace qv
