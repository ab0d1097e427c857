// Bilingual texts, the embedded English catalogue and stored messages.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "qv-base/hash.h"
#include "qv-base/json_read.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"

namespace qv {
namespace {

// Reads the bytes unchanged, so the result can be compared with embedded data. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one of the page's dictionaries from the source tree. If it does not parse, the test is
// marked failed and a null value is returned, which flatten turns into no entries.
Json read_dictionary(const char* name) {
  std::string text = read_file(std::string(QV_SOURCE_DIR) + "/ui/src/i18n/" + name);
  auto v = json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << name;
  return v ? *v : Json();
}

// Walks nested objects and joins their names with dots: {"err":{"core":{"x":"t"}}} becomes
// "err.core.x" with the text "t". Values that are neither objects nor strings are left out.
void flatten(const Json& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  if (const JsonObject* o = node.as_object()) {
    for (const auto& [k, v] : *o) flatten(v, prefix.empty() ? k : prefix + "." + k, out);
  } else if (const std::string* s = node.as_string()) {
    out[prefix] = *s;
  }
}

// Collects the names found between double braces. As a set it ignores order and repeats, so "{{a}}
// {{b}} {{a}}" and "{{b}} {{a}}" count as equal and a translation may reorder its sentence.
std::set<std::string> placeholders(const std::string& text) {
  // Built once and kept, as compiling a regex is slow and this function runs for hundreds of
  // texts.
  static const std::regex re(R"(\{\{(\w+)\}\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

TEST(Catalogue, EmbeddedDictionaryIsThePagesOwnFile) {
  // Compared whole but reported briefly: the dictionary is large.
  EXPECT_TRUE(embedded_ui_locale_en() == read_file(std::string(QV_SOURCE_DIR) + "/ui/src/i18n/en.json"))
      << "the embedded dictionary is not the page's en.json; rebuild";
  EXPECT_TRUE(embedded_brand_source() == read_file(std::string(QV_SOURCE_DIR) + "/ui/src/i18n/brand.ts"));
}

// Every back-end key the Chinese dictionary holds has English wording (bare or
// as the two plural forms) with the same placeholder names, so an English
// rendering never shows a raw {{name}} or falls back to Chinese.
TEST(Catalogue, EveryBackEndKeyHasEnglishWithTheSamePlaceholders) {
  std::map<std::string, std::string> zh, en;
  flatten(read_dictionary("zh-CN.json"), "", zh);
  flatten(read_dictionary("en.json"), "", en);
  size_t checked = 0;
  for (const auto& [key, zh_text] : zh) {
    // Only the err. and msg. keys are checked; other keys of the dictionary are passed over.
    if (!key.starts_with("err.") && !key.starts_with("msg.")) continue;
    ++checked;
    std::vector<std::string> forms;
    if (en.contains(key)) forms.push_back(key);
    // One plural form is enough to enter this branch, and then both are required, so a key with
    // only "_one" fails.
    if (en.contains(key + "_one") || en.contains(key + "_other")) {
      EXPECT_TRUE(en.contains(key + "_one") && en.contains(key + "_other")) << key;
      forms.push_back(key + "_one");
      forms.push_back(key + "_other");
      EXPECT_TRUE(placeholders(zh_text).contains("count")) << key << ": plural forms are chosen by count";
    }
    // An ASSERT, so the test stops at the first key without English; the other checks let the loop
    // go on and report each mismatch.
    ASSERT_FALSE(forms.empty()) << key << " has no English text";
    for (const auto& f : forms) {
      // A missing plural form has been reported already. Without this check en[f] would insert an
      // empty text for it and cause a second, misleading failure.
      if (!en.contains(f)) continue;
      EXPECT_EQ(placeholders(en[f]), placeholders(zh_text)) << f;
    }
  }
  // Guards against an empty pass: if the Chinese dictionary did not load or its prefixes changed,
  // the loop would check nothing and still succeed.
  EXPECT_GE(checked, 400u);
}

TEST(Texts, BrandNameComesFromTheBrandModule) {
  EXPECT_EQ(brand_name_en(), "Morvanta AI File Manager");
  EXPECT_EQ(app_display_name(), "览匣 / Morvanta AI File Manager");
}

TEST(Texts, TranslateMessage) {
  struct Case {
    const char* key;
    Json args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"err.core.unknownCommand", Json::object({{"other", "x.y"}}), "Unknown command: x.y"},
      // A group, an empty piece, a different letter case: not a text leaf.
      {"err.core", Json::object(), std::nullopt},
      {"err..core.unknownCommand", Json::object(), std::nullopt},
      {"err.core.UnknownCommand", Json::object(), std::nullopt},
      {"err.core.unknownCommand.more", Json::object(), std::nullopt},
      // Only plural forms exist: no plural is chosen here.
      {"msg.task.cancel", Json::object({{"count", 3}, {"kept", 1}}), std::nullopt},
      {"msg.task.cancel_other", Json::object({{"count", 3}, {"kept", 1}}),
       "Cancelled 3 pending items. Finished and kept: 1"},
      // A placeholder without argument stays; an argument without placeholder is ignored.
      {"err.core.unknownCommand", Json::object({{"x", 1}}), "Unknown command: {{other}}"},
      // Non-string values render as compact JSON.
      {"err.core.unknownCommand", Json::object({{"other", Json::object({{"a", JsonArray{1, true}}})}}),
       R"(Unknown command: {"a":[1,true]})"},
      {"err.core.unknownCommand", Json::object({{"other", nullptr}}), "Unknown command: null"},
      // A nested message reads in English too, or as its own text when its key has none.
      {"err.core.unknownCommand",
       Json::object({{"other", Json::object({{"key", "msg.parse.res.zipEntries"}, {"text", "ZIP 成员数"}})}}),
       "Unknown command: ZIP entries"},
      {"err.core.unknownCommand", Json::object({{"other", Json::object({{"key", "msg.no.such"}, {"text", "原文"}})}}),
       "Unknown command: 原文"},
      // Replacements run in name order on the text so far: "e" is filled
      // first, so a {{path}} it brings in is filled by "path".
      {"err.core.folderPathResolveFailed", Json::object({{"e", "at {{path}}"}, {"path", "/d"}}),
       "Could not resolve the folder /d: at /d"},
  };
  // An empty result means that the key names no text, and the caller has to fall back to something
  // else. A missing argument is no such failure: the text still comes back, with its placeholder
  // in it.
  for (const auto& c : cases) EXPECT_EQ(translate_message(c.key, c.args), c.want) << c.key;
}

TEST(Texts, BrandReferenceIsReplacedWithTheEnglishName) {
  auto text = translate_message("err.core.dbReadOnly", Json::object());
  ASSERT_TRUE(text);
  // The catalogue text refers to the brand by "$t(brand)", which is no {{name}} placeholder and is
  // filled even though no arguments are passed.
  EXPECT_EQ(text->find("$t(brand)"), std::string::npos);
  EXPECT_TRUE(text->starts_with("Morvanta AI File Manager does not have permission")) << *text;
}

TEST(Texts, LocalizedTextPicksThePluralFormByCount) {
  struct Case {
    Json count;
    bool singular;
  };
  // The singular needs the integer 1 or a string that is exactly "1" once trimmed. 1.0, "01" and
  // null take the plural, as do 0 and 2.
  const Case cases[] = {
      {Json(1), true},     {Json("1"), true},    {Json(" 1\t"), true}, {Json(1.0), false},
      {Json("01"), false}, {Json(0), false},     {Json(2), false},      {Json(nullptr), false},
  };
  for (const auto& c : cases) {
    LocalizedText m{"已取消", std::string("msg.task.cancel"), Json::object({{"count", c.count}, {"kept", 0}})};
    // The count is shown as given; only the choice of form trims it.
    std::string shown = c.count.as_string() ? *c.count.as_string() : json_write(c.count);
    // Built from the untrimmed count, so the case " 1\t" expects the singular form with the blank
    // and the tab still in the sentence.
    std::string want = "Cancelled " + shown + (c.singular ? " pending item." : " pending items.") +
                       " Finished and kept: 0";
    EXPECT_EQ(localized_text_en(m), want) << json_write(c.count);
  }
  // Without count a plural-only key falls back to the text; without key too.
  EXPECT_EQ(localized_text_en(LocalizedText{"原文", std::string("msg.task.cancel"), Json::object()}), "原文");
  // Without a key there is nothing to look up, so the original text is returned and the count is
  // ignored.
  EXPECT_EQ(localized_text_en(LocalizedText{"原文", std::nullopt, Json::object({{"count", 1}})}), "原文");
  EXPECT_EQ(localized_text_en(LocalizedText{"原文", std::string("err.no.suchKey"), Json::object()}), "原文");
  // A bare key with count still renders.
  EXPECT_EQ(localized_text_en(LocalizedText{"x", std::string("msg.storage.labelUsb"),
                                            Json::object({{"count", 2}, {"path", "E:"}})}),
            "USB drive E:");
}

TEST(Texts, ApiErrorTextEn) {
  EXPECT_EQ(api_error_text_en(api_error("E_BAD_REQUEST", "err.core.unknownCommand", "未知命令：a",
                                        Json::object({{"other", "a"}}))),
            "Unknown command: a");
  // Plural-only keys render as the msg: no plural suffix is tried.
  EXPECT_EQ(api_error_text_en(api_error("E_X", "msg.task.cancel", "中文", Json::object({{"count", 1}}))), "中文");
  // An error without a key is shown with its own message in English too.
  EXPECT_EQ(api_error_text_en(api_error_no_key("E_DB", "database is locked")), "database is locked");
}

TEST(Texts, BilingualPick) {
  // An English text that is given but empty is used as it is. Only a BilingualText made without
  // English falls back to the Chinese, as the next line shows.
  EXPECT_EQ(bilingual_text("中", "").pick(true), "");
  EXPECT_EQ(BilingualText("中").pick(true), "中");
  EXPECT_EQ(bilingual_text("中", "en").pick(false), "中");
  // Values fill the {} marks from left to right. A mark without a value stays in the text, and a
  // value without a mark is dropped, as "z" is below.
  EXPECT_EQ(fill_template("a {} b {} c {}", {"1", "2"}), "a 1 b 2 c {}");
  EXPECT_EQ(fill_template("{}{}", {"x", "y", "z"}), "xy");
}

TEST(StoredMessage, EncodeAddsTheTextHashAndDecodeChecksIt) {
  LocalizedText m{"abc", std::string("msg.x.y"), Json::object({{"count", 3}})};
  StoredMessage s = encode_localized(m);
  EXPECT_EQ(s.text, "abc");
  EXPECT_EQ(s.key, std::optional<std::string>("msg.x.y"));
  // The arguments are stored as JSON text with the hash of the message text added under "_h". It
  // ties the key to the wording it was stored with.
  EXPECT_EQ(s.args, R"({"_h":")" + text_hash("abc") + R"(","count":3})");
  // The round trip gives back the original arguments, so decoding also takes "_h" out again.
  EXPECT_EQ(decode_localized(s.text, s.key, s.args), m);

  // "_h" sorts after capitals and digits, before lower case.
  LocalizedText mixed{"t", std::string("k"), Json::object({{"Z", 1}, {"a", 2}, {"9", 3}})};
  EXPECT_EQ(encode_localized(mixed).args, R"({"9":3,"Z":1,"_h":")" + text_hash("t") + R"(","a":2})");

  // A key without arguments still stores an arguments value.
  EXPECT_EQ(encode_localized(LocalizedText{"t", std::string("k"), Json::object()}).args,
            R"({"_h":")" + text_hash("t") + R"("})");

  // Without a key the arguments have no use, so neither they nor a hash are stored and only the
  // text remains.
  StoredMessage plain = encode_localized(LocalizedText{"t", std::nullopt, Json::object({{"a", 1}})});
  EXPECT_FALSE(plain.key);
  EXPECT_FALSE(plain.args);
}

TEST(StoredMessage, AKeyIsDroppedWhenTheTextNoLongerMatches) {
  StoredMessage s = encode_localized(LocalizedText{"旧文字", std::string("msg.x.y"), Json::object({{"n", 1}})});
  // Makes a copy of the arguments in which the hex letters of the hash are capitals. The names
  // "_h" and "n" lie outside a to f, so the JSON is otherwise the same and only the comparison of
  // the hash can fail.
  std::string upper = *s.args;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // What is left when the key is not accepted: the stored text, no key and empty arguments.
  const LocalizedText text_only{"新文字", std::nullopt, Json::object()};
  struct Case {
    const char* what;
    std::optional<std::string> text, key, args;
    std::optional<LocalizedText> want;
  };
  const Case cases[] = {
      {"text changed later", "新文字", s.key, s.args, text_only},
      {"hash in upper case", "旧文字", s.key, upper, LocalizedText{"旧文字", std::nullopt, Json::object()}},
      {"args not an object", "新文字", s.key, "[1]", text_only},
      {"args unreadable", "新文字", s.key, "{", text_only},
      {"hash not a string", "新文字", s.key, R"({"_h":1})", text_only},
      {"no key", "新文字", std::nullopt, s.args, text_only},
      {"no text", std::nullopt, s.key, s.args, std::nullopt},
  };
  // In each case the key is given up but the text survives, because the text is what a reader can
  // still be shown. Only a missing text makes the whole message decode to nothing.
  for (const auto& c : cases) EXPECT_EQ(decode_localized(c.text, c.key, c.args), c.want) << c.what;
}

TEST(StoredMessage, ReadersOfTheJsonArrayColumn) {
  StoredMessage s = encode_localized(LocalizedText{"文", std::string("msg.a.b"), Json::object({{"n", "1"}})});
  // The column holds one array of text, key and arguments. The arguments are themselves JSON text,
  // so they sit in the array as a string and are escaped a second time.
  std::string column = json_write(Json(JsonArray{s.text, *s.key, *s.args}));
  EXPECT_EQ(decode_localized_text(column), "文");
  EXPECT_EQ(decode_localized_key(column), "msg.a.b");
  // The hash is removed on this path as well, so callers see just the arguments of the message.
  EXPECT_EQ(decode_localized_args(column), Json::object({{"n", "1"}}));

  // Nothing is decoded when the text is null or not a string, when the column is not JSON, or when
  // there is no column. Null for the key and arguments is fine and gives a plain text.
  EXPECT_FALSE(decode_localized_json(std::string(R"([null,"k","{}"])")));
  EXPECT_FALSE(decode_localized_json(std::string("not json")));
  EXPECT_FALSE(decode_localized_json(std::string(R"([1,"k"])")));
  EXPECT_FALSE(decode_localized_json(std::nullopt));
  EXPECT_EQ(decode_localized_json(std::string(R"(["x",null,null])")),
            (LocalizedText{"x", std::nullopt, Json::object()}));
  // The arguments reader returns an empty object when there is no column, so its caller can use
  // the result without a check.
  EXPECT_EQ(decode_localized_args(std::nullopt), Json::object());
}

TEST(Texts, ErrorsJoinedWithLocalizedMessages) {
  // Text, key and arguments are carried over unchanged; only the error code is added.
  ApiError e = api_error_from_localized("E_IO", LocalizedText{"文", std::string("err.a.b"), Json::object({{"x", 1}})});
  EXPECT_EQ(e.code, "E_IO");
  EXPECT_EQ(e.msg, "文");
  EXPECT_EQ(e.key, std::optional<std::string>("err.a.b"));
  EXPECT_EQ(e.args, Json::object({{"x", 1}}));

  ApiError base = api_error("E_X", "err.k", "m", Json::object({{"reason", "plain"}}));
  // A message without a key cannot be translated later, so the plain "reason" already in the error
  // stays and the message's own arguments are not used.
  EXPECT_EQ(api_error_with_arg(base, "reason", LocalizedText{"no key", std::nullopt, Json::object({{"a", 1}})}).args,
            base.args);
  // A message with a key replaces the plain reason by an object of key and text, the nested shape
  // that translate_message can render in English. Empty arguments are left out of it.
  EXPECT_EQ(api_error_with_arg(base, "reason", LocalizedText{"t", std::string("msg.k"), Json::object()}).args,
            Json::object({{"reason", Json::object({{"key", "msg.k"}, {"text", "t"}})}}));
  // Arguments that are not empty go in under "args", so the nested message can fill its own
  // placeholders.
  EXPECT_EQ(
      api_error_with_arg(base, "reason", LocalizedText{"t", std::string("msg.k"), Json::object({{"n", 2}})}).args,
      Json::object({{"reason", Json::object({{"args", Json::object({{"n", 2}})}, {"key", "msg.k"}, {"text", "t"}})}}));
}

}  // namespace
}  // namespace qv
