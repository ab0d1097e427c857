// Bilingual texts, the English catalogue renderers and the stored-message form.
#include "qv-core/core/texts.h"

#include <mutex>
#include <vector>

#include "qv-base/hash.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/core/catalogue.h"

namespace qv {

namespace {

// The name the brand module is expected to carry; used when it cannot be read.
constexpr std::string_view kBrandFallback = "Morvanta AI File Manager";
// Stands for the product's name inside catalogue texts; translate_message swaps it for
// brand_name_en().
constexpr std::string_view kBrandRef = "$t(brand)";

const Json& catalogue() {
  // A document that does not parse behaves as an empty catalogue: every
  // rendering falls back to its stored text.
  static const Json doc = [] {
    auto parsed = json_value_from_str(embedded_ui_locale_en());
    return parsed ? std::move(*parsed) : Json();
  }();
  return doc;
}

// Goes on after the inserted text, so a replacement that itself contains `from` is not replaced
// again and the loop ends: "a" to "aa" turns "aba" into "aabaa". An empty `from` would match at
// every position without end, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A JSON string as its content; a nested message ({"text", "key", "args"},
// as add_keyed_text_arg stores it) in English like the message around it, so
// that an English text never shows the nested message's JSON; any other value
// as its compact JSON text.
std::string arg_text(const Json& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (v.is_object()) {
    const Json* text = v.find("text");
    const Json* key = v.find("key");
    if (text != nullptr && text->as_string() != nullptr && key != nullptr && key->as_string() != nullptr) {
      // Rendering the nested message calls translate_message, which comes back here for its
      // arguments, so messages nested deeper are rendered too. Missing or non-object args count as
      // none.
      const Json* args = v.find("args");
      return localized_text_en(LocalizedText{*text->as_string(), *key->as_string(),
                                             args != nullptr && args->is_object() ? *args : Json::object()});
    }
  }
  return json_write(v);
}

}  // namespace

BilingualText bilingual_text(std::string zh, std::string en) { return BilingualText(std::move(zh), std::move(en)); }

std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 16 * values.size());
  auto next = values.begin();
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t slot = tmpl.find("{}", pos);
    // Whichever runs out first, slots or values, the rest of the template is copied as it stands:
    // "a {} b {}" with the one value "x" gives "a x b {}".
    if (slot == std::string_view::npos || next == values.end()) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, slot - pos));
    out.append(*next++);
    // The search goes on in the template, not in the output, so a "{}" inside a value is never
    // taken for a slot.
    pos = slot + 2;
  }
  return out;
}

const std::string& brand_name_en() {
  static const std::string name = [] {
    // The name is what stands between the first marker and the next single quote. Cutting at a
    // second marker first keeps the search for that quote inside the first entry. Without any
    // marker the fallback is used.
    constexpr std::string_view marker = "en: '";
    std::string_view src = embedded_brand_source();
    size_t first = src.find(marker);
    if (first == std::string_view::npos) return std::string(kBrandFallback);
    std::string_view piece = src.substr(first + marker.size());
    size_t second = piece.find(marker);
    if (second != std::string_view::npos) piece = piece.substr(0, second);
    size_t quote = piece.find('\'');
    if (quote != std::string_view::npos) piece = piece.substr(0, quote);
    return std::string(piece);
  }();
  return name;
}

