// Small additions to the strict reader that several interface records share: a
// whole JSON object read as one value ("a map"), and the bindings for fields
// that may be left off the end of an array form.
//
// Pure functions over parsed nodes; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

// A JSON object kept as it is (a later duplicate key in a text wins); anything
// else, null included, is "invalid type: ..., expected a map".
std::optional<JsonError> read_json_map(const JsonNode& n, Json& out);

// A field holding a JSON object (see read_json_map).
RecordField map_field(std::string_view key, Json& target, FieldPresence presence = FieldPresence::Required);

// An optional field that null or absence leaves unset, and that may also be left
// off the end of the array form (field() for optionals requires its place there).
template <class T>
RecordField trailing_optional_field(std::string_view key, std::optional<T>& target) {
  return RecordField{key, FieldPresence::Defaulted, [&target](const JsonNode& n) { return read_json(n, target); }};
}

// Shorthand for a field with a default value.
template <class T>
RecordField defaulted_field(std::string_view key, T& target) {
  return field(key, target, FieldPresence::Defaulted);
}

}  // namespace qv
