/*
 * Pins how the arguments of commands, once parsed into a Json value, become records, and the exact
 * message each refusal carries. Each table row's text goes through parse and then a reader, whose
 * result holds either the record or an error; good rows are compared field by field through the
 * record's equality, bad rows by their whole message. A record may come as an object or as an
 * array in field order, and the two forms follow different rules on missing and surplus members.
 * The messages hold no line or column, since the readers see a value and not its text.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-core/records/command_records.h"

namespace qv {
namespace {

// The result is unwrapped without a check, so even a row meant to be refused must be well-formed
// JSON; only then does the reader under test get to see it.
Json parse(const char* text) { return json_value_from_str(text).value(); }

TEST(CommandRecords, NewAccountReading) {
  // host and port may be null or left out of an object, and both give nullopt; unknown keys such
  // as "extra" are skipped. 65535 is the largest port a u16 holds. The array form goes by
  // position: kind, address, password, host, port.
  struct Good {
    const char* args;
    NewAccount expect;
  } good[] = {
      {R"j({"kind":"qq","address":"a@qq.com","password":"p"})j", {"qq", "a@qq.com", "p", std::nullopt, std::nullopt}},
      {R"j({"kind":"imap","address":"a","password":"p","host":"h","port":null,"extra":[1,{}]})j",
       {"imap", "a", "p", "h", std::nullopt}},
      {R"j({"kind":"imap","address":"a","password":"p","host":null,"port":65535})j",
       {"imap", "a", "p", std::nullopt, 65535}},
      {R"j(["imap","a","p","h",143])j", {"imap", "a", "p", "h", 143}},
      {R"j(["gmail","a","p",null,null])j", {"gmail", "a", "p", std::nullopt, std::nullopt}},
  };
  // The ASSERT comes before the dereference because a refused row holds no record; it also ends
  // the whole test at the first such row.
  for (const auto& g : good) {
    auto r = new_account_from_json_value(parse(g.args));
    ASSERT_TRUE(r) << g.args << ": " << r.error().message;
    EXPECT_EQ(*r, g.expect) << g.args;
  }
  // The two entry points the handler picks between by the kind of its args.
  EXPECT_EQ(new_account_from_object(*parse(good[0].args).as_object()).value(), good[0].expect);
  // Rows 0 and 3 are picked by index as an object and an array, so a reordered table must change
  // these indexes too. The parsed temporary lives until the end of the full expression, long
  // enough for the reader's call.
  EXPECT_EQ(new_account_from_array(*parse(good[3].args).as_array()).value(), good[3].expect);

  // 65536 is one past the u16 range and -1 below it, both an "invalid value", while 993.0 is a
  // wrong type although it is whole. With kind and address both missing, kind is the one named. An
  // array needs all five elements, so four are refused even though the last two may be null.
  struct Bad {
    const char* args;
    const char* message;
  } bad[] = {
      {R"j({"kind":"imap","address":"a","password":"p","port":65536})j",
       "invalid value: integer `65536`, expected u16"},
      {R"j({"kind":"imap","address":"a","password":"p","port":-1})j", "invalid value: integer `-1`, expected u16"},
      {R"j({"kind":"imap","address":"a","password":"p","port":993.0})j",
       "invalid type: floating point `993.0`, expected u16"},
      {R"j({"kind":"qq","address":"a"})j", "missing field `password`"},
      {R"j({"password":"p"})j", "missing field `kind`"},
      // Members are visited in byte order of their keys: address before kind.
      {R"j({"kind":5,"address":1,"password":"p"})j", "invalid type: integer `1`, expected a string"},
      {R"j(["qq","a","p",null])j", "invalid length 4, expected struct NewAccount with 5 elements"},
      {R"j(["qq","a","p",null,null,1])j", "invalid length 6, expected fewer elements in array"},
      {R"j("qq")j", "invalid type: string \"qq\", expected struct NewAccount"},
      {"null", "invalid type: null, expected struct NewAccount"},
  };
  for (const auto& b : bad) {
    auto r = new_account_from_json_value(parse(b.args));
    ASSERT_FALSE(r) << b.args;
    EXPECT_EQ(r.error().message, b.message) << b.args;
  }
}

// Here an unknown key is an error, where NewAccount skips it. In the second bad row "address" is
// refused although a good "kind" follows, and the array form takes exactly one element.
TEST(CommandRecords, AuthorizationHelpArgsRefusesOtherKeys) {
  EXPECT_EQ(authorization_help_args_from_json_value(parse(R"j({"kind":"gmail"})j")).value().kind, "gmail");
  EXPECT_EQ(authorization_help_args_from_array(*parse(R"j(["gmail"])j").as_array()).value().kind, "gmail");
  EXPECT_EQ(authorization_help_args_from_object(*parse(R"j({"kind":"qq"})j").as_object()).value().kind, "qq");

  struct Bad {
    const char* args;
    const char* message;
  } bad[] = {
      {R"j({"kind":"gmail","x":1})j", "unknown field `x`, expected `kind`"},
      {R"j({"address":"a","kind":"gmail"})j", "unknown field `address`, expected `kind`"},
      {R"j({})j", "missing field `kind`"},
      {R"j({"kind":null})j", "invalid type: null, expected a string"},
      {R"j([])j", "invalid length 0, expected struct AuthorizationHelpArgs with 1 element"},
      {R"j(["gmail","qq"])j", "invalid length 2, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct AuthorizationHelpArgs"},
  };
  for (const auto& b : bad) {
    auto r = authorization_help_args_from_json_value(parse(b.args));
    ASSERT_FALSE(r) << b.args;
    EXPECT_EQ(r.error().message, b.message) << b.args;
  }
}

TEST(CommandRecords, CandidateReading) {
  // Only the first four fields are required. This is what a reader must fill in for the rest:
  // estimate 0, a false flag, no label key and an empty object of label arguments.
  const Candidate minimal{"d", "桌面", "C:/d", true, 0, false, std::nullopt, Json::object()};
  struct Good {
    const char* value;
    Candidate expect;
  } good[] = {
      {R"j({"id":"d","label":"桌面","path":"C:/d","removable":true})j", minimal},
      {R"j({"id":"d","label":"桌面","path":"C:/d","removable":true,"labelKey":null,"color":"red"})j", minimal},
      {R"j(["d","桌面","C:/d",true])j", minimal},
      {R"j(["d","桌面","C:/d",true,4294967295,true,"msg.k",{"n":[1]}])j",
       {"d", "桌面", "C:/d", true, 4294967295u, true, "msg.k", Json::object({{"n", Json(JsonArray{Json(1)})}})}},
  };
  // The array form may stop after the four required elements, as row 2 does, and the rest take
  // their defaults. The last row sets all eight, with the estimate at 4294967295, the top of u32.
  for (const auto& g : good) {
    auto r = candidate_from_json_value(parse(g.value));
    ASSERT_TRUE(r) << g.value << ": " << r.error().message;
    EXPECT_EQ(*r, g.expect) << g.value;
  }

  // What fs.candidates writes reads back unchanged.
  for (const Candidate& c : {minimal, good[3].expect}) {
    // The pair covers both ends: one record with the optional fields at their defaults and one
    // with them all set.
    auto back = candidate_from_json_value(serialize_candidate(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
  }

  // labelArgs may be left out but not null, unlike labelKey, which takes null as absent.
  // 4294967296 is one past u32, and 1 does not stand for true. Three array elements are too few,
  // yet the message names the full count of 8, not the four that would do.
  struct Bad {
    const char* value;
    const char* message;
  } bad[] = {
      {R"j({"id":"d","label":"l","path":"p","removable":true,"labelArgs":null})j",
       "invalid type: null, expected a map"},
      {R"j({"id":"d","label":"l","path":"p","removable":true,"labelArgs":[]})j",
       "invalid type: sequence, expected a map"},
      {R"j({"id":"d","label":"l","path":"p","removable":true,"estimate":4294967296})j",
       "invalid value: integer `4294967296`, expected u32"},
      {R"j({"id":"d","label":"l","path":"p","removable":1})j", "invalid type: integer `1`, expected a boolean"},
      {R"j({"id":"d","label":"l","removable":true})j", "missing field `path`"},
      {R"j(["d","l","p"])j", "invalid length 3, expected struct Candidate with 8 elements"},
      {R"j(["d","l","p",true,0,false,null,{},1])j", "invalid length 9, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Candidate"},
  };
  for (const auto& b : bad) {
    auto r = candidate_from_json_value(parse(b.value));
    ASSERT_FALSE(r) << b.value;
    EXPECT_EQ(r.error().message, b.message) << b.value;
  }
}

TEST(CommandRecords, CandidateLists) {
  EXPECT_TRUE(candidates_from_json_value(parse("[]")).value().empty());
  // Elements of one list may mix the two forms: the first is an array of four, the second an
  // object.
  auto two = candidates_from_json_value(parse(R"j([["a","A","/a",false],{"id":"b","label":"B","path":"/b","removable":true}])j"));
  ASSERT_TRUE(two) << two.error().message;
  // Asserted, not expected: the two lines below index the list and need both elements to be there.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, "a");
  EXPECT_EQ((*two)[1].path, "/b");

  // A lone record is not taken as a list of one; the outer value must be an array.
  EXPECT_EQ(candidates_from_json_value(parse(R"j({"id":"a"})j")).error().message,
            "invalid type: map, expected a sequence");
  // The first bad element ends the reading with its own message.
  EXPECT_EQ(candidates_from_json_value(
                parse(R"j([["a","A","/a",false],{"id":"b","label":"B","removable":true},{"id":5}])j"))
                .error()
                .message,
            "missing field `path`");
}

}  // namespace
}  // namespace qv
