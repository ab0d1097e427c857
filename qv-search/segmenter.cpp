// The jieba-kind segmenter. The rules (which characters form a block, how ties
// between routes are broken, how single characters are gathered and handed to
// the HMM) follow the reference segmenter step by step, because the index text
// stored for a document must come out the same on every build: the golden table
// in the tests holds the reference output.
#include "qv-search/segmenter.h"

#include <unicode/uchar.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "qv-search/embedded_data.h"
#include "qv-search/segmenter_dictionary.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// The HMM's score for an impossible state or an unseen character.
constexpr double kMinFloat = kSegmenterMinScore;

// HMM states in the order of their letters, so that "larger index" is the tie
// rule of the reference (a tuple compare on the state letter).
enum State { B = 0, E = 1, M = 2, S = 3 };

using Dictionary = SegmenterDictionary;

// Bytes of the image touched between two asks whether a warm-up is given up.
constexpr size_t kWarmUpStep = size_t{1} << 20;
// The system's page size is at least this; touching one byte in each is enough.
constexpr size_t kTouchStride = 4096;

[[noreturn]] void bad_data(const char* what) {
  // The image is produced by the build and checked by the tests; damage here
  // means a broken program file, which no caller could work around.
  std::fprintf(stderr, "qv-search: embedded segmenter data damaged (%s)\n", what);
  std::abort();
}

// The dictionary, a view of the image the program carries; made on first use,
// which costs no unpacking, and never freed, so it outlives every caller.
std::atomic<const Dictionary*> g_dictionary{nullptr};
std::mutex g_making;

const Dictionary& dictionary() {
  if (const Dictionary* d = g_dictionary.load(std::memory_order_acquire)) return *d;
  std::lock_guard lock(g_making);
  if (const Dictionary* d = g_dictionary.load(std::memory_order_acquire)) return *d;
  auto view = SegmenterDictionary::view(embedded_segmenter_image());
  if (!view) bad_data("image");
  const Dictionary* d = new Dictionary(*view);
  g_dictionary.store(d, std::memory_order_release);
  return *d;
}

// Characters of a block that goes through the dictionary: CJK ideographs of
// the basic block, ASCII letters and digits, and + # & . _ % -.
bool is_block_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FD5) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' ||
         c == '-';
}

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Words are spans of the text being cut: every word the segmenter yields,
// search-mode sub-words included, is a run of the input's characters.
class Words {
 public:
  explicit Words(std::u32string_view text) : base_(text.data()) {}
  void add(std::u32string_view word) {
    spans_.push_back(WordSpan{static_cast<uint32_t>(word.data() - base_), static_cast<uint32_t>(word.size())});
  }
  std::vector<WordSpan>& spans() { return spans_; }

 private:
  const char32_t* base_;
  std::vector<WordSpan> spans_;
};

// Best route: for each start, the end of its word (inclusive). Ties go to the
// longer word, as in the reference.
void best_route(const Dictionary& d, std::u32string_view s, std::vector<size_t>& end) {
  const size_t n = s.size();
  thread_local std::vector<double> score;
  score.assign(n + 1, 0.0);
  end.assign(n + 1, 0);
  for (size_t idx = n; idx-- > 0;) {
    bool found = false;
    double best = 0;
    size_t best_x = idx;
    int32_t node = 0;
    for (size_t i = idx; i < n; ++i) {
      node = d.child(node, s[i]);
      if (node < 0) break;
      if (d.freq(node) > 0) {
        const double v = d.logp(node) + score[i + 1];
        if (!found || v >= best) {
          best = v;
          best_x = i;
          found = true;
        }
      }
    }
    if (!found) {
      best = (0.0 - d.log_total()) + score[idx + 1];
      best_x = idx;
    }
    score[idx] = best;
    end[idx] = best_x;
  }
}

