// The strict JSON reader: one fixed set of messages for every record the system
// reads, whether from stored text or from a command's JSON value.
//
// Text is first parsed into a JsonNode tree that remembers where each value, key
// and container ends, so a typed read reports the place where reading stopped
// (" at line L column C", columns counted in bytes from 1, 0 before the first
// byte). A tree made from a Json value carries no places and its messages none.
// Everything here is pure: safe to use from any thread on distinct values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"

namespace qv {

// Nesting depth the reader accepts: 127 levels of arrays and objects read, the
// 128th is refused, so hostile input cannot exhaust the stack.
inline constexpr int kJsonMaxDepth = 128;

struct JsonError {
  std::string message;  // complete text, position included when read from text
};

struct JsonPos {
  uint32_t line = 0;  // 0: no position (read from a value)
  uint32_t column = 0;
};

// One parsed value with the places the reader reports errors at.
struct JsonNode {
  Json::Kind kind = Json::Kind::Null;
  bool b = false;
  int64_t i = 0;      // Kind::Int (negative integers)
  uint64_t u = 0;     // Kind::Uint (non-negative integers)
  double d = 0;       // Kind::Float
  std::string s;      // Kind::String
  std::vector<JsonNode> items;     // array elements, or object member values
  std::vector<std::string> keys;   // object keys in written order (duplicates kept)
  std::vector<JsonPos> key_ends;   // place of each key's closing quote
  JsonPos start;  // first byte of the value
  JsonPos end;    // last byte of the value (closing bracket of a container)

  bool has_pos() const { return start.line != 0; }
  Json to_json() const;  // a later duplicate key wins
};

// Parses one whole JSON text (whitespace around it allowed) into a node tree.
std::expected<JsonNode, JsonError> json_parse_node(std::string_view text);
// The same tree for an existing value, without places.
JsonNode json_node_from_value(const Json& value);

// Whole-text readers.
std::expected<Json, JsonError> json_value_from_str(std::string_view text);
std::expected<bool, JsonError> bool_from_json(std::string_view text);
std::expected<uint32_t, JsonError> u32_from_json(std::string_view text);

// ---- Typed reading -------------------------------------------------------------
// Each read_json overload reads one node into a typed value, or returns the
// message the reader gives for it. Records build on read_record below.

// The description of a found value used in "invalid type" messages:
// null, boolean `true`, integer `-1`, floating point `2.0`, string "a\"b", sequence, map.
std::string json_describe(const JsonNode& n);
// Message helpers: append the node's place when it has one.
JsonError json_error_at(const JsonNode& n, JsonPos pos, std::string message);
JsonError json_invalid_type(const JsonNode& n, std::string_view expected);
JsonError json_invalid_value(const JsonNode& n, std::string_view expected);

std::optional<JsonError> read_json(const JsonNode& n, bool& out);
std::optional<JsonError> read_json(const JsonNode& n, uint8_t& out);
std::optional<JsonError> read_json(const JsonNode& n, uint16_t& out);
std::optional<JsonError> read_json(const JsonNode& n, uint32_t& out);
std::optional<JsonError> read_json(const JsonNode& n, uint64_t& out);
std::optional<JsonError> read_json(const JsonNode& n, int32_t& out);
std::optional<JsonError> read_json(const JsonNode& n, int64_t& out);
std::optional<JsonError> read_json(const JsonNode& n, double& out);
std::optional<JsonError> read_json(const JsonNode& n, std::string& out);
std::optional<JsonError> read_json(const JsonNode& n, Json& out);  // any value

// null reads as nothing; anything else as T.
template <class T>
std::optional<JsonError> read_json(const JsonNode& n, std::optional<T>& out) {
  if (n.kind == Json::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T v{};
  if (auto e = read_json(n, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

// An array of T ("a sequence").
template <class T>
std::optional<JsonError> read_json(const JsonNode& n, std::vector<T>& out) {
  if (n.kind != Json::Kind::Array) return json_invalid_type(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T v{};
    if (auto e = read_json(item, v)) return e;
    out.push_back(std::move(v));
  }
  return std::nullopt;
}

// How a record field may be absent.
enum class FieldPresence {
  Required,   // absent: "missing field"
  Optional,   // absent from an object reads as unset; an array form must still hold it
  Defaulted,  // absent from an object or from the end of an array form reads as its default
};

struct RecordField {
  std::string_view key;
  FieldPresence presence;
  std::function<std::optional<JsonError>(const JsonNode&)> read;
};

// Binds a field to a member variable: field("chunkChars", p.chunk_chars).
template <class T>
RecordField field(std::string_view key, T& target, FieldPresence presence = FieldPresence::Required) {
  return RecordField{key, presence, [&target](const JsonNode& n) { return read_json(n, target); }};
}
template <class T>
RecordField field(std::string_view key, std::optional<T>& target) {
  return RecordField{key, FieldPresence::Optional, [&target](const JsonNode& n) { return read_json(n, target); }};
}

struct RecordShape {
  std::string_view name;      // "IndexParams": messages say "struct IndexParams"
  bool deny_unknown = false;  // refuse keys that are not fields
};

// Reads a record from an object (members matched by exact key, unknown keys
// skipped unless refused, a key twice in a text refused) or from an array of its
// field values in declared order. Fields are written through their bindings.
std::optional<JsonError> read_record(const JsonNode& n, const RecordShape& shape, std::span<RecordField> fields);
inline std::optional<JsonError> read_record(const JsonNode& n, const RecordShape& shape,
                                            std::vector<RecordField> fields) {
  return read_record(n, shape, std::span<RecordField>(fields));
}

// Reads T from a whole text with its read_json overload (found by argument-
// dependent lookup), with places in its messages.
template <class T>
std::expected<T, JsonError> read_json_text(std::string_view text) {
  auto node = json_parse_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  T v{};
  if (auto e = read_json(*node, v)) return std::unexpected(std::move(*e));
  return v;
}

// Reads T from a JSON value, messages without places.
template <class T>
std::expected<T, JsonError> read_json_value(const Json& value) {
  JsonNode node = json_node_from_value(value);
  T v{};
  if (auto e = read_json(node, v)) return std::unexpected(std::move(*e));
  return v;
}

}  // namespace qv
