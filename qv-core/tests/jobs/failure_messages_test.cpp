// The plain-words messages of failed work, by the rules' order.
#include <gtest/gtest.h>

#include "qv-base/json.h"
#include "qv-core/core/texts.h"
#include "qv-core/jobs/failure_messages.h"
#include "qv-parser/budget.h"
#include "qv-parser/tests/support.h"

namespace qv::testing {
namespace {

using parser::ParseError;

// Stands "-" in for a message without a key, so the tables below can state "no key expected" as an
// ordinary string.
std::string key_of(const LocalizedText& m) { return m.key.value_or("-"); }

// Several rows match more than one rule, and the expected key shows which rule is asked first.
// "needs VC++ runtime" and "file is in the Cloud" both come with E_NETWORK, yet get the keys for
// their words; only "whatever" falls through to the network key. A new rule placed too early shows
// up here as a changed key.
TEST(JobFailureMessage, TheFirstMatchingRuleWins) {
  struct Case {
    const char* code;
    const char* msg;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"E_NETWORK", "needs VC++ runtime", "msg.fail.vcredist"},
      {"E_IO", "x", "-"},
      {"E_VCREDIST", "x", "msg.fail.vcredist"},
      {"E_IO", "U 盘离线组件位置不对：……", "msg.fail.kitPlace"},
      {"E_IO", "U 盘离线组件不完整：有文件拷坏了", "msg.fail.kitIncomplete"},
      {"E_NETWORK", "file is in the Cloud", "msg.fail.cloud"},
      {"E_NETWORK", "whatever", "msg.fail.network"},
      {"E_IO", "Connection reset", "msg.fail.network"},
      {"E_IO", "No space left on device (os error 28)", "msg.fail.space"},
      {"E_IO", "Permission denied (os error 13)", "msg.fail.permission"},
      {"E_IO", "读取失败 (os error 53)", "msg.fail.permission"},
      {"E_IO", "模型校验不对", "msg.fail.checksum"},
      {"E_CORRUPT", "bad", "msg.fail.corrupt"},
      {"E_ENGINE", "timeout", "msg.fail.engine"},
  };
  for (const auto& c : cases) {
    // The error carries no key of its own, so the key found can only come from its code and words.
    ApiError e{c.code, c.msg, std::nullopt, Json::object()};
    EXPECT_EQ(key_of(job_failure_message(e)), c.key) << c.code << " " << c.msg;
  }
}

TEST(JobFailureMessage, AnEngineThatDidNotAnswerSendsThePersonToRetryInsteadOfPromisingIt) {
  // Nothing queues a failed OCR or embedding job again by itself.
  const LocalizedText m = job_failure_message(ApiError{"E_ENGINE", "AI 引擎 ocr 超时", std::nullopt, Json::object()});
  EXPECT_EQ(m.key, "msg.fail.engine");
  // The text must not contain the word for "automatically", and must name "retry" in its quotes:
  // the person has to act.
  EXPECT_EQ(m.text.find("自动"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("“重试”"), std::string::npos) << m.text;
}

TEST(JobFailureMessage, AnUnknownErrorIsShortenedAtItsFirstBracket) {
  struct Case {
    const char* msg;
    const char* text;
  };
  // The cut also drops the colon before the bracket, full-width or ASCII: "something odd:
  // [detail]" becomes "something odd". A text that opens with its bracket would be left empty, so
  // it stays whole.
  const std::vector<Case> cases = {
      {"下载中断：（第 3 块）", "下载中断"},
      {"something odd: [detail]", "something odd"},
      {"(only a bracket)", "(only a bracket)"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job_failure_message(ApiError{"E_X", c.msg, std::nullopt, Json::object()}).text, c.text) << c.msg;
  // An error that already has a key keeps it; only its text is shortened.
  LocalizedText keyed = job_failure_message(api_error("E_X", "err.ai.x", "引擎出错（内部）"));
  EXPECT_EQ(keyed.text, "引擎出错");
  EXPECT_EQ(keyed.key, "err.ai.x");
  // The reason after the colon becomes an argument that is itself a message with a key and text,
  // rather than a fixed string inside the sentence.
  LocalizedText kit = job_failure_message(ApiError{"E_IO", "U 盘离线组件不完整：缺", std::nullopt, Json::object()});
  EXPECT_EQ(json_write(kit.args), R"j({"why":{"key":"msg.fail.kitMissing","text":"缺文件"}})j");
}

// Each error is put into words twice: parse_failure_message gives the words for the person,
// parse_error_message the parser's own. The two keys may differ, so a row checks both.
TEST(ParseMessages, UserWordsAndOwnWords) {
  struct Case {
    ParseError e;
    const char* failure_key;
    const char* own_key;
    const char* own_args;
  };
  // Both io rows share the own key msg.parse.io, but the person's key depends on the system error
  // number in the detail: 362 gives the cloud message, 5 the busy one. A budget's resource is
  // nested as a keyed message when it is a known one, and stays a plain string otherwise.
  const std::vector<Case> cases = {
      {ParseError::unsupported("rtf"), "msg.fail.unsupported", "msg.parse.unsupported", R"j({"ext":"rtf"})j"},
      {ParseError::locked(), "msg.parse.locked", "msg.parse.locked", "{}"},
      {ParseError::too_large(300ull << 20, 200ull << 20), "msg.fail.tooLarge", "msg.parse.tooLarge",
       R"j({"bytes":"314572800"})j"},
      {ParseError::io("x (os error 362)"), "msg.fail.cloud", "msg.parse.io", R"j({"detail":"x (os error 362)"})j"},
      {ParseError::io("Input/output error (os error 5)"), "msg.fail.busy", "msg.parse.io",
       R"j({"detail":"Input/output error (os error 5)"})j"},
      {ParseError::budget(10000, "页面数"), "msg.parse.budget", "msg.parse.budget",
       R"j({"limit":"10000","resource":{"key":"msg.parse.res.pages","text":"页面数"}})j"},
      {ParseError::budget(7, "别的"), "msg.parse.budget", "msg.parse.budget", R"j({"limit":"7","resource":"别的"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_of(parse_failure_message(c.e)), c.failure_key) << c.own_key;
    LocalizedText own = parse_error_message(c.e);
    EXPECT_EQ(key_of(own), c.own_key);
    EXPECT_EQ(json_write(own.args), c.own_args);
  }
  // The two wordings carry different numbers for the same error: the own words give the file's
  // size in bytes, 300 x 1048576 = 314572800, while the person's give the limit in MB, 200.
  EXPECT_EQ(json_write(parse_failure_message(ParseError::too_large(300ull << 20, 200ull << 20)).args),
            R"j({"mb":"200"})j");
}

// A reading library's own English words never reach a row: ours stand in
// their place in both languages; our own details stay as they are.
TEST(ParseMessages, ALibrarysOwnWordsAreReplacedByOurs) {
  struct Case {
    ParseError e;
    const char* zh;
    const char* en;
  };
  // The first two details are English and give way to one fixed sentence. The third is our own
  // Chinese detail and is kept, even inside the English sentence.
  const Case cases[] = {
      {ParseError::corrupt("Not a zip archive"), "文件损坏：结构读不出来", "File is damaged: its structure cannot be read"},
      {ParseError::corrupt("number too large to fit in target type"), "文件损坏：结构读不出来",
       "File is damaged: its structure cannot be read"},
      {ParseError::corrupt("XML 属性名重复"), "文件损坏：XML 属性名重复", "File is damaged: XML 属性名重复"},
  };
  for (const auto& c : cases) {
    const LocalizedText m = parse_error_message(c.e);
    EXPECT_EQ(key_of(m), "msg.parse.corrupt");
    EXPECT_EQ(m.text, c.zh);
    EXPECT_EQ(localized_text_en(m), c.en);
    // A message is stored as text, key and arguments. The English is made again from what was
    // decoded, so this fails if encoding loses something the English needs.
    const StoredMessage stored = encode_localized(m);
    auto again = decode_localized(stored.text, stored.key, stored.args);
    ASSERT_TRUE(again);
    EXPECT_EQ(localized_text_en(*again), c.en);
  }
}

// A limit's failure reads whole in either language: the resource nested in
// it is rendered in English too, and the time limit names its seconds with
// their unit.
TEST(ParseMessages, LimitsReadWholeInBothLanguages) {
  // Makes a real time-limit error without waiting: the deadline is set one second in the past, so
  // the check fails at once and there is an error to take. The 30 seconds expected below come from
  // the worker limits, not from this deadline.
  auto timed_out = [] {
    auto budget = parser::ParseBudget::start(parser::worker_limits());
    budget.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    return budget.check_deadline().error();
  };
  struct Case {
    ParseError e;
    const char* zh;
    const char* en;
  };
  // The unit depends on the resource: time is in seconds, and memory is given in bytes but shown
  // in GB or MB, so 1 << 30 reads 1 GB and 256 << 20 reads 256 MB. Counts and unknown resources
  // show the bare number.
  const Case cases[] = {
      {ParseError::budget(4096, "ZIP 成员数"), "解析预算超限：ZIP 成员数（上限 4096）",
       "Parsing limit exceeded: ZIP entries (limit 4096)"},
      {timed_out(), "解析预算超限：解析时间（上限 30 秒）", "Parsing limit exceeded: parsing time (limit 30 s)"},
      {ParseError::budget(1, std::string(parser::kResTime)), "解析预算超限：解析时间（上限 1 秒）",
       "Parsing limit exceeded: parsing time (limit 1 s)"},
      {ParseError::budget(1ull << 30, std::string(parser::kResMemory)), "解析预算超限：解析内存（上限 1 GB）",
       "Parsing limit exceeded: parsing memory (limit 1 GB)"},
      {ParseError::budget(256ull << 20, std::string(parser::kResMemory)), "解析预算超限：解析内存（上限 256 MB）",
       "Parsing limit exceeded: parsing memory (limit 256 MB)"},
      {ParseError::budget(7, "别的"), "解析预算超限：别的（上限 7）", "Parsing limit exceeded: 别的 (limit 7)"},
  };
  for (const auto& c : cases) {
    // For a budget error both wordings must read the same, so one expected text serves the two.
    for (const LocalizedText& m : {parse_error_message(c.e), parse_failure_message(c.e)}) {
      EXPECT_EQ(m.text, c.zh);
      EXPECT_EQ(localized_text_en(m), c.en);
      // As the log reads it back from a stored job row.
      const StoredMessage stored = encode_localized(m);
      auto again = decode_localized(stored.text, stored.key, stored.args);
      ASSERT_TRUE(again);
      EXPECT_EQ(localized_text_en(*again), c.en);
    }
  }
}

// A file refused for its size names the limit that refused it: a document
// far under the file limit whose main part unpacks past the member limit is
// not "over" the file limit. Each file is made here and read with small limits.
TEST(ParseMessages, ATooLargeFileNamesTheLimitThatRefusedIt) {
  using parser::test::make_docx;
  using parser::test::Member;
  constexpr uint64_t kMb = 1 << 20;
  // The three limits differ so that the number in a message tells which one refused the file: 1 MB
  // for a member, 2 MB for the file, 3 MB for all members together.
  auto limits = parser::worker_limits();
  limits.max_file_bytes = 2 * kMb;
  limits.max_entry_bytes = 1 * kMb;
  limits.max_unzipped_bytes = 3 * kMb;
  // Each part stays under the member limit of 1048576 bytes, but four make 3600000, over the total
  // of 3145728; three would not be enough. The run of one letter matters too, as it packs small:
  // kept unpacked, the parts would pass the 2 MB file limit first.
  const std::string part(900'000, 'a');
  const std::vector<Member> parts{
      {"word/a.xml", part}, {"word/b.xml", part}, {"word/c.xml", part}, {"word/d.xml", part}};
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    const char* zh;
    const char* en;
  };
  // Each file is built to meet one limit. The text of big.docx alone is one byte over the member
  // limit, yet far below the total. The bytes of huge.docx are no archive at all, so a size
  // refusal rather than a corrupt one shows that the size is checked before the archive is opened.
  const Case cases[] = {
      {"big.docx", make_docx("<w:p><w:r><w:t>" + std::string(kMb + 1, 'x') + "</w:t></w:r></w:p>"),
       "msg.fail.memberTooLarge", "文件里有一部分解压后太大（超过 1 MB），先不收录内容",
       "A part of the file is too large once unpacked (over 1 MB), so its contents are not indexed for now"},
      {"many.docx", make_docx("<w:p/>", parts), "msg.fail.unpackedTooLarge",
       "文件解压后太大（一共超过 3 MB），先不收录内容",
       "The file is too large once unpacked (over 3 MB in all), so its contents are not indexed for now"},
      {"huge.docx", std::string(2 * kMb + 1, 'x'), "msg.fail.tooLarge", "文件太大（超过 2 MB），先不收录内容",
       "The file is too large (over 2 MB), so its contents are not indexed for now"},
  };
  parser::test::TempDir dir;
  for (const auto& c : cases) {
    auto r = parser::parse_file(dir.file(c.name, c.bytes), limits);
    ASSERT_FALSE(r) << c.name;
    // All three share one error kind, so the different keys below must come from what else the
    // error carries.
    ASSERT_EQ(r.error().kind, parser::ParseErrorKind::TooLarge) << c.name << ": " << parser::parse_error_text(r.error());
    const LocalizedText m = parse_failure_message(r.error());
    EXPECT_EQ(key_of(m), c.key) << c.name;
    EXPECT_EQ(m.text, c.zh) << c.name;
    EXPECT_EQ(localized_text_en(m), c.en) << c.name;
    // In its own words every size refusal reads the same, the size in bytes.
    EXPECT_EQ(key_of(parse_error_message(r.error())), "msg.parse.tooLarge") << c.name;
  }
}

// The match is on the whole text: a code in front or a single leading space is enough to leave the
// message without a key.
TEST(CopyFailureMessage, OnlyTheExactKnownTextsGetAKey) {
  EXPECT_EQ(key_of(copy_failure_message("复制后校验不一致")), "msg.copy.mismatch");
  EXPECT_EQ(key_of(copy_failure_message("E_CORRUPT:复制后校验不一致")), "-");
  EXPECT_EQ(key_of(copy_failure_message(" 复制后校验不一致")), "-");
}

}  // namespace
}  // namespace qv::testing
