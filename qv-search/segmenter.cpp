// The jieba-kind segmenter. The rules (which characters form a block, how ties
// between routes are broken, how single characters are gathered and handed to
// the HMM) follow the reference segmenter step by step, because the index text
// stored for a document must come out the same on every build: the golden table
// in the tests holds the reference output.
#include "qv-search/segmenter.h"

#include <unicode/uchar.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "qv-search/embedded_data.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// The HMM's score for an impossible state or an unseen character.
constexpr double kMinFloat = -3.14e100;

// HMM states in the order of their letters, so that "larger index" is the tie
// rule of the reference (a tuple compare on the state letter).
enum State { B = 0, E = 1, M = 2, S = 3 };

// An unpacking given up before its end.
struct GivenUp {};
// Words between two asks whether the unpacking is given up: a few milliseconds
// of work even in an unoptimised build.
constexpr size_t kGiveUpCheckWords = 4096;

class Dictionary {
 public:
  // Throws GivenUp once `given_up` (when set) answers true.
  Dictionary(std::string_view compressed, const std::function<bool()>& given_up);

  // Child of `node` by character, or -1. Node 0 is the root (empty prefix).
  int32_t child(int32_t node, char32_t c) const {
    if (node == 0 && c < root_.size()) return root_[c];
    const uint64_t key = make_key(node, c);
    for (uint64_t i = slot_of(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return vals_[i];
      if (keys_[i] == kEmpty) return -1;
    }
  }
  int64_t freq(int32_t node) const { return freq_[static_cast<size_t>(node)]; }
  // log(frequency) - log(total), as the route calculation adds it.
  double logp(int32_t node) const { return logp_[static_cast<size_t>(node)]; }
  double log_total() const { return log_total_; }
  // Frequency of a whole word; 0 when it is only a prefix or absent.
  int64_t word_freq(std::u32string_view w) const {
    int32_t node = 0;
    for (char32_t c : w) {
      node = child(node, c);
      if (node < 0) return 0;
    }
    return freq(node);
  }

  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};
  std::array<std::unordered_map<char32_t, double>, 4> emit;
  double emit_p(int state, char32_t c) const {
    const auto& m = emit[static_cast<size_t>(state)];
    auto it = m.find(c);
    return it == m.end() ? kMinFloat : it->second;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t make_key(int32_t node, char32_t c) { return (static_cast<uint64_t>(node) << 21) | c; }
  uint64_t slot_of(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  int32_t add_child(int32_t node, char32_t c);

  // The root's children by character, for the Basic Multilingual Plane: every
  // position of a text starts its route at the root, so this lookup is the
  // most frequent one. Empty while the dictionary is being built.
  std::vector<int32_t> root_;
  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  std::vector<int64_t> freq_;
  std::vector<double> logp_;
  double log_total_ = 0;
};

[[noreturn]] void bad_data(const char* what) {
  // The data is produced by the build and checked by the tests; damage here
  // means a broken program file, which no caller could work around.
  std::fprintf(stderr, "qv-search: embedded segmenter data damaged (%s)\n", what);
  std::abort();
}

class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  std::string_view must_next() {
    std::string_view line;
    if (!next(line)) bad_data("truncated");
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int64_t parse_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) bad_data("integer");
  return v;
}

double parse_double(std::string_view s) {
  // strtod reads the shortest round-trip text back to the same double.
  std::string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) bad_data("number");
  return v;
}

int state_of(std::string_view s) {
  if (s == "B") return B;
  if (s == "E") return E;
  if (s == "M") return M;
  if (s == "S") return S;
  bad_data("state");
}

std::string decompress(std::string_view compressed) {
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) bad_data("frame");
  std::string out(static_cast<size_t>(size), '\0');
  const size_t got = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(got) || got != out.size()) bad_data("zstd");
  return out;
}