std::optional<std::string> translate_message(std::string_view key, const Json& args) {
  // Walks the catalogue one dotted piece at a time: "msg.folder.x" looks up "msg", then "folder"
  // in it, then "x". A missing piece, or a text where an object is still needed, ends the walk
  // with nothing.
  const Json* node = &catalogue();
  size_t pos = 0;
  for (;;) {
    size_t dot = key.find('.', pos);
    std::string_view piece = key.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!node->is_object()) return std::nullopt;
    node = node->find(piece);
    if (node == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // A key that stops at a group of texts names no leaf and gives nothing.
  const std::string* leaf = node->as_string();
  if (leaf == nullptr) return std::nullopt;
  std::string text = *leaf;
  // The brand goes in before the arguments, so a "$t(brand)" inside an argument's value stays as
  // written.
  replace_all(text, kBrandRef, brand_name_en());
  if (const JsonObject* members = args.as_object()) {
    // Members come in ascending byte order of their names; each replacement
    // runs on the text produced so far.
    for (const auto& [name, value] : *members) replace_all(text, "{{" + name + "}}", arg_text(value));
  }
  return text;
}

std::string api_error_text_en(const ApiError& e) {
  if (e.key) {
    // A key the catalogue lacks is no failure: the stored msg is returned instead.
    if (auto text = translate_message(*e.key, e.args)) return std::move(*text);
  }
  return e.msg;
}

std::string localized_text_en(const LocalizedText& m) {
  if (!m.key) return m.text;
  const std::string& key = *m.key;
  std::vector<std::string> candidates;
  // With the key "k", a count of 3 tries "k_other", then "k". The number 1 and the string "1" both
  // choose the singular, as the count is compared as text.
  const Json* count = m.args.find("count");
  if (count == nullptr) {
    candidates = {key};
  } else if (trim_white_space(arg_text(*count)) == "1") {
    // "_other" comes last, so a count of 1 still gets English wording when the catalogue has only
    // the plural form.
    candidates = {key + "_one", key, key + "_other"};
  } else {
    candidates = {key + "_other", key};
  }
  for (const auto& candidate : candidates) {
    if (auto text = translate_message(candidate, m.args)) return std::move(*text);
  }
  return m.text;
}

StoredMessage encode_localized(const LocalizedText& m) {
  if (!m.key) return StoredMessage{m.text, std::nullopt, std::nullopt};
  Json args = m.args.is_object() ? m.args : Json::object();
  // "_h" is reserved: decode_localized compares it with the text and then removes it, so no
  // argument may use that name.
  args.set("_h", text_hash(m.text));
  return StoredMessage{m.text, m.key, json_write(args)};
}

std::optional<LocalizedText> decode_localized(const std::optional<std::string>& text,
                                              const std::optional<std::string>& key,
                                              const std::optional<std::string>& args) {
  if (!text) return std::nullopt;
  Json parsed = Json::object();
  if (args) {
    // Args that do not parse or are no object count as empty; they then hold no hash, and the key
    // is dropped below.
    if (auto v = json_value_from_str(*args); v && v->is_object()) parsed = std::move(*v);
  }
  std::optional<Json> stored_hash;
  // The hash is taken out whether or not it matches, so callers see only the message's own
  // arguments.
  if (JsonObject* members = parsed.as_object()) {
    if (auto it = members->find("_h"); it != members->end()) {
      stored_hash = std::move(it->second);
      members->erase(it);
    }
  }
  if (key && stored_hash) {
    const std::string* h = stored_hash->as_string();
    if (h != nullptr && *h == text_hash(*text)) return LocalizedText{*text, *key, std::move(parsed)};
  }
  // When the text was changed without its args, the hash no longer fits; the text is kept and the
  // stale key and args are left behind.
  return LocalizedText{*text, std::nullopt, Json::object()};
}

std::optional<LocalizedText> decode_localized_json(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  // A null text column means no message, which is known here without parsing.
  if (column->starts_with("[null")) return std::nullopt;
  auto v = json_value_from_str(*column);
  if (!v) return std::nullopt;
  const JsonArray* items = v->as_array();
  if (items == nullptr) return std::nullopt;
  // A missing element or one that is not a string reads as a NULL column, so ["Hi"] decodes to a
  // plain text without key.
  auto element = [&](size_t i) -> std::optional<std::string> {
    if (i >= items->size()) return std::nullopt;
    if (const std::string* s = (*items)[i].as_string()) return *s;
    return std::nullopt;
  };
  return decode_localized(element(0), element(1), element(2));
}

std::optional<std::string> decode_localized_text(const std::optional<std::string>& column) {
  auto m = decode_localized_json(column);
  if (!m) return std::nullopt;
  return std::move(m->text);
}

std::optional<std::string> decode_localized_key(const std::optional<std::string>& column) {
  auto m = decode_localized_json(column);
  if (!m) return std::nullopt;
  return std::move(m->key);
}

// The result is an object in every case, empty when there is no message or its key was dropped.
Json decode_localized_args(const std::optional<std::string>& column) {
  auto m = decode_localized_json(column);
  if (!m) return Json::object();
  return std::move(m->args);
}

ApiError api_error_from_localized(std::string_view code, LocalizedText m) {
  Json args = m.args.is_object() ? std::move(m.args) : Json::object();
  return ApiError{std::string(code), std::move(m.text), std::move(m.key), std::move(args)};
}

ApiError api_error_with_arg(ApiError e, std::string_view name, const LocalizedText& m) {
  if (!m.key) return e;
  if (!e.args.is_object()) e.args = Json::object();
  // arg_text recognises this form and renders the nested message in English with the error around
  // it.
  e.args.set(std::string(name), serialize_keyed_text(m));
  return e;
}

}  // namespace qv
