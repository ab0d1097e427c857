// Character helpers of the keyword index, on top of ICU's property tables and
// its UTF-8 macros.
#include "qv-search/text_chars.h"

#include "qv-base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv::search {

// Each pass of the loop consumes at least one byte and appends exactly one character, so the byte
// count reserved below is an upper bound. "a合" has 4 bytes and gives 2 characters.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and leaves c negative when that sequence is
    // ill-formed.
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) { utf8_append(out, c); }

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  // Three bytes cover every character up to U+FFFF; a run of four-byte characters just makes the
  // string grow.
  out.reserve(chars.size() * 3);
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Ideographs such as 合 are Alphabetic and pass here. The type test below catches numbers that
  // are not, such as ½ (U+00BD), an "other number".
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_english_word(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!is_ascii_letter(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // An ill-formed sequence counts as text, so trimming stops there and its bytes stay in the
    // result.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = n;
  // For a text of white space alone begin has already reached n, so this loop never runs and the
  // result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

size_t char_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  size_t count = 0;
  while (i < n) {
    UChar32 c;
    // An ill-formed sequence counts as one character, so the count equals the length of
    // decode_utf8 for the same text.
    U8_NEXT(s, i, n, c);
    ++count;
  }
  return count;
}

}  // namespace qv::search

namespace qv::search {

std::optional<int32_t> parse_decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Rejects a lone sign as well as an empty text.
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    // The bound is one above INT32_MAX so that "-2147483648" gets through; the check after the
    // sign is applied turns away "2147483648". Stopping here also keeps v far from overflowing 64
    // bits, however many digits follow.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace qv::search