void hmm_cut_han(const Dictionary& d, std::u32string_view s, Words& out) {
  const size_t n = s.size();
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<uint8_t, 4>> back(n);
  for (int y = 0; y < 4; ++y) v[0][static_cast<size_t>(y)] = d.start(y) + d.emit_p(y, s[0]);
  // Possible previous states of each state, in the reference's order.
  static constexpr std::array<std::array<int, 2>, 4> prev = {{{E, S}, {B, M}, {M, B}, {S, E}}};
  for (size_t t = 1; t < n; ++t) {
    for (int y = 0; y < 4; ++y) {
      const double em = d.emit_p(y, s[t]);
      double best = 0;
      int best_y0 = -1;
      for (int y0 : prev[static_cast<size_t>(y)]) {
        const double p = v[t - 1][static_cast<size_t>(y0)] + d.trans(y0, y) + em;
        if (best_y0 < 0 || p > best || (p == best && y0 > best_y0)) {
          best = p;
          best_y0 = y0;
        }
      }
      v[t][static_cast<size_t>(y)] = best;
      back[t][static_cast<size_t>(y)] = static_cast<uint8_t>(best_y0);
    }
  }
  int state = v[n - 1][S] >= v[n - 1][E] ? S : E;
  std::vector<uint8_t> pos(n);
  for (size_t t = n; t-- > 0;) {
    pos[t] = static_cast<uint8_t>(state);
    if (t > 0) state = back[t][static_cast<size_t>(state)];
  }
  size_t begin = 0, next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pos[i] == B) {
      begin = i;
    } else if (pos[i] == E) {
      out.add(s.substr(begin, i + 1 - begin));
      next = i + 1;
    } else if (pos[i] == S) {
      out.add(s.substr(i, 1));
      next = i + 1;
    }
  }
  if (next < n) out.add(s.substr(next));
}

// Unknown-word guessing over a run of single characters: Chinese runs go
// through the HMM; elsewhere letters and digits (with a decimal part and a
// percent sign) stay together and the rest comes out as it stands.
void hmm_cut(const Dictionary& d, std::u32string_view s, Words& out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t j = i;
    if (is_han(s[i])) {
      while (j < n && is_han(s[j])) ++j;
      hmm_cut_han(d, s.substr(i, j - i), out);
      i = j;
      continue;
    }
    while (j < n && !is_han(s[j])) ++j;
    std::u32string_view blk = s.substr(i, j - i);
    size_t k = 0, plain = 0;
    while (k < blk.size()) {
      if (!is_ascii_alnum(blk[k])) {
        ++k;
        continue;
      }
      size_t e = k;
      while (e < blk.size() && is_ascii_alnum(blk[e])) ++e;
      if (e + 1 < blk.size() && blk[e] == '.' && is_decimal_digit(blk[e + 1])) {
        e += 2;
        while (e < blk.size() && is_decimal_digit(blk[e])) ++e;
      }
      if (e < blk.size() && blk[e] == '%') ++e;
      if (k > plain) out.add(blk.substr(plain, k - plain));
      out.add(blk.substr(k, e - k));
      k = plain = e;
    }
    if (blk.size() > plain) out.add(blk.substr(plain));
    i = j;
  }
}

// `buf` is the run of single-character route steps gathered so far.
void flush_single_chars(const Dictionary& d, std::u32string_view buf, Words& out) {
  if (buf.empty()) return;
  if (buf.size() == 1) {
    out.add(buf);
  } else if (d.word_freq(buf) == 0) {
    hmm_cut(d, buf, out);
  } else {
    for (size_t i = 0; i < buf.size(); ++i) out.add(buf.substr(i, 1));
  }
}