Dictionary::Dictionary(std::string_view compressed, const std::function<bool()>& given_up) {
  const std::string text = decompress(compressed);
  LineReader lines(text);
  if (lines.must_next() != "qvjieba 1") bad_data("header");
  auto total_line = split_spaces(lines.must_next());
  if (total_line.size() != 2 || total_line[0] != "total") bad_data("total");
  const int64_t total = parse_int(total_line[1]);
  auto words_line = split_spaces(lines.must_next());
  if (words_line.size() != 2 || words_line[0] != "words") bad_data("words");
  const auto word_count = static_cast<size_t>(parse_int(words_line[1]));

  // About 1.7 nodes per word; the table stays at most about 60 % full.
  size_t cap = 1;
  while (cap < word_count * 4) cap <<= 1;
  keys_.assign(cap, kEmpty);
  vals_.assign(cap, -1);
  mask_ = cap - 1;
  shift_ = 64 - std::countr_zero(cap);
  freq_.reserve(word_count * 2);
  freq_.push_back(0);

  for (size_t i = 0; i < word_count; ++i) {
    if (i % kGiveUpCheckWords == 0 && given_up && given_up()) throw GivenUp{};
    std::string_view line = lines.must_next();
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos || sp == 0) bad_data("word line");
    const std::u32string word = decode_utf8(line.substr(0, sp));
    int32_t node = 0;
    for (char32_t c : word) node = add_child(node, c);
    freq_[static_cast<size_t>(node)] = parse_int(line.substr(sp + 1));
  }
  std::vector<int32_t> root(0x10000);
  for (char32_t c = 0; c < root.size(); ++c) root[c] = child(0, c);
  root_ = std::move(root);
  log_total_ = std::log(static_cast<double>(total));
  logp_.resize(freq_.size());
  for (size_t i = 0; i < freq_.size(); ++i) {
    // The same two operations, in the same order, as the reference's route step.
    const double f = freq_[i] > 0 ? static_cast<double>(freq_[i]) : 1.0;
    logp_[i] = std::log(f) - log_total_;
  }

  for (auto& row : trans) row.fill(kMinFloat);
  auto start_line = split_spaces(lines.must_next());
  if (start_line.size() != 5 || start_line[0] != "start") bad_data("start");
  for (int s = 0; s < 4; ++s) start[static_cast<size_t>(s)] = parse_double(start_line[static_cast<size_t>(s) + 1]);
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    auto f = split_spaces(line);
    if (f[0] == "trans" && f.size() == 4) {
      trans[static_cast<size_t>(state_of(f[1]))][static_cast<size_t>(state_of(f[2]))] = parse_double(f[3]);
    } else if (f[0] == "emit" && f.size() == 3) {
      auto& table = emit[static_cast<size_t>(state_of(f[1]))];
      const auto n = static_cast<size_t>(parse_int(f[2]));
      table.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        std::string_view e = lines.must_next();
        const size_t sp = e.rfind(' ');
        if (sp == std::string_view::npos) bad_data("emit line");
        const std::u32string ch = decode_utf8(e.substr(0, sp));
        if (ch.size() != 1) bad_data("emit char");
        table.emplace(ch[0], parse_double(e.substr(sp + 1)));
      }
    } else {
      bad_data("record");
    }
  }
}

int32_t Dictionary::add_child(int32_t node, char32_t c) {
  const uint64_t key = make_key(node, c);
  uint64_t i = slot_of(key);
  for (;; i = (i + 1) & mask_) {
    if (keys_[i] == key) return vals_[i];
    if (keys_[i] == kEmpty) break;
  }
  const auto id = static_cast<int32_t>(freq_.size());
  if (freq_.size() * 10 >= keys_.size() * 7 || id >= (1 << 30)) bad_data("too many nodes");
  keys_[i] = key;
  vals_[i] = id;
  freq_.push_back(0);
  return id;
}

// The dictionary once unpacked; never freed, so it outlives every caller. The
// unpacking is under a mutex rather than a once flag so that one given up
// leaves the next caller to start afresh.
std::atomic<const Dictionary*> g_dictionary{nullptr};
std::mutex g_unpacking;

const Dictionary* unpack_dictionary(const std::function<bool()>& given_up) {
  if (const Dictionary* d = g_dictionary.load(std::memory_order_acquire)) return d;
  std::lock_guard lock(g_unpacking);
  if (const Dictionary* d = g_dictionary.load(std::memory_order_acquire)) return d;
  try {
    const Dictionary* d = new Dictionary(embedded_segmenter_data(), given_up);
    g_dictionary.store(d, std::memory_order_release);
    return d;
  } catch (const GivenUp&) {
    return nullptr;
  }
}

const Dictionary& dictionary() { return *unpack_dictionary(nullptr); }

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
  for (int y = 0; y < 4; ++y) v[0][static_cast<size_t>(y)] = d.start[static_cast<size_t>(y)] + d.emit_p(y, s[0]);
  // Possible previous states of each state, in the reference's order.
  static constexpr std::array<std::array<int, 2>, 4> prev = {{{E, S}, {B, M}, {M, B}, {S, E}}};
  for (size_t t = 1; t < n; ++t) {
    for (int y = 0; y < 4; ++y) {
      const double em = d.emit_p(y, s[t]);
      double best = 0;
      int best_y0 = -1;
      for (int y0 : prev[static_cast<size_t>(y)]) {
        const double p = v[t - 1][static_cast<size_t>(y0)] + d.trans[static_cast<size_t>(y0)][static_cast<size_t>(y)] + em;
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

bool preload_segmenter(const std::function<bool()>& given_up) { return unpack_dictionary(given_up) != nullptr; }

}  // namespace qv::search
