// UTF-8 validation that reports where and how a sequence went wrong, so decoding
// messages name the offending byte, and the White_Space property used by every
// trimming rule of the readers.
#include "qv-parser/unicode.h"

#include "qv-base/utf8.h"

namespace qv::parser {

// The first byte sets the width and the range of the second byte, then each following byte is
// checked. It stops at the first fault with valid_up_to at the start of that character, so the
// prefix can be used as it is.
Utf8Check check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // E0 starts at A0 to refuse overlong forms, and ED ends at 9F to refuse surrogates. Further
      // down, F0 refuses overlong forms and F4 values above U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // 80 to C1 and F5 to FF cannot begin a character.
      return {false, i, 1};
    }
    // The second byte has a range that depends on the first; the rest are plain
    // continuation bytes.
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return {false, i, std::nullopt};
      unsigned char c = s[i + k];
      unsigned char klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
      // The length counts the bytes before the wrong one: E4 BD 41 gives 2, as 41 may begin a
      // character of its own.
      if (c < klo || c > khi) return {false, i, k};
    }
    i += width;
  }
  return {true, n, std::nullopt};
}

std::string utf8_error_message(const Utf8Check& check) {
  if (check.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*check.error_len) + " bytes from index " +
           std::to_string(check.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
}

bool is_white_space(char32_t c) { return is_unicode_white_space(c); }

// Does not validate: pos must be inside the text and on a first byte. E3 80 80 gives 3, then 0xC0,
// then 0x3000.
char32_t next_char(std::string_view text, size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (width == 2 ? 0x1F : width == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < width && pos + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += width;
  return c;
}

void append_utf8(std::string& out, char32_t c) { utf8_append(out, c); }

std::string_view trim_white_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_white_space(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Steps back over continuation bytes to the first byte, so that next_char gets a whole
    // character.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_white_space(next_char(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white(std::string_view text) { return trim_white_end(trim_white_start(text)); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  // Every character has exactly one byte that is not a continuation byte.
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

}  // namespace qv::parser
