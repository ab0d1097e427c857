/*
 * Pins the JSON reader's exact messages, places and accepted forms. Text goes through
 * json_parse_node into a node tree, then through the record's read_json overload into read_record,
 * which fills the members bound by field. Sample covers required, optional and defaulted fields,
 * and Strict covers refusal of unknown keys. Values that are already Json take the same typed path
 * without places, and the whole-text readers are checked directly. Messages are compared in full,
 * so a change of wording or column fails here.
 */
#include <gtest/gtest.h>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {
namespace {

// A small record for exercising the record reader the way stored settings use it.
struct Sample {
  uint32_t count = 0;
  std::string name;
  // The std::optional type selects the field overload that sets FieldPresence::Optional, so the
  // binding below names no presence.
  std::optional<bool> flag;
  // Starts as true, unlike a plain bool's false, so a test can tell that an absent field keeps
  // this initial value.
  bool extra = true;
};

// The templates in json_read.h find this overload by argument-dependent lookup, so it must stay in
// the same namespace as Sample.
std::optional<JsonError> read_json(const JsonNode& n, Sample& s) {
  // The order of this list is the order of the array form: count, name, flag, extra. Moving a
  // field changes what a stored array means. The bindings hold references into s and are used only
  // during this call.
  return read_record(n, RecordShape{"Sample"},
                     {field("count", s.count), field("name", s.name), field("flag", s.flag),
                      field("extra", s.extra, FieldPresence::Defaulted)});
}

struct Strict {
  // 16 bits wide, so 65535 is the largest port that reads.
  uint16_t port = 0;
};

// The second member of RecordShape is deny_unknown; Sample leaves it false.
std::optional<JsonError> read_json(const JsonNode& n, Strict& s) {
  return read_record(n, RecordShape{"Strict", true}, {field("port", s.port)});
}

// A text that reads without error gives "ok", so a wrongly accepted case fails its comparison
// instead of calling error() on a result that holds a value.
std::string text_error(std::string_view text) {
  auto r = read_json_text<Sample>(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonRead, MessagesAndPlacesFromText) {
  // The whole text is parsed before any typed read, so "01" reports a bad number, not a wrong
  // type. Scalars are placed at their last byte: in {"count":-1} the value fills columns 10 and
  // 11, giving 11. A container of the wrong type is placed one byte before its opening bracket, so
  // {"count":[1]} gives 9. A duplicate is placed at the second key's closing quote. An exponent
  // makes a number floating point even when it is whole, as 5e2 shows, and -0 is floating point
  // too.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {"{\"count\":1}", "missing field `name` at line 1 column 11"},
      {"{\"count\":1,\"name\":\"n\"} x", "trailing characters at line 1 column 24"},
      {"{\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"{\"count\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"{\"count\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {"{\"count\":5e2}", "invalid type: floating point `500.0`, expected u32 at line 1 column 12"},
      {"{\"count\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
      {"{\"count\":\"3\"}", "invalid type: string \"3\", expected u32 at line 1 column 12"},
      {"{\"count\":null}", "invalid type: null, expected u32 at line 1 column 13"},
      {"{\"count\":[1]}", "invalid type: sequence, expected u32 at line 1 column 9"},
      {"{\"count\":{}}", "invalid type: map, expected u32 at line 1 column 9"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"count\":1,\"count\":2}", "duplicate field `count` at line 1 column 18"},
      {"{\n  \"count\": x\n}", "expected value at line 2 column 12"},
      {"[1]", "invalid length 1, expected struct Sample with 4 elements at line 1 column 3"},
      {"[1,\"n\",true,false,9]", "trailing characters at line 1 column 19"},
      {"[1,\"n\",true,false,]", "trailing comma at line 1 column 19"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST(JsonRead, RecordFormsAndDefaults) {
  // Members come in another order than declared, and the unknown one holds nested containers that
  // must be skipped whole.
  auto obj = read_json_text<Sample>("{\"unknown\":{\"deep\":[1,2]},\"name\":\"n\",\"count\":7}");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->count, 7u);
  EXPECT_EQ(obj->name, "n");
  EXPECT_FALSE(obj->flag.has_value());
  EXPECT_TRUE(obj->extra);

  // The array form takes values by position; a trailing defaulted field may be left off,
  // an optional one may not.
  auto arr = read_json_text<Sample>("[3,\"x\",null]");
  // The three values fill count, name and flag; only extra is left to its default. The null is
  // needed to hold flag's position.
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->count, 3u);
  EXPECT_FALSE(arr->flag.has_value());
  // Two values stop short of flag, and the place is the closing bracket at column 7.
  EXPECT_EQ(text_error("[3,\"x\"]"), "invalid length 2, expected struct Sample with 4 elements at line 1 column 7");
}

TEST(JsonRead, MessagesFromValuesCarryNoPlace) {
  // The five-element array gets a length message here, while the same excess in a text is reported
  // as trailing characters.
  struct Case {
    Json value;
    std::string message;
  } cases[] = {
      {Json::object({{"count", Json()}, {"name", "n"}}), "invalid type: null, expected u32"},
      {Json::object({{"name", "n"}}), "missing field `count`"},
      {Json(7), "invalid type: integer `7`, expected struct Sample"},
      {Json(JsonArray{Json(1), Json("n"), Json(true), Json(false), Json(2)}),
       "invalid length 5, expected fewer elements in array"},
      // Members are visited in key order: "count" is reported before "name".
      {Json::object({{"name", 1}, {"count", "x"}}), "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    // Nodes built from a value keep start.line at 0, so has_pos() is false and no place is
    // appended.
    auto r = read_json_value<Sample>(c.value);
    // Ends the test on an unexpected success, since error() may only be called when r holds an
    // error.
    ASSERT_FALSE(r) << json_write(c.value);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonRead, UnknownFieldsRefusedWhenTheRecordSaysSo) {
  auto r = read_json_text<Strict>("{\"port\":1,\"host\":\"h\"}");
  ASSERT_FALSE(r);
  // Column 16 is the closing quote of "host", so the key is refused by name, whatever its value.
  EXPECT_EQ(r.error().message, "unknown field `host`, expected `port` at line 1 column 16");
  auto big = read_json_text<Strict>("{\"port\":65536}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "invalid value: integer `65536`, expected u16 at line 1 column 13");
}

TEST(JsonRead, RecursionLimit) {
  // Builds balanced brackets: depth 2 gives [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_value_from_str(nested(127)));
  auto r = json_value_from_str(nested(128));
  ASSERT_FALSE(r);
  // The 128th opening bracket sits at column 128, so reading stops there, before any closing
  // bracket.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, WholeTextReaders) {
  EXPECT_EQ(bool_from_json(" \n true \r\n").value(), true);
  EXPECT_EQ(bool_from_json("true x").error().message, "trailing characters at line 1 column 6");
  EXPECT_EQ(bool_from_json("1").error().message, "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // The largest uint32_t; the next line goes one past it.
  EXPECT_EQ(u32_from_json("4294967295").value(), 4294967295u);
  EXPECT_EQ(u32_from_json("4294967296").error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(u32_from_json("5e2").error().message,
            "invalid type: floating point `500.0`, expected u32 at line 1 column 3");
}

// The integers are the limits of 64 bits, 2^64 - 1 and -2^63, which a double could not carry
// exactly or tell from their neighbours. The escaped pair d83d de00 joins into the single code
// point U+1F600, and the writer gives it back as plain UTF-8, while the newline stays escaped.
TEST(JsonRead, ValuesRoundTripThroughTheWriter) {
  std::string text =
      "{\"a\":[1,-2,3.5,true,false,null,\"\\u00e9\\ud83d\\ude00\\n\"],\"b\":{\"c\":18446744073709551615,"
      "\"d\":-9223372036854775808,\"e\":1e300}}";
  auto v = json_value_from_str(text);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(json_write(*v),
            "{\"a\":[1,-2,3.5,true,false,null,\"é😀\\n\"],\"b\":{\"c\":18446744073709551615,"
            "\"d\":-9223372036854775808,\"e\":1e300}}");
  // The written text differs from the first in its escapes, so the values are compared, not the
  // texts.
  auto again = json_value_from_str(json_write(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  // Integers beyond 64 bits read as floats.
  EXPECT_EQ(json_write(json_value_from_str("18446744073709551616").value()), "1.8446744073709552e19");
}

}  // namespace
}  // namespace qv
