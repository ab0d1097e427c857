// Normalisation through ICU and English normal forms through libstemmer.
#include "qv-search/normalize.h"

#include <libstemmer.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// Irregular forms replaced only when they are the whole word.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kIrregularForms = {{
    {"men", "man"},
    {"women", "woman"},
    {"feet", "foot"},
    {"teeth", "tooth"},
    {"children", "child"},
    {"went", "go"},
    {"gone", "go"},
    {"paid", "pay"},
    {"bought", "buy"},
    {"brought", "bring"},
}};

// British spellings unified inside words, in this order, each on the result of
// the one before.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSpellingReplacements = {{
    {"colour", "color"},
    {"organis", "organiz"},
    {"cancelled", "canceled"},
    {"cancelling", "canceling"},
    {"centre", "center"},
}};

// Malformed UTF-8 becomes U+FFFD, so bad bytes in a name or query do not stop the conversion. The
// buffer has one unit for each input byte plus one: "é" is two bytes, gets three units and uses
// one.
std::u16string to_utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) {
    // A UTF-16 text never has more units than the UTF-8 text has bytes; only a
    // text over 2 GiB can fail here, which no caller passes.
    std::fprintf(stderr, "qv-search: text conversion failed (%s)\n", u_errorName(err));
    std::abort();
  }
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string to_utf8(std::u16string_view text) {
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so three per unit always suffices.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) {
    std::fprintf(stderr, "qv-search: text conversion failed (%s)\n", u_errorName(err));
    std::abort();
  }
  out.resize(static_cast<size_t>(len));
  return out;
}

// Runs an ICU transformation that may need a larger buffer than first guessed.
template <class F>
std::u16string transform(std::u16string_view src, F&& f) {
  // A first guess of one and a half times the input plus eight. NFKC can exceed it: U+FDFA alone
  // gets 9 units but expands to 18, so the first call overflows and reports 18, and the second
  // runs with 19. `f` may therefore run twice and must give the same result each time.
  std::u16string out(src.size() + src.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions return at once when handed an error code that
    // already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = f(src, out.data(), static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) {
      std::fprintf(stderr, "qv-search: normalisation failed (%s)\n", u_errorName(err));
      std::abort();
    }
    out.resize(static_cast<size_t>(len));
    return out;
  }
  std::fprintf(stderr, "qv-search: normalisation buffer\n");
  std::abort();
}

// The instance belongs to ICU and must not be closed by the caller.
const UNormalizer2* nfkc() {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) {
    std::fprintf(stderr, "qv-search: ICU NFKC data missing (%s)\n", u_errorName(err));
    std::abort();
  }
  return n;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// A stemmer keeps its working buffer inside itself, so each thread gets its own, created at first
// use and deleted when the thread ends. Callers must not delete it or pass it to another thread.
sb_stemmer* thread_stemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) {
    std::fprintf(stderr, "qv-search: Snowball English stemmer unavailable\n");
    std::abort();
  }
  return stemmer.get();
}

// `from` must not be empty, as an empty text is found at every position. The search resumes behind
// the inserted text, so a replacement is never itself replaced.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string normalize_search_text(std::string_view text) {
  if (text.empty()) return {};
  bool plain = true;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) {
      plain = false;
      break;
    }
  }
  // ASCII without capitals is its own normal form: a fast path for English text.
  if (plain) return std::string(text);
  static const UNormalizer2* const norm = nfkc();
  const std::u16string src = to_utf16(text);
  // Composition comes before lowercasing because NFKC can produce capitals: U+2121 becomes "TEL",
  // which only the next step turns into "tel".
  const std::u16string composed = transform(src, [](std::u16string_view s, UChar* dst, int32_t cap, UErrorCode* err) {
    return unorm2_normalize(norm, s.data(), static_cast<int32_t>(s.size()), dst, cap, err);
  });
  const std::u16string lowered = transform(composed, [](std::u16string_view s, UChar* dst, int32_t cap, UErrorCode* err) {
    // The empty locale name is ICU's root locale, so "I" becomes "i" whatever the system's
    // language, and stored names and queries agree across machines.
    return u_strToLower(dst, cap, s.data(), static_cast<int32_t>(s.size()), "", err);
  });
  return to_utf8(lowered);
}

std::string normalize_query(std::string_view query) {
  const std::u32string chars = decode_utf8(normalize_search_text(query));
  std::string out;
  std::u32string piece;
  // Ends a word. Empty pieces are skipped, so runs of white space and those at either end add
  // nothing: "  Foo   Bar " gives "foo bar", and white space alone gives an empty string.
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += encode_utf8(piece);
    piece.clear();
  };
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

// Expects a single word already in lower case, since the tables hold lower-case forms and "Men"
// would not match. The tables run before the stemmer: "colours" becomes "colors", then "color".
std::string english_normal_form(std::string_view word) {
  std::string w(word);
  for (const auto& [form, base] : kIrregularForms) {
    if (w == form) {
      w = std::string(base);
      break;
    }
  }
  for (const auto& [from, to] : kSpellingReplacements) w = replace_all(std::move(w), from, to);
  sb_stemmer* stemmer = thread_stemmer();
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
  if (stem == nullptr) {
    // Only an allocation failure inside the stemmer; the word itself is the
    // closest form there is.
    return w;
  }
  // The stem lies in the stemmer's own buffer, which the next call on this thread overwrites, so
  // it is copied here. The length is valid only after the stem call.
  return std::string(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
}

}  // namespace qv::search
