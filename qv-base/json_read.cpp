// Strict JSON reader. The messages and the places they name follow the common
// streaming-reader conventions the stored texts were always read with: an error
// found while looking at a byte names that byte, an error found after a value was
// consumed names the value's last byte.
#include "qv-base/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qv-base/utf8.h"

namespace qv {
namespace {

// Turns JSON text into a JsonNode tree that keeps the place of each value, and reads such trees
// into Json, plain C++ values or records. Parser builds the tree in one forward pass;
// json_node_from_value builds one from a Json in memory, so both sources go through the same
// read_json overloads and read_record. An empty optional means success, and the first error ends
// the work and is handed up unchanged. The parser's methods share i_ and the line fields, from
// which error places are computed; nothing resets them, so a Parser serves a single parse_document
// call.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Parses one value with optional whitespace around it. Anything left after that is an error, so
  // "1 2" fails at column 3 instead of yielding 1. On failure the half-built tree is dropped.
  std::expected<JsonNode, JsonError> parse_document() {
    JsonNode root;
    skip_ws();
    if (auto e = parse_value(root, kJsonMaxDepth)) return std::unexpected(std::move(*e));
    skip_ws();
    if (i_ < t_.size()) return std::unexpected(peek_error("trailing characters"));
    return root;
  }

 private:
  std::string_view t_;
  // Index of the next unread byte, which is also the number of bytes consumed. It never passes
  // t_.size(), and hex4's subtraction relies on that.
  size_t i_ = 0;
  uint32_t line_ = 1;
  // Index of the first byte of the current line. Together with line_ it changes only in skip_ws,
  // because a raw newline inside a string is refused as a control character.
  size_t line_start_ = 0;

  // Place of byte index k as "consumed up to k" (column = bytes of the line before k).
  JsonPos pos_of(size_t k) const { return JsonPos{line_, static_cast<uint32_t>(k - line_start_)}; }
  // With i_ bytes consumed, i_ - line_start_ is the 1-based column of the last one. Use error()
  // after stepping over the offending byte.
  JsonPos here() const { return pos_of(i_); }                 // last consumed byte
  // Use peek_error() while the offending byte is still unread. In "[1 x" the x is found with i_ at
  // 3, so the error names column 4. At the end of the text the column is clamped to the last byte.
  JsonPos peek_pos() const { return pos_of(std::min(i_ + 1, t_.size())); }  // next byte
  static JsonError at(JsonPos p, std::string msg) {
    msg += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    return JsonError{std::move(msg)};
  }
  JsonError error(std::string msg) const { return at(here(), std::move(msg)); }
  JsonError peek_error(std::string msg) const { return at(peek_pos(), std::move(msg)); }

