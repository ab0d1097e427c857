// Snippet windows and marks.
#include "qv-search/snippet.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// Returns ICU's shared instance, which belongs to ICU and must not be closed. Without the data no
// folding is possible, so the process stops here.
const UNormalizer2* nfkc() {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) {
    std::fprintf(stderr, "qv-search: ICU NFKC data missing (%s)\n", u_errorName(err));
    std::abort();
  }
  return n;
}

// Appends the folded form of one character: its NFKC form, then the full
// lower-case mapping of each character of that, character by character.
void fold_char(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  static const UNormalizer2* const norm = nfkc();
  // Two units hold any single character, a surrogate pair included.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  // One character's NFKC form is short (the longest, U+FDFA, has 18 units).
  UChar composed[64];
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = unorm2_normalize(norm, src, src_len, composed, 64, &err);
  if (U_FAILURE(err)) {
    // A character ICU cannot normalise stands for itself, so it can still match unfolded.
    out.push_back(c);
    return;
  }
  int32_t i = 0;
  while (i < len) {
    UChar32 ch;
    U16_NEXT(composed, i, len, ch);
    UChar one[2];
    int32_t one_len = 0;
    U16_APPEND_UNSAFE(one, one_len, ch);
    UChar lower[16];
    UErrorCode lerr = U_ZERO_ERROR;
    const int32_t lower_len = u_strToLower(lower, 16, one, one_len, "", &lerr);
    if (U_FAILURE(lerr)) {
      out.push_back(static_cast<char32_t>(ch));
      continue;
    }
    int32_t k = 0;
    while (k < lower_len) {
      UChar32 lc;
      U16_NEXT(lower, k, lower_len, lc);
      out.push_back(static_cast<char32_t>(lc));
    }
  }
}

}  // namespace

// Works in three steps: fold the text while recording where each folded character came from, find
// the words there as ranges of stored characters, then cut the window and write it with marks.
std::string make_snippet(std::string_view text, const std::vector<std::string>& words, size_t width) {
  const std::u32string chars = decode_utf8(text);
  const size_t n = chars.size();
  std::u32string folded;
  std::vector<size_t> origin;
  folded.reserve(n);
  origin.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    fold_char(chars[i], folded);
    // Gives each folded character just added the index of its source. "㎏A" folds to "kga" with
    // origins 0, 0, 1.
    origin.resize(folded.size(), i);
  }

  std::vector<std::pair<size_t, size_t>> ranges;
  for (const auto& word_text : words) {
    const std::u32string word = decode_utf8(word_text);
    const size_t m = word.size();
    if (m == 0 || m > folded.size()) continue;
    // Moves on by one character even after a match, so overlapping occurrences are found: "aa" in
    // "aaa" gives [0,2) and [1,3), merged below into [0,3).
    for (size_t k = 0; k + m <= folded.size(); ++k) {
      if (std::equal(word.begin(), word.end(), folded.begin() + static_cast<ptrdiff_t>(k))) {
        // Half-open range of stored characters. A match on part of an expanded character covers
        // the whole of it: "g" inside "㎏" marks "㎏".
        ranges.emplace_back(origin[k], origin[k + m - 1] + 1);
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& r : ranges) {
    // Ranges that merely touch are joined too, so [0,2) and [2,4) get one pair of marks.
    if (merged.empty() || r.first > merged.back().second) {
      merged.push_back(r);
    } else {
      merged.back().second = std::max(merged.back().second, r.second);
    }
  }

  size_t from = 0, to = n;
  if (n > width) {
    const size_t first = merged.empty() ? 0 : merged.front().first;
    // Leaves a third of the window before the first match. With width 80 and a match at 100, the
    // window starts at 100 - 26 = 74; if the text has only 120 characters, the next line moves it
    // back to 40 so that it stays full.
    from = first > width / 3 ? first - width / 3 : 0;
    from = std::min(from, n - width);
    to = from + width;
  }

  std::string out;
  if (from > 0) out += "…";
  size_t cursor = from;
  auto write = [&](size_t a, size_t b) {
    for (size_t i = a; i < b; ++i) append_utf8(out, chars[i]);
  };
  for (const auto& [start, end] : merged) {
    if (end <= from || start >= to) continue;
    // A match cut by the window's edge is marked for its visible part only.
    const size_t s = std::max(start, from), e = std::min(end, to);
    write(cursor, s);
    out += "【";
    write(s, e);
    out += "】";
    cursor = e;
  }
  write(cursor, to);
  if (to < n) out += "…";
  return out;
}

}  // namespace qv::search
