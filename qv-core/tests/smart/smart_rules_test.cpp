// Reading rules, the candidate statement and the time windows: pure steps,
// checked as tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "qv-base/json_read.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_eval.h"

namespace qv {
namespace {

// A text that fails to parse is recorded with EXPECT rather than ASSERT, because ASSERT cannot
// return from a function that yields a value. The caller then goes on with a default Json, so
// later failures in the same test may only be echoes of this one.
Json J(std::string_view text) {
  auto v = json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Accepted rules come back with the same keys in the same order: missing keys are filled with
// defaults and unknown ones such as "foo" are dropped. A time given with only kind and days gains
// from and to as 0. A wrong type anywhere refuses the whole rule, as does a negative or fractional
// day count; nothing is coerced or skipped.
TEST(SmartRuleReading, DefaultsTypesAndCanonicalText) {
  struct Case {
    const char* arg;  // nullptr: no argument at all
    const char* stored;  // canonical text, or nullptr when refused
  } cases[] = {
      {nullptr, R"({"words":[],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":null})"},
      {"{}", R"({"words":[],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":null})"},
      {R"({"syn":false})", R"({"words":[],"onlyName":false,"syn":false,"exclude":[],"exts":[],"sources":[],"time":null})"},
      {R"({"words":["a"],"foo":1})",
       R"({"words":["a"],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":null})"},
      {R"({"time":{"kind":"modified_days","days":30},"exts":["pdf","docx"],"words":["合同"]})",
       R"({"words":["合同"],"onlyName":false,"syn":true,"exclude":[],"exts":["pdf","docx"],"sources":[],)"
       R"("time":{"kind":"modified_days","days":30,"from":0,"to":0}})"},
      {R"({"words":"合同"})", nullptr},
      {R"({"words":["a",1]})", nullptr},
      {R"({"onlyName":"yes"})", nullptr},
      {R"({"time":{"kind":"added_days","days":-1}})", nullptr},
      {R"({"time":{"kind":"added_days","days":2.5}})", nullptr},
      {R"({"time":{"kind":"range","from":"0"}})", nullptr},
      {"null", nullptr},
      {"\"words\"", nullptr},
      {"7", nullptr},
  };
  for (const auto& c : cases) {
    // The optional keeps "no argument" apart from the JSON text null: the first is passed as
    // nullptr and gives the defaults, the second is a real value and is refused.
    std::optional<Json> arg;
    if (c.arg) arg = J(c.arg);
    auto r = parse_smart_rule(arg ? &*arg : nullptr);
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << c.arg << " " << (r ? "" : r.error().msg);
      EXPECT_EQ(rule_to_json(*r), c.stored) << (c.arg ? c.arg : "(none)");
    } else {
      // ASSERT is needed here because the lines below read r.error(), which is only valid when
      // there is no value.
      ASSERT_FALSE(r.has_value()) << c.arg;
      EXPECT_EQ(r.error().code, "E_BAD_REQUEST");
      EXPECT_EQ(r.error().key.value_or(""), "err.smart.conditionFormatInvalid");
      EXPECT_TRUE(r.error().msg.starts_with("条件格式不对：")) << r.error().msg;
      ASSERT_NE(r.error().args.find("e"), nullptr);
      // The message must be exactly the fixed prefix plus the "e" argument, so text built from the
      // key and its arguments carries the same detail as msg.
      EXPECT_EQ("条件格式不对：" + *r.error().args.find("e")->as_string(), r.error().msg);
    }
  }
}