void cut_block(const Dictionary& d, std::u32string_view s, bool hmm, Words& out) {
  thread_local std::vector<size_t> route;
  best_route(d, s, route);
  size_t buf_start = 0, buf_len = 0;
  auto buf = [&] { return s.substr(buf_start, buf_len); };
  size_t x = 0;
  while (x < s.size()) {
    const size_t y = route[x] + 1;
    // With guessing every single-character step is gathered; without it only
    // ASCII letters and digits are, to come out as one word.
    const bool gather = y - x == 1 && (hmm || is_ascii_alnum(s[x]));
    if (gather) {
      if (buf_len == 0) buf_start = x;
      ++buf_len;
    } else {
      if (buf_len > 0) {
        if (hmm) {
          flush_single_chars(d, buf(), out);
        } else {
          out.add(buf());
        }
        buf_len = 0;
      }
      out.add(s.substr(x, y - x));
    }
    x = y;
  }
  if (buf_len > 0) {
    if (hmm) {
      flush_single_chars(d, buf(), out);
    } else {
      out.add(buf());
    }
  }
}

void cut(const Dictionary& d, std::u32string_view s, bool hmm, Words& out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t j = i;
    if (is_block_char(s[i])) {
      while (j < n && is_block_char(s[j])) ++j;
      cut_block(d, s.substr(i, j - i), hmm, out);
      i = j;
      continue;
    }
    // Outside blocks every character is a word of its own; CR LF stays one.
    while (j < n && !is_block_char(s[j])) ++j;
    for (size_t k = i; k < j; ++k) {
      if (s[k] == '\r' && k + 1 < j && s[k + 1] == '\n') {
        out.add(s.substr(k, 2));
        ++k;
      } else {
        out.add(s.substr(k, 1));
      }
    }
    i = j;
  }
}

}  // namespace

std::vector<WordSpan> segment_spans(std::u32string_view text, SegmentMode mode, bool guess_unknown) {
  const Dictionary& d = dictionary();
  Words words(text);
  cut(d, text, guess_unknown, words);
  if (mode == SegmentMode::Default) return std::move(words.spans());
  std::vector<WordSpan> out;
  out.reserve(words.spans().size() * 2);
  for (const WordSpan& w : words.spans()) {
    const std::u32string_view word = text.substr(w.start, w.length);
    if (w.length > 2) {
      for (uint32_t i = 0; i + 1 < w.length; ++i) {
        if (d.word_freq(word.substr(i, 2)) > 0) out.push_back(WordSpan{w.start + i, 2});
      }
    }
    if (w.length > 3) {
      for (uint32_t i = 0; i + 2 < w.length; ++i) {
        if (d.word_freq(word.substr(i, 3)) > 0) out.push_back(WordSpan{w.start + i, 3});
      }
    }
    out.push_back(w);
  }
  return out;
}

std::vector<std::u32string> segment_chars(std::u32string_view text, SegmentMode mode, bool guess_unknown) {
  std::vector<std::u32string> out;
  for (const WordSpan& w : segment_spans(text, mode, guess_unknown)) out.emplace_back(text.substr(w.start, w.length));
  return out;
}

std::vector<std::string> segment_text(std::string_view text, SegmentMode mode, bool guess_unknown) {
  const std::u32string chars = decode_utf8(text);
  std::vector<std::string> out;
  for (const WordSpan& w : segment_spans(chars, mode, guess_unknown)) {
    out.push_back(encode_utf8(std::u32string_view(chars).substr(w.start, w.length)));
  }
  return out;
}

void preload_segmenter() { (void)dictionary(); }

bool preload_segmenter(const std::function<bool()>& given_up) {
  if (g_dictionary.load(std::memory_order_acquire)) return true;
  // The image's pages are read in once, so the first search after a start
  // takes none of them from the disk.
  const std::string_view image = embedded_segmenter_image();
  unsigned char sum = 0;
  for (size_t at = 0; at < image.size(); at += kTouchStride) {
    if (at % kWarmUpStep == 0 && given_up && given_up()) return false;
    sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(*static_cast<const volatile char*>(image.data() + at)));
  }
  (void)sum;
  (void)dictionary();
  return true;
}

}  // namespace qv::search