  void skip_ws() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        // Must follow the increment of i_, so that the first byte after the newline gets column 1.
        line_start_ = i_;
      } else {
        break;
      }
    }
  }
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }

  // Matches what remains of null, true or false once the caller has consumed the first letter. The
  // differing byte is consumed before it is compared, so the error names it: "nulx" fails at
  // column 4. What follows a complete word is left to the caller.
  std::optional<JsonError> parse_ident(std::string_view rest) {
    for (char expect : rest) {
      if (at_end()) return error("EOF while parsing a value");
      char c = t_[i_++];
      if (c != expect) return error("expected ident");
    }
    return std::nullopt;
  }

  // Fills n from the value that begins at i_; callers skip whitespace first, as a blank here would
  // be refused as "expected value". depth is the remaining nesting allowance, and only containers
  // use it up.
  std::optional<JsonError> parse_value(JsonNode& n, int depth) {
    if (at_end()) return peek_error("EOF while parsing a value");
    // Taken before any byte is consumed, since a container may span lines and line_ would then
    // have moved on. The + 1 makes it the 1-based column of the value's first byte.
    n.start = pos_of(i_ + 1);
    char c = peek();
    std::optional<JsonError> e;
    switch (c) {
      case 'n':
        ++i_;
        e = parse_ident("ull");
        n.kind = Json::Kind::Null;
        break;
      case 't':
        ++i_;
        e = parse_ident("rue");
        n.kind = Json::Kind::Bool;
        n.b = true;
        break;
      case 'f':
        ++i_;
        e = parse_ident("alse");
        n.kind = Json::Kind::Bool;
        n.b = false;
        break;
      case '"':
        ++i_;
        n.kind = Json::Kind::String;
        e = parse_string(n.s);
        break;
      case '[':
      case '{':
        // Refuses the bracket before consuming it, which bounds the recursion on hostile nesting.
        // With a limit of 3, two containers may be open inside each other and the third is
        // refused.
        if (depth - 1 == 0) return peek_error("recursion limit exceeded");
        ++i_;
        e = c == '[' ? parse_array(n, depth - 1) : parse_object(n, depth - 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          e = parse_number(n);
        } else {
          return peek_error("expected value");
        }
    }
    if (e) return e;
    // Here the last consumed byte is the value's own last byte: a closing quote or bracket, or a
    // final digit or letter. Whitespace after the value is not consumed yet.
    n.end = here();
    return std::nullopt;
  }

  // Entered with the opening bracket consumed. The check at the top of the loop accepts both an
  // empty array and the end after an element.
  std::optional<JsonError> parse_array(JsonNode& n, int depth) {
    n.kind = Json::Kind::Array;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++i_;
        return std::nullopt;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (at_end()) return peek_error("EOF while parsing a value");
        // Without this check "[1,]" would loop into parse_value and be reported as "expected
        // value" rather than as a trailing comma.
        if (peek() == ']') return peek_error("trailing comma");
      }
      first = false;
      // The element is parsed in place. The reference from back() stays valid because nested calls
      // grow only the child's own vectors, not this one.
      n.items.emplace_back();
      if (auto e = parse_value(n.items.back(), depth)) return e;
    }
  }

  // Fills keys, key_ends and items in step, so that index k describes one member in all three.
  // Members stay in text order and repeated keys are kept: read_record reports a repeat of a known
  // field, while to_json lets the last one win.
  std::optional<JsonError> parse_object(JsonNode& n, int depth) {
    n.kind = Json::Kind::Object;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++i_;
        return std::nullopt;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (at_end()) return peek_error("EOF while parsing a value");
        c = peek();
        if (c == '}') return peek_error("trailing comma");
      }
      first = false;
      if (c != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      if (auto e = parse_string(key)) return e;
      n.keys.push_back(std::move(key));
      // parse_string has just consumed the closing quote, so this is the quote's place, which
      // unknown and duplicate field errors name later.
      n.key_ends.push_back(here());
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      skip_ws();
      n.items.emplace_back();
      if (auto e = parse_value(n.items.back(), depth)) return e;
    }
  }

  std::optional<JsonError> hex4(uint32_t& out) {
    if (t_.size() - i_ < 4) {
      // Moves to the end so that the error names the last byte of the text.
      i_ = t_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return error("invalid escape");
      out = out * 16 + static_cast<uint32_t>(v);
    }
    return std::nullopt;
  }

  // Entered with the opening quote consumed, and returns with the closing quote consumed. Decoded
  // text is appended to out, which is not cleared, so callers pass an empty string.
  std::optional<JsonError> parse_string(std::string& out) {
    for (;;) {
      // Bytes that need no decoding are gathered as a run and copied with one append when a quote,
      // backslash, control character or the end stops them.
      size_t run = i_;
      while (i_ < t_.size()) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // pass for control characters.
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
          continue;
        }
        size_t len = utf8_sequence_length(t_.substr(i_));
        if (len == 0) {
          out.append(t_.data() + run, i_ - run);
          // Steps over the bad byte so that error() names it.
          ++i_;
          return error("invalid unicode code point");
        }
        i_ += len;
      }
      out.append(t_.data() + run, i_ - run);
      if (at_end()) return error("EOF while parsing a string");
      // The byte that stopped the run is consumed first, so an unescaped control character is
      // itself the place named in the error.
      char c = t_[i_++];
      if (c == '"') return std::nullopt;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end()) return error("EOF while parsing a string");
      char esc = t_[i_++];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t n1;
          if (auto e = hex4(n1)) return e;
          uint32_t cp = n1;
          // A code unit from DC00 to DFFF may only be the second half of a pair, so it is refused
          // when it comes first.
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            if (at_end()) return error("EOF while parsing a string");
            if (t_[i_] != '\\') {
              ++i_;
              return error("unexpected end of hex escape");
            }
            ++i_;
            if (at_end()) return error("EOF while parsing a string");
            if (t_[i_] != 'u') {
              ++i_;
              return error("unexpected end of hex escape");
            }
            ++i_;
            uint32_t n2;
            if (auto e = hex4(n2)) return e;
            if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // Checks the JSON grammar by hand first, because the library conversions would also accept forms
  // JSON forbids, such as a leading zero. It stops at the first byte that cannot continue the
  // number and leaves that byte to the caller.
  std::optional<JsonError> parse_number(JsonNode& n) {
    size_t begin = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (at_end()) return error("EOF while parsing a value");
    char c = t_[i_];
    if (c == '0') {
      ++i_;
      // A leading zero must stand alone in the integer part: "01" fails at the 1, while "0", "0.5"
      // and "0e1" pass.
      if (!at_end() && t_[i_] >= '0' && t_[i_] <= '9') return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    } else {
      // Reached only after a minus sign, since parse_value sends nothing else here but digits.
      ++i_;
      return error("invalid number");
    }
    bool is_float = false;
    if (!at_end() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return peek_error("EOF while parsing a value");
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) return peek_error("invalid number");
      while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    if (!at_end() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      // An exponent alone makes the number a float, so "1e2" becomes Float 100 and integer targets
      // refuse it.
      is_float = true;
      ++i_;
      if (!at_end() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (at_end()) return error("EOF while parsing a value");
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) {
        ++i_;
        return error("invalid number");
      }
      while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    std::string_view text = t_.substr(begin, i_ - begin);
    if (!is_float) {
      if (!neg) {
        uint64_t u;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        // from_chars reports overflow through ec. 18446744073709551615 still fits, while one more
        // falls through to the float conversion below.
        if (r.ec == std::errc()) {
          n.kind = Json::Kind::Uint;
          n.u = u;
          return std::nullopt;
        }
      } else {
        int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // "-0" is a float, as a streaming reader sees it: negative zero.
        if (r.ec == std::errc() && v != 0) {
          n.kind = Json::Kind::Int;
          n.i = v;
          return std::nullopt;
        }
      }
      // Integers beyond 64 bits fall back to a float.
    }
    // strtod needs a terminating zero, which a view into the middle of the text does not have.
    std::string copy(text);
    double d = std::strtod(copy.c_str(), nullptr);
    // Overflow such as 1e400 comes back from strtod as infinity and is refused, so a parsed Float
    // is finite.
    if (!std::isfinite(d)) return error("number out of range");
    n.kind = Json::Kind::Float;
    n.d = d;
    return std::nullopt;
  }
};

