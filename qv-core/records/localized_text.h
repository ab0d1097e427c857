// A message as first composed, with the catalogue key the page translates it by
// and the named values for the key's placeholders, plus the builders that
// compose such messages and the helpers that spread one over a record's keys.
//
// Plain values: copy or move freely; not safe to mutate from two threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"

namespace qv {

struct LocalizedText {
  std::string text;                // wording as composed (Chinese for our own messages); the fallback
  std::optional<std::string> key;  // "err.area.name" / "msg.area.name"
  Json args = Json::object();      // named placeholder values, ordered by name

  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// {"args","key","text"}: key left out when absent, args when empty.
Json serialize_keyed_text(const LocalizedText& t);

// A message whose key is always present.
LocalizedText new_keyed_text(std::string_view key, std::string text, Json args = Json::object());
// Sets argument `name` to the array of `list`, in order; replaces an existing one.
LocalizedText add_string_list_arg(LocalizedText t, std::string_view name, const std::vector<std::string>& list);
// Nests `inner` as argument `name` (its serialize_keyed_text object) so the page can
// translate it in place; an inner message without key is set as its plain text
// (empty for a part that is not said), so the placeholder never stays unfilled.
LocalizedText add_keyed_text_arg(LocalizedText t, std::string_view name, const LocalizedText& inner);
// The error's msg, key and a copy of its args; the code is not kept.
LocalizedText keyed_text_from_error(const ApiError& e);

// Spreads a message over three members of an object value: `name`, name+"Key"
// (left out when absent) and name+"Args" (left out when empty). Nothing is
// written for an absent message.
void put_keyed_text(JsonObject& obj, std::string_view name, const LocalizedText& t);
void put_keyed_text(JsonObject& obj, std::string_view name, const std::optional<LocalizedText>& t);
// The same three members written straight as text, in that order.
void write_keyed_text(JsonText& out, std::string_view name, const LocalizedText& t);
void write_keyed_text(JsonText& out, std::string_view name, const std::optional<LocalizedText>& t);

}  // namespace qv
