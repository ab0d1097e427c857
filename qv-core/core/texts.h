// Bilingual texts and the English message catalogue.
//
// Texts the core composes in code carry a Chinese and an optional English form
// (`BilingualText`); whoever shows or logs one picks by the interface language.
// Texts that belong to the page's vocabulary carry a message key and named
// arguments (`LocalizedText`); their English wording is rendered here from the
// page's English dictionary, embedded at build time, with "$t(brand)" replaced
// by the product's English name. Messages that outlive a command are stored in
// three columns (text, key, args) whose args carry a hash of the text, so a key
// is shown only while it still describes the stored text.
//
// The catalogue and the brand name are built once, on first use, by whichever
// thread asks first; everything else here is a pure function.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/records/localized_text.h"

namespace qv {

// A Chinese text and an optional English text.
struct BilingualText {
  std::string zh;
  std::optional<std::string> en;

  BilingualText() = default;
  // Chinese only: shown in Chinese even with an English interface.
  BilingualText(std::string zh_text) : zh(std::move(zh_text)) {}
  BilingualText(const char* zh_text) : zh(zh_text) {}
  BilingualText(std::string zh_text, std::string en_text) : zh(std::move(zh_text)), en(std::move(en_text)) {}

  // The English text when `english` is set and an English form is present, else
  // the Chinese one.
  const std::string& pick(bool english) const { return english && en ? *en : zh; }

  friend bool operator==(const BilingualText&, const BilingualText&) = default;
};

// Both forms present (an empty English text stays present).
BilingualText bilingual_text(std::string zh, std::string en);

// Fills positional "{}" slots in order; slots without a value stay as they are,
// values without a slot are ignored.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values);

// The product's English name from the embedded brand module (read once).
const std::string& brand_name_en();

// The English catalogue text of `key` with "$t(brand)" and the {{name}}
// placeholders filled from `args` (an object); nothing when the key is no text
// leaf of the catalogue. No plural form is chosen.
std::optional<std::string> translate_message(std::string_view key, const Json& args);

// The English rendering of the error's key and args, else its msg.
std::string api_error_text_en(const ApiError& e);
// The English rendering of the message's key (choosing "_one"/"_other" by the
// argument "count") and args, else its text.
std::string localized_text_en(const LocalizedText& m);

// The three column values of a stored message.
struct StoredMessage {
  std::string text;
  std::optional<std::string> key;   // NULL when the message has none
  std::optional<std::string> args;  // NULL without a key; else compact JSON with "_h"
};

StoredMessage encode_localized(const LocalizedText& m);
// The message back from its three columns; key and args survive only while the
// stored "_h" still matches the text. Nothing without a text.
std::optional<LocalizedText> decode_localized(const std::optional<std::string>& text,
                                              const std::optional<std::string>& key,
                                              const std::optional<std::string>& args);
// The same from the text of "json_array(text_col, key_col, args_col)".
std::optional<LocalizedText> decode_localized_json(const std::optional<std::string>& column);
std::optional<std::string> decode_localized_text(const std::optional<std::string>& column);
std::optional<std::string> decode_localized_key(const std::optional<std::string>& column);
Json decode_localized_args(const std::optional<std::string>& column);

// msg = the message's text; key and args = the message's.
ApiError api_error_from_localized(std::string_view code, LocalizedText m);
// Stores a keyed message in the error's args under `name` as {text, key, args}
// (replacing what was there); a message without key leaves the error unchanged.
ApiError api_error_with_arg(ApiError e, std::string_view name, const LocalizedText& m);

}  // namespace qv
