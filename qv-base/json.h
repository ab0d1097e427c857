// The JSON value every module exchanges with the page and stores as text, and the
// one writer that turns it into text.
//
// An object keeps its members in ascending byte order of their keys, so a value
// always writes the same text. Records whose stored text must keep a declared
// field order are written with JsonText instead. Values are plain data: copy or
// move them freely; a value is not safe to mutate from two threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

class Json;
using JsonArray = std::vector<Json>;
// std::string compares through char_traits<char>, which orders bytes as unsigned
// values: exactly the byte order the page and stored texts rely on.
using JsonObject = std::map<std::string, Json, std::less<>>;

class Json {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Json(T i) : v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Json(T u) : v_(static_cast<uint64_t>(u)) {}
  Json(double d) : v_(d) {}
  // A 32-bit float is widened first, so 0.1f writes as 0.10000000149011612.
  Json(float f) : v_(static_cast<double>(f)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}

  static Json array() { return Json(JsonArray{}); }
  static Json object() { return Json(JsonObject{}); }
  // An object from key/value pairs; a later duplicate key replaces an earlier one.
  static Json object(std::initializer_list<std::pair<std::string, Json>> members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int || kind() == Kind::Uint; }
  bool is_number() const { return is_int() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors return nothing when the value is of another kind (or out of range).
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<double> as_double() const;  // any number
  const std::string* as_string() const;
  const JsonArray* as_array() const;
  JsonArray* as_array();
  const JsonObject* as_object() const;
  JsonObject* as_object();

  // Object member lookup; nullptr when absent or when this is no object.
  const Json* find(std::string_view key) const;
  // Sets a member, turning a null value into an object first.
  Json& set(std::string key, Json value);
  // Appends to an array, turning a null value into an array first.
  Json& push(Json value);
  // Number of members or elements; 0 for scalars.
  size_t size() const;
  bool empty() const { return size() == 0; }

  friend bool operator==(const Json& a, const Json& b);

  const auto& variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject> v_;
};

// Compact UTF-8 text: no whitespace, only '"', '\\' and control characters escaped
// (\b \t \n \f \r by letter, others as \u00xx), integers in decimal, floats in the
// shortest text that reads back to the same double with ".0" kept on whole
// values, non-finite floats as null.
std::string json_write(const Json& value);
void json_write_to(std::string& out, const Json& value);

// Appends s as a JSON string (with quotes) using the writer's escapes.
void json_write_string(std::string& out, std::string_view s);
// Appends a double as the writer does (null when not finite).
void json_write_double(std::string& out, double d);

// Writes records straight as text in their declared field order:
//   JsonText t; t.begin_object().key("a").value(1).key("b").value("x").end_object();
// Keys and values are escaped like json_write; the caller keeps the nesting right.
class JsonText {
 public:
  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  JsonText& key(std::string_view k);
  JsonText& value(const Json& v);
  JsonText& null();
  // key(k).value(v) in one call.
  JsonText& field(std::string_view k, const Json& v) { return key(k).value(v); }
  // Inserts already written JSON text as one value (for nested records).
  JsonText& raw(std::string_view json_text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true once it holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace qv