// Plain decimal text of a double (no exponent), shortest digits, ".0" on whole
// values: how a found float is shown in "invalid type" messages.
std::string describe_float(double d) {
  // The parser yields only finite floats, but a node made from a Json may hold these. Their text
  // has no exponent, which the splitting below depends on.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent counts from after the first digit, so point is one more. 1234.5 is written
  // 1.2345e+03: digits 12345, point 4, giving 1234.5.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int point = exp10 + 1;  // digits before the decimal point
  int len = static_cast<int>(digits.size());
  if (digits == "0") return out + "0.0";
  if (point <= 0) {
    out += "0.";
    // Zeros fill the gap after the decimal point: 0.00125 is 1.25e-03, so point is -2 and two
    // zeros precede 125.
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    // Zeros fill up to the decimal point: 1e21 has one digit and point 22, so 21 zeros follow.
    out.append(static_cast<size_t>(point - len), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// The place just before a value's first byte. A value starting at column 1 gives column 0, and a
// column of 0 stays 0 instead of wrapping around.
JsonPos before(const JsonNode& n) { return JsonPos{n.start.line, n.start.column ? n.start.column - 1 : 0}; }

}  // namespace

// The parser only views text, but the nodes hold copies of its strings, so text need not outlive
// the call.
std::expected<JsonNode, JsonError> json_parse_node(std::string_view text) { return Parser(text).parse_document(); }

// Builds the tree the reader functions expect without going through text. Members come out in key
// order, and a Json object cannot hold duplicates. No places are filled in.
JsonNode json_node_from_value(const Json& value) {
  JsonNode n;
  n.kind = value.kind();
  switch (n.kind) {
    case Json::Kind::Null: break;
    case Json::Kind::Bool: n.b = *value.as_bool(); break;
    case Json::Kind::Int: n.i = std::get<int64_t>(value.variant()); break;
    case Json::Kind::Uint: n.u = std::get<uint64_t>(value.variant()); break;
    case Json::Kind::Float: n.d = std::get<double>(value.variant()); break;
    case Json::Kind::String: n.s = *value.as_string(); break;
    case Json::Kind::Array:
      for (const auto& e : *value.as_array()) n.items.push_back(json_node_from_value(e));
      break;
    case Json::Kind::Object:
      for (const auto& [k, e] : *value.as_object()) {
        n.keys.push_back(k);
        // A placeholder that keeps key_ends as long as keys, since read_record indexes both with
        // the same number.
        n.key_ends.emplace_back();
        n.items.push_back(json_node_from_value(e));
      }
      break;
  }
  // A stored negative integer in the unsigned slot cannot occur; a non-negative
  // one in the signed slot reads as unsigned, as it would from text.
  if (n.kind == Json::Kind::Int && n.i >= 0) {
    // read_unsigned refuses every Int node, so without this a Json(5) made from an int could not
    // be read into a uint8_t.
    n.kind = Json::Kind::Uint;
    n.u = static_cast<uint64_t>(n.i);
  }
  return n;
}

Json JsonNode::to_json() const {
  switch (kind) {
    case Json::Kind::Null: return Json();
    case Json::Kind::Bool: return Json(b);
    case Json::Kind::Int: return Json(i);
    case Json::Kind::Uint: return Json(u);
    case Json::Kind::Float: return Json(d);
    case Json::Kind::String: return Json(s);
    case Json::Kind::Array: {
      JsonArray a;
      a.reserve(items.size());
      for (const auto& e : items) a.push_back(e.to_json());
      return Json(std::move(a));
    }
    case Json::Kind::Object: {
      JsonObject o;
      // Later duplicates replace earlier ones: {"a":1,"a":2} becomes {"a":2}. Members end up
      // sorted by key, so the text order is lost here.
      for (size_t k = 0; k < items.size(); ++k) o.insert_or_assign(keys[k], items[k].to_json());
      return Json(std::move(o));
    }
  }
  return Json();
}

// Names the value found, for use in messages. Scalars show their content, containers only their
// sort.
std::string json_describe(const JsonNode& n) {
  switch (n.kind) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Json::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Json::Kind::Uint: return "integer `" + std::to_string(n.u) + "`";
    case Json::Kind::Float: return "floating point `" + describe_float(n.d) + "`";
    case Json::Kind::String: return describe_string(n.s);
    case Json::Kind::Array: return "sequence";
    case Json::Kind::Object: return "map";
  }
  return "null";
}

// The place is added only when the node has one, so errors on trees built from a Json carry the
// message alone.
JsonError json_error_at(const JsonNode& n, JsonPos pos, std::string message) {
  if (n.has_pos()) message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return JsonError{std::move(message)};
}

JsonError json_invalid_type(const JsonNode& n, std::string_view expected) {
  // A container is refused on sight, before it is read; a scalar once consumed.
  bool container = n.kind == Json::Kind::Array || n.kind == Json::Kind::Object;
  return json_error_at(n, container ? before(n) : n.end,
                       "invalid type: " + json_describe(n) + ", expected " + std::string(expected));
}

JsonError json_invalid_value(const JsonNode& n, std::string_view expected) {
  return json_error_at(n, n.end, "invalid value: " + json_describe(n) + ", expected " + std::string(expected));
}

namespace {

template <class T>
std::optional<JsonError> read_unsigned(const JsonNode& n, T& out, std::string_view name) {
  if (n.kind == Json::Kind::Uint) {
    // Compared at full width before narrowing, so 300 for a u8 is refused rather than stored as
    // 44.
    if (n.u > std::numeric_limits<T>::max()) return json_invalid_value(n, name);
    out = static_cast<T>(n.u);
    return std::nullopt;
  }
  // Both tree builders put non-negative integers under Uint, so Int means negative here: the right
  // type but an impossible value. Floats are a type error, even 1.0.
  if (n.kind == Json::Kind::Int) return json_invalid_value(n, name);
  return json_invalid_type(n, name);
}

template <class T>
std::optional<JsonError> read_signed(const JsonNode& n, T& out, std::string_view name) {
  if (n.kind == Json::Kind::Uint) {
    // The limit is widened to unsigned so that the comparison is not between mixed signs; 128 is
    // refused for an 8-bit type and 127 passes.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return json_invalid_value(n, name);
    out = static_cast<T>(n.u);
    return std::nullopt;
  }
  if (n.kind == Json::Kind::Int) {
    if (n.i < std::numeric_limits<T>::min() || n.i > std::numeric_limits<T>::max()) return json_invalid_value(n, name);
    out = static_cast<T>(n.i);
    return std::nullopt;
  }
  return json_invalid_type(n, name);
}

}  // namespace

std::optional<JsonError> read_json(const JsonNode& n, bool& out) {
  if (n.kind != Json::Kind::Bool) return json_invalid_type(n, "a boolean");
  out = n.b;
  return std::nullopt;
}
std::optional<JsonError> read_json(const JsonNode& n, uint8_t& out) { return read_unsigned(n, out, "u8"); }
std::optional<JsonError> read_json(const JsonNode& n, uint16_t& out) { return read_unsigned(n, out, "u16"); }
std::optional<JsonError> read_json(const JsonNode& n, uint32_t& out) { return read_unsigned(n, out, "u32"); }
std::optional<JsonError> read_json(const JsonNode& n, uint64_t& out) { return read_unsigned(n, out, "u64"); }
std::optional<JsonError> read_json(const JsonNode& n, int32_t& out) { return read_signed(n, out, "i32"); }
std::optional<JsonError> read_json(const JsonNode& n, int64_t& out) { return read_signed(n, out, "i64"); }

std::optional<JsonError> read_json(const JsonNode& n, double& out) {
  switch (n.kind) {
    case Json::Kind::Float: out = n.d; return std::nullopt;
    // Integers are accepted where a float is wanted, but not the reverse. Above 2^53 the
    // conversion may round.
    case Json::Kind::Uint: out = static_cast<double>(n.u); return std::nullopt;
    case Json::Kind::Int: out = static_cast<double>(n.i); return std::nullopt;
    default: return json_invalid_type(n, "f64");
  }
}

std::optional<JsonError> read_json(const JsonNode& n, std::string& out) {
  if (n.kind != Json::Kind::String) return json_invalid_type(n, "a string");
  out = n.s;
  return std::nullopt;
}

std::optional<JsonError> read_json(const JsonNode& n, Json& out) {
  out = n.to_json();
  return std::nullopt;
}

// Reads a record from an array by position or from an object by key, handing each matching node to
// the field's read. Reads that succeeded before an error are not undone, so the targets may be
// partly filled when this fails.
std::optional<JsonError> read_record(const JsonNode& n, const RecordShape& shape, std::span<RecordField> fields) {
  std::string struct_name = "struct " + std::string(shape.name);
  if (n.kind == Json::Kind::Array) {
    std::string with_len = struct_name + " with " + std::to_string(fields.size()) +
                           (fields.size() == 1 ? " element" : " elements");
    for (size_t k = 0; k < fields.size(); ++k) {
      if (k >= n.items.size()) {
        bool rest_defaulted = true;
        // A short array is accepted only if every remaining field is Defaulted. This is stricter
        // than the object form below, where only a missing Required field is an error. Defaulted
        // fields left out get no read call.
        for (size_t r = k; r < fields.size(); ++r)
          if (fields[r].presence != FieldPresence::Defaulted) rest_defaulted = false;
        if (rest_defaulted) break;
        return json_error_at(n, n.end, "invalid length " + std::to_string(n.items.size()) + ", expected " + with_len);
      }
      if (auto e = fields[k].read(n.items[k])) return e;
    }
    if (n.items.size() > fields.size()) {
      // Points at the first surplus element: [1,2,3] for two fields fails at column 6. Without
      // places the message states the length instead.
      if (n.has_pos()) return json_error_at(n, n.items[fields.size()].start, "trailing characters");
      return JsonError{"invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array"};
    }
    return std::nullopt;
  }
  if (n.kind != Json::Kind::Object) return json_invalid_type(n, struct_name);

  std::vector<bool> seen(fields.size(), false);
  for (size_t m = 0; m < n.items.size(); ++m) {
    const std::string& key = n.keys[m];
    size_t f = 0;
    while (f < fields.size() && fields[f].key != key) ++f;
    if (f == fields.size()) {
      // Unknown keys fail only when the shape asks for it, and the message lists the accepted keys
      // in declared order. Otherwise the member is skipped, even if it is repeated.
      if (shape.deny_unknown) {
        std::string expected;
        if (fields.empty()) {
          expected = "there are no fields";
        } else if (fields.size() == 1) {
          expected = "expected `" + std::string(fields[0].key) + "`";
        } else {
          expected = "expected one of ";
          for (size_t k = 0; k < fields.size(); ++k) {
            if (k) expected += ", ";
            expected += "`" + std::string(fields[k].key) + "`";
          }
        }
        return json_error_at(n, n.key_ends[m], "unknown field `" + key + "`, " + expected);
      }
      continue;  // an unknown member was already checked to be well-formed JSON
    }
    // Checked before the second value is read, so a repeat is reported even when its value would
    // be invalid too.
    if (seen[f]) return json_error_at(n, n.key_ends[m], "duplicate field `" + key + "`");
    seen[f] = true;
    if (auto e = fields[f].read(n.items[m])) return e;
  }
  // Runs after all members, so an error in a present member is reported before a missing one. The
  // first missing field in declared order is named, at the object's closing brace.
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!seen[f] && fields[f].presence == FieldPresence::Required)
      return json_error_at(n, n.end, "missing field `" + std::string(fields[f].key) + "`");
  }
  return std::nullopt;
}

std::expected<Json, JsonError> json_value_from_str(std::string_view text) { return read_json_text<Json>(text); }
std::expected<bool, JsonError> bool_from_json(std::string_view text) { return read_json_text<bool>(text); }
std::expected<uint32_t, JsonError> u32_from_json(std::string_view text) { return read_json_text<uint32_t>(text); }

}  // namespace qv
