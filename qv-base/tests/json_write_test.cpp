/*
 * Checks the exact text the JSON writers produce, so a change in escaping, number form or key
 * order fails a comparison. Three tests pass a Json value to json_write; the last builds text
 * directly through JsonText. Objects come out sorted by key from the first and in call order from
 * the second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qv-base/json.h"

namespace qv {
namespace {

TEST(JsonWrite, StringEscapes) {
  // The control-character case passes its length, because a string built from the bare literal
  // would end at the leading zero byte.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},              // DEL is not a control character here
      {"中文 é", "\"中文 é\""},            // non-ASCII as it stands
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // line separator unescaped
  };
  for (const auto& c : cases) EXPECT_EQ(json_write(Json(c.in)), c.out) << c.out;
}

TEST(JsonWrite, NumberForms) {
  // Integers print without a fraction and whole doubles keep one, so 0 and 0.0 stay apart. 1e15
  // and 0.00001 are still plain digits, while 1e16 and 0.000001 take an exponent. JSON has no form
  // for NaN or infinity, hence null.
  struct Case {
    Json v;
    const char* out;
  } cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(uint32_t{4294967295u}), "4294967295"},
      {Json(1.0), "1.0"},
      {Json(-2.0), "-2.0"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(0.1f), "0.10000000149011612"},
      {Json(1.5e300), "1.5e300"},
      {Json(1e16), "1e16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(123456.789), "123456.789"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(1.25e-7), "1.25e-7"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_write(c.v), c.out);
}

TEST(JsonWrite, ObjectsKeepByteOrderAndAreCompact) {
  Json o = Json::object();
  o.set("reason", "x");
  o.set("path", "/a");
  // Z is byte 0x5A and sorts ahead of a, 0x61, although this member is set third.
  o.set("Zeta", 1);
  o.set("\xc3\xa9", true);  // bytes 0xC3 0xA9 sort after every ASCII key
  Json list = Json::array();
  list.push(Json());
  list.push(Json::object());
  o.set("a", list);
  o.set("path", "/b");  // a second set replaces the member in place
  EXPECT_EQ(json_write(o), "{\"Zeta\":1,\"a\":[null,{}],\"path\":\"/b\",\"reason\":\"x\",\"\xc3\xa9\":true}");
}

TEST(JsonWrite, OrderedTextKeepsDeclaredOrder) {
  // raw inserts its text unquoted, so nested holds an object and not a string.
  JsonText t;
  t.begin_object()
      .field("z", 1)
      .field("a", "x\ny")
      .key("list")
      .begin_array()
      .value(true)
      .begin_object()
      .end_object()
      .null()
      .end_array()
      .key("nested")
      .raw("{\"k\":2}")
      .field("f", 0.5)
      .end_object();
  EXPECT_EQ(t.str(), "{\"z\":1,\"a\":\"x\\ny\",\"list\":[true,{},null],\"nested\":{\"k\":2},\"f\":0.5}");
}

}  // namespace
}  // namespace qv
