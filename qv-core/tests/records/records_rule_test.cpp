/*
 * Pins how smart rules are written and read. There are two ways in: from stored text, where errors
 * carry a line and column, and from an already parsed value, where they do not. Every field of a
 * rule has a default, so both an empty object and an empty array give a default rule. The same
 * mistake may be worded differently on the two ways, which is why each has its own table of
 * failures.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-core/records/smart_rules.h"

namespace qv {
namespace {

// Unwrapped without a check, so rows must be valid JSON even where the rule in them is not.
Json parse(const char* text) { return json_value_from_str(text).value(); }

TEST(SmartRules, StoredTextAndRoundTrip) {
  // syn is the one flag that starts as true. An absent time is written as null, not left out, and
  // keys keep their declared order.
  EXPECT_EQ(rule_to_json(Rule{}),
            R"j({"words":[],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":null})j");
  Rule preset;
  // Once a time is present all four of its members are written, even the zeros this kind leaves
  // unset.
  preset.time = TimeRule{"added_days", 7, 0, 0};
  EXPECT_EQ(rule_to_json(preset),
            R"j({"words":[],"onlyName":false,"syn":true,"exclude":[],"exts":[],"sources":[],"time":{"kind":"added_days","days":7,"from":0,"to":0}})j");

  // days is at the top of u32, and from and to are at both ends of i64, values that would not all
  // survive a trip through a double.
  const std::string full =
      R"j({"words":["发票","a\"b"],"onlyName":true,"syn":false,"exclude":["草稿"],"exts":["pdf","docx"],"sources":["s1"],"time":{"kind":"range","days":4294967295,"from":-9223372036854775808,"to":9223372036854775807}})j";
  auto read = rule_from_json(full);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->words[1], "a\"b");
  EXPECT_EQ(read->time->from, INT64_MIN);
  EXPECT_EQ(rule_to_json(*read), full);
  EXPECT_EQ(rule_from_json(rule_to_json(preset)).value(), preset);
}

TEST(SmartRules, ValueReading) {
  Rule no_syn;
  no_syn.syn = false;
  Rule name_only;
  name_only.only_name = true;
  Rule one_word;
  one_word.words = {"w"};
  one_word.only_name = true;
  // An empty time object is a time with default members, which differs from null, which means no
  // time at all.
  Rule empty_time;
  empty_time.time = TimeRule{};
  Rule range;
  // from is above to, and the reader takes the pair as it stands.
  range.time = TimeRule{"range", 0, 5, -1};
  struct Good {
    const char* value;
    Rule expect;
  } good[] = {
      {"{}", Rule{}},
      {"[]", Rule{}},
      {R"j({"syn":false})j", no_syn},
      {R"j({"onlyName":true,"color":"red"})j", name_only},
      {R"j([["w"],true])j", one_word},
      {R"j({"time":null})j", Rule{}},
      {R"j({"time":{}})j", empty_time},
      {R"j({"time":["range",0,5,-1]})j", range},
  };
  // An array may stop early: [["w"],true] sets the words and only_name, and the other five fields
  // keep their defaults.
  for (const auto& g : good) {
    auto r = rule_from_json_value(parse(g.value));
    ASSERT_TRUE(r) << g.value << ": " << r.error().message;
    EXPECT_EQ(*r, g.expect) << g.value;
  }

  // null is accepted for time but not for syn. 9223372036854775808 is one past the top of i64, and
  // the string "3" is not turned into a number. Arrays may be short but not long: a time has four
  // members and a rule seven, so five and eight are refused.
  struct Bad {
    const char* value;
    const char* message;
  } bad[] = {
      {R"j({"words":"x"})j", "invalid type: string \"x\", expected a sequence"},
      {R"j({"words":[1]})j", "invalid type: integer `1`, expected a string"},
      {R"j({"exclude":[null]})j", "invalid type: null, expected a string"},
      // Members are visited in byte order: exts before words.
      {R"j({"words":5,"exts":"pdf"})j", "invalid type: string \"pdf\", expected a sequence"},
      {R"j({"syn":null})j", "invalid type: null, expected a boolean"},
      {R"j({"time":{"days":-1}})j", "invalid value: integer `-1`, expected u32"},
      {R"j({"time":{"days":"3"}})j", "invalid type: string \"3\", expected u32"},
      {R"j({"time":{"from":1.5}})j", "invalid type: floating point `1.5`, expected i64"},
      {R"j({"time":{"to":9223372036854775808}})j", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"j({"time":{"kind":1}})j", "invalid type: integer `1`, expected a string"},
      {R"j({"time":5})j", "invalid type: integer `5`, expected struct TimeRule"},
      {R"j({"time":["range",0,0,0,0]})j", "invalid length 5, expected fewer elements in array"},
      {R"j([[],false,true,[],[],[],null,1])j", "invalid length 8, expected fewer elements in array"},
      {R"j("x")j", "invalid type: string \"x\", expected struct Rule"},
  };
  for (const auto& b : bad) {
    auto r = rule_from_json_value(parse(b.value));
    ASSERT_FALSE(r) << b.value;
    EXPECT_EQ(r.error().message, b.message) << b.value;
  }
}

// The eight-element array that a value reader calls "invalid length 8" is here "trailing
// characters" at column 30, where the surplus element starts. With nothing after the last comma
// the complaint is about the comma, though the column is that of the bracket.
TEST(SmartRules, StoredTextReadingFailures) {
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"j({"words":[],"words":[]})j", "duplicate field `words` at line 1 column 19"},
      {R"j({"time":{"kind":"a","kind":"b"}})j", "duplicate field `kind` at line 1 column 26"},
      {R"j([[],false,true,[],[],[],null,1])j", "trailing characters at line 1 column 30"},
      {R"j([[],false,true,[],[],[],null,])j", "trailing comma at line 1 column 30"},
      {R"j({"words":["a"]} x)j", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& b : bad) {
    auto r = rule_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

TEST(SmartRules, StringLists) {
  EXPECT_EQ(strings_from_json_value(parse(R"j(["a","发票"])j")).value(), (std::vector<std::string>{"a", "发票"}));
  // A single string is not taken as a list of one.
  EXPECT_EQ(strings_from_json_value(parse(R"j("a")j")).error().message,
            "invalid type: string \"a\", expected a sequence");
  // One bad element refuses the whole list; the good "a" before it is not returned.
  EXPECT_EQ(strings_from_json_value(parse(R"j(["a",null])j")).error().message,
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace qv
