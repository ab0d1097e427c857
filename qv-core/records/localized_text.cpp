/*
 * Composes translatable messages and writes them in two shapes: as one nested object, or spread
 * over members of the record that holds them. The builders take the message by value, change their
 * own copy and return it, so calls can be chained. Both shapes leave out key and args under the
 * same conditions, and a change to the value writer must be repeated by hand in the text writer.
 */
#include "qv-core/records/localized_text.h"

#include <utility>

namespace qv {

namespace {

// Anything but an object counts as no args, so a null or an array held there is not written.
bool has_args(const Json& args) { return args.is_object() && !args.empty(); }

}  // namespace

Json serialize_keyed_text(const LocalizedText& t) {
  JsonObject o;
  o.emplace("text", t.text);
  if (t.key) o.emplace("key", *t.key);
  if (has_args(t.args)) o.emplace("args", t.args);
  return Json(std::move(o));
}

LocalizedText new_keyed_text(std::string_view key, std::string text, Json args) {
  return LocalizedText{std::move(text), std::string(key), std::move(args)};
}

LocalizedText add_string_list_arg(LocalizedText t, std::string_view name, const std::vector<std::string>& list) {
  JsonArray items;
  items.reserve(list.size());
  for (const auto& s : list) items.emplace_back(s);
  // args is a plain Json and may hold something other than an object; that value is dropped here,
  // because a named member needs an object to go into.
  if (!t.args.is_object()) t.args = Json::object();
  t.args.set(std::string(name), Json(std::move(items)));
  return t;
}

// With name "why", an inner message of text "x" and key "err.a.b" sets args to
// {"why":{"key":"err.a.b","text":"x"}}; without the key it sets {"why":"x"}, and any args of inner
// are dropped.
LocalizedText add_keyed_text_arg(LocalizedText t, std::string_view name, const LocalizedText& inner) {
  if (!t.args.is_object()) t.args = Json::object();
  // A placeholder left without a value would show as written, "{{name}}": an
  // inner message without key still fills it, with its own text.
  t.args.set(std::string(name), inner.key ? serialize_keyed_text(inner) : Json(inner.text));
  return t;
}

LocalizedText keyed_text_from_error(const ApiError& e) { return LocalizedText{e.msg, e.key, e.args}; }

void put_keyed_text(JsonObject& obj, std::string_view name, const LocalizedText& t) {
  std::string base(name);
  obj.insert_or_assign(base, Json(t.text));
  if (t.key) obj.insert_or_assign(base + "Key", Json(*t.key));
  if (has_args(t.args)) obj.insert_or_assign(base + "Args", t.args);
}

void put_keyed_text(JsonObject& obj, std::string_view name, const std::optional<LocalizedText>& t) {
  if (t) put_keyed_text(obj, name, *t);
}

void write_keyed_text(JsonText& out, std::string_view name, const LocalizedText& t) {
  std::string base(name);
  out.field(base, t.text);
  if (t.key) out.field(base + "Key", *t.key);
  if (has_args(t.args)) out.field(base + "Args", t.args);
}

void write_keyed_text(JsonText& out, std::string_view name, const std::optional<LocalizedText>& t) {
  if (t) write_keyed_text(out, name, *t);
}

}  // namespace qv
