// JSON value and the compact writer.
#include "qv-base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv {

Json Json::object(std::initializer_list<std::pair<std::string, Json>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return Json(std::move(o));
}

std::optional<bool> Json::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// An unsigned value converts while it is at most 9223372036854775807; one more gives nullopt
// instead of wrapping to a negative. A double is not converted, even a whole one.
std::optional<int64_t> Json::as_i64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Json::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<int64_t>(&v_)) {
    if (*i >= 0) return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.
std::optional<double> Json::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const std::string* Json::as_string() const { return std::get_if<std::string>(&v_); }
const JsonArray* Json::as_array() const { return std::get_if<JsonArray>(&v_); }
JsonArray* Json::as_array() { return std::get_if<JsonArray>(&v_); }
const JsonObject* Json::as_object() const { return std::get_if<JsonObject>(&v_); }
JsonObject* Json::as_object() { return std::get_if<JsonObject>(&v_); }

const Json* Json::find(std::string_view key) const {
  auto* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Json& Json::set(std::string key, Json value) {
  if (is_null()) v_ = JsonObject{};
  // Throws std::bad_variant_access when the value is neither null nor an object, rather than
  // discarding what it holds.
  auto& o = std::get<JsonObject>(v_);
  return o.insert_or_assign(std::move(key), std::move(value)).first->second;
}

Json& Json::push(Json value) {
  if (is_null()) v_ = JsonArray{};
  auto& a = std::get<JsonArray>(v_);
  a.push_back(std::move(value));
  return a.back();
}

size_t Json::size() const {
  if (auto* a = as_array()) return a->size();
  if (auto* o = as_object()) return o->size();
  return 0;
}

bool operator==(const Json& a, const Json& b) {
  // Integers compare by value whatever their stored signedness.
  if (a.is_int() && b.is_int()) {
    // 5 stored signed and 5 stored unsigned both read as int64_t and are equal. If either is too
    // large for that, both must read as uint64_t, so -1 never equals a large unsigned value.
    auto ai = a.as_i64(), bi = b.as_i64();
    if (ai && bi) return *ai == *bi;
    auto au = a.as_u64(), bu = b.as_u64();
    return au && bu && *au == *bu;
  }
  return a.v_ == b.v_;
}

void json_write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast a UTF-8 byte of 0x80 or above could be negative, fall below 0x20 and be
    // escaped; as unsigned it is copied as it stands.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 first flushes the a and moves run to 2; the append after the
    // loop then adds the b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void json_write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits from to_chars, laid out like the common "ryu"
  // presentation: plain decimals for moderate exponents, d.ddde±x otherwise.
  char buf[64];
  // Scientific form has one digit before the point, so digits and exponent can be taken apart:
  // 123.45 gives 1.2345e+02, hence digits 12345, exp10 2 and kk 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Strip trailing zeros of the significand (to_chars gives none, except for 0).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (neg) out.push_back('-');
  // The sign is already out, so negative zero becomes -0.0.
  if (digits == "0") {
    out += "0.0";
    return;
  }
  // 1500 has digits 15 and kk 4: two zeros are added, then .0, which keeps the text recognisable
  // as a double. 1e15 is the largest power of ten written this way, as 1e16 has kk 17.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, which gives three zeros after the point. 1e-5 still lands
    // here with kk -4; 1e-6 does not and is written with an exponent.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

namespace {

// Calls itself for nested values, so stack use grows with the depth of the document.
void write_value(std::string& out, const Json& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters.
          // to_chars adds no terminator, hence the end pointer in the append.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          json_write_double(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json_write_string(out, x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          bool first = true;
          for (const auto& e : x) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, e);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            json_write_string(out, k);
            out.push_back(':');
            write_value(out, e);
          }
          out.push_back('}');
        }
      },
      v.variant());
}

}  // namespace

void json_write_to(std::string& out, const Json& value) { write_value(out, value); }

std::string json_write(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// has_items_ has one flag per open object or array: the first item sets it, later ones get a
// comma. A value after its key skips this, because key has already counted the pair. In an object,
// key a, value 1, key b, value 2 gives {"a":1,"b":2}. With nothing open no comma is written.
void JsonText::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

// The new object is counted in its parent before its own flag is pushed. The other way round the
// parent's comma would be lost and the object's first key would get one.
JsonText& JsonText::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

JsonText& JsonText::end_object() {
  out_.push_back('}');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

JsonText& JsonText::end_array() {
  out_.push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

JsonText& JsonText::key(std::string_view k) {
  before_value();
  json_write_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonText& JsonText::value(const Json& v) {
  before_value();
  write_value(out_, v);
  return *this;
}

JsonText& JsonText::null() { return value(Json()); }

// The text goes in unchecked and counts as one item, so it must be exactly one complete JSON
// value; an empty one would leave a stray comma or a key without a value.
JsonText& JsonText::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace qv
