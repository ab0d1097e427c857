/*
 * Pins down how IndexParams and Rules are written to JSON and read back. Each has two forms: a
 * text written directly with its fields in a fixed order, and a Json value whose keys come out
 * sorted when it is written. The reading cases go through the text readers, which add a line and
 * column to an error, and the value readers, which have no text to point into. A record that does
 * not read gives an error, not defaults; the one field that may be absent is skipSystem.
 */
#include <gtest/gtest.h>

#include "qv-core/core/index_params.h"

namespace qv {
namespace {

TEST(IndexParams, TextAndValueForms) {
  EXPECT_EQ(index_params_to_json(default_index_params()),
            "{\"chunkChars\":500,\"ocrLang\":\"zh_en\",\"workers\":2,\"embedModel\":\"BGE-M3\"}");
  // The value form writes its keys in sorted order, so embedModel comes before ocrLang here, while
  // the text form above keeps ocrLang second. The two strings differ for the same record, so
  // neither can stand in for the other in a comparison.
  EXPECT_EQ(json_write(index_params_to_json_value(default_index_params())),
            "{\"chunkChars\":500,\"embedModel\":\"BGE-M3\",\"ocrLang\":\"zh_en\",\"workers\":2}");
  // Edge values for each field: zero, an empty string, the largest 32-bit unsigned number
  // (4294967295) and a quote that has to be escaped inside the JSON string.
  IndexParams odd{0, "", 4294967295u, "m\"x"};
  auto back = index_params_from_json(index_params_to_json(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
  EXPECT_EQ(index_params_to_json(*back), index_params_to_json(odd));
}

TEST(IndexParams, StoredTextReading) {
  struct Case {
    const char* text;
    std::optional<IndexParams> expect;  // nothing: the text does not read
  } cases[] = {
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":3,\"embedModel\":\"m\"}", IndexParams{1, "x", 3, "m"}},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":3,\"embedModel\":\"m\",\"fifth\":[1]}", IndexParams{1, "x", 3, "m"}},
      {"[1,\"x\",3,\"m\"]", IndexParams{1, "x", 3, "m"}},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":3}", std::nullopt},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":-1,\"embedModel\":\"m\"}", std::nullopt},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":1.5,\"embedModel\":\"m\"}", std::nullopt},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":\"3\",\"embedModel\":\"m\"}", std::nullopt},
      {"{\"chunkChars\":1,\"ocrLang\":\"x\",\"workers\":null,\"embedModel\":\"m\"}", std::nullopt},
  };
  // An unknown fifth field is skipped, and a plain array is read by position in field order. All
  // four fields are required, and workers has to be a non-negative whole number: -1, 1.5, the
  // string "3" and null are each refused.
  for (const auto& c : cases) {
    auto r = index_params_from_json(c.text);
    EXPECT_EQ(r.has_value(), c.expect.has_value()) << c.text;
    // Both sides are checked before either is dereferenced, so a mismatch reported above does not
    // go on to read an empty result.
    if (r && c.expect) {
      EXPECT_EQ(*r, *c.expect) << c.text;
    }
  }
  // The text is nine characters long, so column 9 is the closing bracket: the missing element is
  // noticed only when the array ends.
  EXPECT_EQ(index_params_from_json("[1,\"x\",3]").error().message,
            "invalid length 3, expected struct IndexParams with 4 elements at line 1 column 9");
}

// The command lays its arguments over the stored record's value form and reads the result.
TEST(IndexParams, CommandValueMessages) {
  struct Case {
    Json workers;
    const char* message;
  } cases[] = {
      {Json(), "invalid type: null, expected u32"},
      {Json(-1), "invalid value: integer `-1`, expected u32"},
      {Json("3"), "invalid type: string \"3\", expected u32"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh default record, so workers is the only field that can cause
    // the error.
    Json v = index_params_to_json_value(default_index_params());
    v.set("workers", c.workers);
    auto r = index_params_from_json_value(v);
    ASSERT_FALSE(r);
    // The whole message is compared, which also shows that the value reader adds no "at line ...
    // column ..." ending.
    EXPECT_EQ(r.error().message, c.message);
  }
  Json v = index_params_to_json_value(default_index_params());
  v.set("ocrLang", 5);
  EXPECT_EQ(index_params_from_json_value(v).error().message, "invalid type: integer `5`, expected a string");
}

TEST(Rules, ReadingWithOptionalSkipSystem) {
  // A default Rules has every switch on, so the object written below holds seven times true.
  Rules all;
  EXPECT_EQ(rules_to_json(all),
            "{\"docs\":true,\"office\":true,\"images\":true,\"skipHidden\":true,\"skipDev\":true,"
            "\"skipLarge\":true,\"skipSystem\":true}");
  auto six = rules_from_json(
      "{\"docs\":false,\"office\":true,\"images\":false,\"skipHidden\":true,\"skipDev\":false,\"skipLarge\":true}");
  ASSERT_TRUE(six);
  // The text gives six fields. The seventh, skip_system, falls back to its default of true.
  EXPECT_EQ(*six, (Rules{false, true, false, true, false, true, true}));
  // An array of six is accepted too. The last position is the optional one, so leaving it out does
  // not shift the others.
  auto arr6 = rules_from_json("[true,false,true,false,true,false]");
  ASSERT_TRUE(arr6);
  EXPECT_TRUE(arr6->skip_system);
  EXPECT_FALSE(arr6->office);
  // With five elements a required field is missing as well. The message still names the full count
  // of 7, although 6 would have been enough.
  EXPECT_EQ(rules_from_json("[true,false,true,false,true]").error().message,
            "invalid length 5, expected struct Rules with 7 elements at line 1 column 28");
  // The number 1 is not taken as true; a rule has to be a JSON boolean.
  EXPECT_FALSE(rules_from_json("{\"docs\":1,\"office\":true,\"images\":true,\"skipHidden\":true,\"skipDev\":true,"
                               "\"skipLarge\":true}"));
  // Only skipSystem may be left out, so a missing images fails. Column 77 is the closing brace,
  // where the reader first knows that the field did not come.
  EXPECT_EQ(rules_from_json("{\"docs\":true,\"office\":true,\"skipHidden\":true,\"skipDev\":true,\"skipLarge\":true}")
                .error()
                .message,
            "missing field `images` at line 1 column 77");
  // Sorting moves office behind images and skipDev ahead of skipHidden. The two false values sit
  // on office and skipSystem, so a mix-up with a neighbour would show.
  Json value = rules_to_json_value(Rules{true, false, true, true, true, true, false});
  EXPECT_EQ(json_write(value),
            "{\"docs\":true,\"images\":true,\"office\":false,\"skipDev\":true,\"skipHidden\":true,\"skipLarge\":true,"
            "\"skipSystem\":false}");
  EXPECT_EQ(rules_from_json_value(value).value(), (Rules{true, false, true, true, true, true, false}));
  EXPECT_EQ(rules_from_json_value(Json("x")).error().message, "invalid type: string \"x\", expected struct Rules");
}

}  // namespace
}  // namespace qv
