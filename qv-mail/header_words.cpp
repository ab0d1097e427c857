// Encoded words of mail headers, decoded word by word.
#include "qv-mail/header_words.h"

#include <gmime/gmime.h>

#include <vector>

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// A charset name longer than this is no charset; the text stays as written.
constexpr std::size_t kMaxCharsetName = 64;

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value with folding line breaks removed (the white space after them stays).
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One word's base64 payload: padding ends it, stray characters are skipped.
std::string decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "Q" payload; an escape cut at the word's end is decoded with the next word
// of the run (`carry` holds its start).
void decode_q(std::string_view text, std::string& carry, std::string& out) {
  std::string s = carry + std::string(text);
  carry.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= s.size()) {
        carry = s.substr(i);
        return;
      }
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

struct Word {
  std::size_t end = 0;  // one past "?="
  std::string charset;  // lower case, language suffix removed
  char encoding = 0;    // 'b' or 'q'
  std::string_view payload;
};

// The encoded word that starts at `at` ("=?"), if one does.
std::optional<Word> word_at(std::string_view s, std::size_t at) {
  if (s.compare(at, 2, "=?") != 0) return std::nullopt;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 - at - 2 > kMaxCharsetName) return std::nullopt;
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const char enc = static_cast<char>(s[q1 + 1] | 0x20);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  Word w;
  std::string_view cs = s.substr(at + 2, q1 - at - 2);
  for (char c : cs) {
    if (is_wsp(c)) return std::nullopt;
  }
  w.payload = s.substr(q1 + 3, end - q1 - 3);
  for (char c : w.payload) {
    if (is_wsp(c)) return std::nullopt;
  }
  if (const std::size_t star = cs.find('*'); star != std::string_view::npos) cs = cs.substr(0, star);
  w.charset = ascii_lower(cs);
  w.encoding = enc;
  w.end = end + 2;
  return w;
}

// Text that no encoded word declared: UTF-8 as it is, else GMime's fallback
// charsets.
std::string plain_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  char* s = g_mime_utils_decode_8bit(nullptr, bytes.data(), bytes.size());
  std::string out = s ? lossy_utf8(s) : lossy_utf8(bytes);
  g_free(s);
  return out;
}

// Walks the value: `on_text` gets plain stretches, `on_run` the decoded text of
// each run of encoded words, with the position it starts at.
template <typename OnText, typename OnRun>
void scan_words(std::string_view s, OnText on_text, OnRun on_run) {
  std::size_t i = 0;
  std::size_t plain_from = 0;
  while (i < s.size()) {
    std::optional<Word> w = s[i] == '=' ? word_at(s, i) : std::nullopt;
    if (!w) {
      ++i;
      continue;
    }
    if (i > plain_from) on_text(s.substr(plain_from, i - plain_from));
    const std::size_t run_start = i;
    std::string text;
    std::string bytes;
    std::string charset = w->charset;
    std::string carry;
    auto flush = [&] {
      bytes += carry;
      carry.clear();
      text += charset_to_utf8(bytes, charset);
      bytes.clear();
    };
    for (;;) {
      if (w->charset != charset) {
        flush();
        charset = w->charset;
      }
      if (w->encoding == 'b') {
        bytes += carry;
        carry.clear();
        bytes += decode_base64(w->payload);
      } else {
        decode_q(w->payload, carry, bytes);
      }
      i = w->end;
      // White space between two encoded words is not part of the text.
      std::size_t j = i;
      while (j < s.size() && is_wsp(s[j])) ++j;
      std::optional<Word> next = j < s.size() && s[j] == '=' ? word_at(s, j) : std::nullopt;
      if (!next) break;
      w = std::move(next);
    }
    flush();
    on_run(run_start, text);
    plain_from = i;
  }
  if (plain_from < s.size()) on_text(s.substr(plain_from));
}

}  // namespace

std::string charset_to_utf8(std::string_view bytes, std::string_view charset_name) {
  std::string charset = ascii_lower(charset_name);
  // GB2312 and GBK labels routinely carry characters of their superset.
  if (charset == "gb2312" || charset == "gbk" || charset == "x-gbk" || charset == "cp936") charset = "gb18030";
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") {
    return lossy_utf8(bytes);
  }
  GMimeFilter* filter = g_mime_filter_charset_new(charset.c_str(), "UTF-8");
  if (!filter) return lossy_utf8(bytes);
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
  g_object_unref(filter);
  g_mime_stream_write(filtered, bytes.data(), bytes.size());
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out = lossy_utf8(std::string_view(reinterpret_cast<const char*>(arr->data), arr->len));
  g_object_unref(mem);
  return out;
}

std::string decode_header_text(std::string_view raw) {
  const std::string s = unfold(raw);
  std::string out;
  scan_words(
      s, [&](std::string_view t) { out += plain_text(t); }, [&](std::size_t, const std::string& t) { out += t; });
  return out;
}

std::string decode_header_phrases(std::string_view raw) {
  const std::string s = unfold(raw);
  std::string out;
  // Where each run stands decides how its text is written back: a bare phrase
  // becomes a quoted string, text inside a quoted string or a comment is
  // escaped. The state is followed over the plain stretches only.
  bool quoted = false;
  int comment = 0;
  bool escaped = false;
  auto follow = [&](std::string_view t) {
    for (char c : t) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\' && (quoted || comment > 0)) {
        escaped = true;
      } else if (quoted) {
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')' && comment > 0) {
        --comment;
      }
    }
  };
  scan_words(
      s,
      [&](std::string_view t) {
        follow(t);
        out += plain_text(t);
      },
      [&](std::size_t, const std::string& t) {
        std::string body;
        for (char c : t) {
          // A decoded line break or control character must not change the
          // header's structure.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
          const bool special = c == '\\' || (comment > 0 ? (c == '(' || c == ')') : c == '"');
          if (special) body.push_back('\\');
          body.push_back(c);
        }
        out += (quoted || comment > 0) ? body : "\"" + body + "\"";
      });
  return out;
}

std::optional<std::string> raw_parameter(std::string_view v, std::string_view name) {
  std::size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && is_wsp(v[i])) ++i;
    const std::size_t name_from = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';' && !is_wsp(v[i])) ++i;
    const std::string_view pname = v.substr(name_from, i - name_from);
    while (i < v.size() && is_wsp(v[i])) ++i;
    if (i >= v.size() || v[i] != '=') {
      i = v.find(';', i);
      continue;
    }
    ++i;
    while (i < v.size() && is_wsp(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
        ++i;
      }
      if (i < v.size()) ++i;
    } else {
      const std::size_t from = i;
      while (i < v.size() && v[i] != ';') ++i;
      std::string_view t = v.substr(from, i - from);
      while (!t.empty() && is_wsp(t.back())) t.remove_suffix(1);
      value = std::string(t);
    }
    if (ascii_lower(pname) == ascii_lower(name)) return value;
    i = v.find(';', i);
  }
  return std::nullopt;
}

}  // namespace qv::mail