TEST(SmartRuleReading, HostileWordsAreBoundNeverPasted) {
  // Ten thousand words and statement syntax in them still make one statement
  // whose text holds placeholders only.
  Rule r;
  for (int i = 0; i < 10'000; ++i) r.exts.push_back("x' OR 1=1 --" + std::to_string(i));
  r.sources = {"\"); DROP TABLE file; --"};
  auto s = build_candidate_statement(r, std::nullopt, 0, 0);
  EXPECT_EQ(s.sql.find("DROP"), std::string::npos);
  EXPECT_EQ(s.sql.find("OR 1=1"), std::string::npos);
  // 10,000 extensions, one source and the workspace id make 10,002. With no file and no time in
  // the rule, nothing else is bound.
  EXPECT_EQ(s.params.size(), 10'002u);
}

// Placeholders are numbered in the order workspace, file, extensions, sources, time, so an absent
// part shifts the later numbers down: the range starts at ?5 after two extensions and one source,
// but at ?2 when it stands alone. Zero days counts as one day, a "to" of 0 or -1 leaves the end
// open at INT64_MAX, and an unknown kind such as "Range" adds no time condition.
TEST(SmartCandidates, StatementTextAndBoundValues) {
  // Both instants are passed in, so the expected bounds are exact: three days back is
  // 1,000,000,000,000 - 259,200,000 = 999,740,800,000.
  const int64_t now = 1'000'000'000'000, year = 999'000'000'000;
  struct Case {
    const char* rule;
    std::optional<std::string> file;
    const char* sql;
    std::vector<int64_t> numbers;  // the integer parameters, in order
  } cases[] = {
      {"{}", std::nullopt, "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL", {}},
      {R"({"exts":["pdf","docx"],"sources":["s1"],"time":{"kind":"modified_days","days":3}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND ext IN (?2,?3) AND source_id IN (?4) "
       "AND mtime >= ?5 AND mtime <= ?6",
       {now - 3 * 86'400'000, INT64_MAX}},
      {R"({"exts":["pdf"]})", "f1",
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND id=?2 AND ext IN (?3)", {}},
      {R"({"time":{"kind":"range"}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND mtime >= ?2 AND mtime <= ?3",
       {0, INT64_MAX}},
      {R"({"time":{"kind":"range","from":5,"to":-1}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND mtime >= ?2 AND mtime <= ?3",
       {5, INT64_MAX}},
      {R"({"time":{"kind":"range","from":5,"to":9}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND mtime >= ?2 AND mtime <= ?3", {5, 9}},
      {R"({"time":{"kind":"modified_days","days":0}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND mtime >= ?2 AND mtime <= ?3",
       {now - 86'400'000, INT64_MAX}},
      {R"({"time":{"kind":"added_days","days":7}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND created_at >= ?2 AND created_at <= ?3",
       {now - 7 * 86'400'000, INT64_MAX}},
      {R"({"time":{"kind":"this_year"}})", std::nullopt,
       "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND mtime >= ?2 AND mtime <= ?3",
       {year, INT64_MAX}},
      {R"({"time":{"kind":"Range"}})", std::nullopt, "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL",
       {}},
  };
  for (const auto& c : cases) {
    const Json arg = J(c.rule);
    auto rule = parse_smart_rule(&arg);
    ASSERT_TRUE(rule.has_value()) << c.rule;
    auto s = build_candidate_statement(*rule, c.file, now, year);
    EXPECT_EQ(s.sql, c.sql) << c.rule;
    std::vector<int64_t> numbers;
    // Only the time bounds are bound as integers; get_if gives null for the text parameters, which
    // are therefore left out of the comparison.
    for (const auto& p : s.params) {
      if (auto* i = std::get_if<int64_t>(&p.variant())) numbers.push_back(*i);
    }
    EXPECT_EQ(numbers, c.numbers) << c.rule;
  }
}

// Runs the body with TZ set, restoring the zone afterwards.
template <class F>
void in_zone(const char* tz, F&& body) {
  const char* old = getenv("TZ");
  // The value is copied before setenv, which may overwrite or free the string getenv returned.
  // After that, old serves only to tell whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // The C library keeps its own copy of the zone rules, so a changed TZ is sure to count only
  // after tzset. The same holds after the restore below.
  tzset();
  body();
  // An unset TZ and an empty one can mean different zones, so a variable that was absent is
  // removed again instead of being set to "".
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SmartTimeWindows, StartOfTheLocalYear) {
  // 2026-06-15T12:00:00Z
  const int64_t mid_2026 = 1'781'524'800'000;
  // The input lies in June, yet the CET case must use January's offset of one hour:
  // 1,767,225,600,000 - 3,600,000. Reusing the summer offset would land an hour too early. When
  // local midnight is missing or happens twice, the answer is 0.
  struct Case {
    const char* tz;
    int64_t expect;
  } cases[] = {
      {"UTC0", 1'767'225'600'000},                 // 2026-01-01T00:00Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'767'222'000'000},  // a summer-time zone, midnight in winter
      {"AAA5BBB,J1/0,J300/2", 0},  // clocks jump forward at midnight on 1 January: no such instant
      {"AAA5BBB,J300/2,J1/1", 0},  // summer time ends at 01:00 on 1 January: midnight happens twice
  };
  for (const auto& c : cases) {
    in_zone(c.tz, [&] { EXPECT_EQ(local_year_start_ms(mid_2026), c.expect) << c.tz; });
  }
}

TEST(SmartPreviewNames, TrailingExtensionIsCutOnlyWhenItIsTheExtension) {
  // The cut needs a dot, the extension in either letter case, and something left in front. So
  // ".pdf", "pdf" and "xpdf" stay whole, and "a.b.pdf" loses only its last part.
  struct Case {
    const char* name;
    const char* ext;
    const char* shown;
  } cases[] = {
      {"report.PDF", "pdf", "report"}, {".pdf", "pdf", ".pdf"},     {"notes.txt", "pdf", "notes.txt"},
      {"合同.pdf", "pdf", "合同"},       {"a.b.pdf", "pdf", "a.b"},    {"pdf", "pdf", "pdf"},
      {"xpdf", "pdf", "xpdf"},          {"名字", "", "名字"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.name, c.ext), c.shown) << c.name;
}

TEST(SmartPaging, OnlyWholeNumbersWithinSixtyFourBitsCount) {
  // How the number is written matters: 1.0 and 1e3 are whole but still refused. Negative values
  // pass through unchanged, and INT64_MAX is the largest accepted.
  struct Case {
    const char* args;
    std::optional<int64_t> value;
  } cases[] = {
      {R"({"offset":5})", 5},          {R"({"offset":-1})", -1},    {R"({"offset":2.5})", std::nullopt},
      {R"({"offset":1e3})", std::nullopt}, {R"({"offset":"5"})", std::nullopt}, {R"({"offset":1.0})", std::nullopt},
      {R"({"offset":18446744073709551615})", std::nullopt}, {R"({})", std::nullopt},
      {R"({"offset":9223372036854775807})", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(paging_arg(J(c.args), "offset"), c.value) << c.args;
}

}  // namespace
}  // namespace qv
