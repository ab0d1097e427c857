// The segmenter dictionary's image: made once by the build from the converted
// jieba text, read by the program where it lies.
#include "qv-search/segmenter_dictionary.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// The image's first bytes; the last one is the layout's version.
constexpr char kMark[8] = {'q', 'v', 's', 'e', 'g', 'i', 'm', 1};
// Characters whose root children are kept in a plain array.
constexpr size_t kRootChars = 0x10000;

// Fixed-size head of the image: make_image writes it first and view() reads it through a pointer
// cast. Field order and sizes are therefore part of the stored layout, and a change here needs a
// new last byte in kMark so that images of the old layout are refused.
struct Header {
  char mark[8];
  uint64_t cap;    // slots of the child table, a power of two
  uint64_t nodes;  // nodes of the prefix tree, the root included
  uint64_t emit_count[4];
  int64_t shift;
  double log_total;
  double start[4];
  double trans[16];
};
// The arrays follow the header directly, so a size that is a multiple of 8 keeps the first of them
// as well aligned as the image itself.
static_assert(sizeof(Header) % 8 == 0);

// HMM states in the order of their letters (B, E, M, S).
int state_of(std::string_view s) {
  if (s == "B") return 0;
  if (s == "E") return 1;
  if (s == "M") return 2;
  if (s == "S") return 3;
  return -1;
}

// Thrown by the parsing helpers and turned into the error text by make_segmenter_image. The
// pointer is kept without a copy, so it must name a string literal.
struct Bad {
  const char* what;
};

// Hands out lines as views into the text, which must outlive them. A newline at the very end of
// the text does not produce an extra empty line.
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
    if (!next(line)) throw Bad{"truncated"};
    return line;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Splits at every single space and keeps empty fields: "a  b" gives "a", "" and "b". An empty line
// gives one empty field, so callers may read element 0 without a check.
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

// The whole field must be the number: "12x", an empty field and a value beyond 64 bits all throw.
int64_t parse_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) throw Bad{"integer"};
  return v;
}

double parse_double(std::string_view s) {
  // strtod reads the shortest round-trip text back to the same double.
  std::string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) throw Bad{"number"};
  return v;
}

// The prefix tree as the build makes it: an open-addressed table of
// (node, character) -> child.
class TreeBuilder {
 public:
  // Sizes the table to at least four slots per word: 1000 words give 4096 slots. The shift is 64
  // minus the number of slot bits (here 52), so slot_of keeps just the top 12 bits of the product.
  // The root takes id 0 and has a frequency entry but no slot.
  explicit TreeBuilder(size_t words) {
    size_t cap = 2;
    while (cap < words * 4) cap <<= 1;
    keys_.assign(cap, SegmenterDictionary::kEmpty);
    vals_.assign(cap, -1);
    shift_ = 64 - std::countr_zero(cap);
    freq_.reserve(words * 2);
    freq_.push_back(0);
  }
  // Returns the existing child or makes one by linear probing. Ids are handed out in order of
  // creation, so an id is also the index into freq_.
  int32_t add_child(int32_t node, char32_t c) {
    const uint64_t key = SegmenterDictionary::make_key(node, c);
    const uint64_t mask = keys_.size() - 1;
    uint64_t i = SegmenterDictionary::slot_of(key, shift_);
    for (;; i = (i + 1) & mask) {
      if (keys_[i] == key) return vals_[i];
      if (keys_[i] == SegmenterDictionary::kEmpty) break;
    }
    const auto id = static_cast<int32_t>(freq_.size());
    // Keeps the table at most about 70 % full, which guarantees the empty slot that ends every
    // failed probe. With 4096 slots, the insert that finds 2868 nodes throws. The id limit keeps
    // make_key's shifted node well inside 64 bits and clear of kEmpty.
    if (freq_.size() * 10 >= keys_.size() * 7 || id >= (1 << 30)) throw Bad{"too many nodes"};
    keys_[i] = key;
    vals_[i] = id;
    freq_.push_back(0);
    return id;
  }
  void set_freq(int32_t node, int64_t f) { freq_[static_cast<size_t>(node)] = f; }
  int32_t child(int32_t node, char32_t c) const {
    const uint64_t key = SegmenterDictionary::make_key(node, c);
    const uint64_t mask = keys_.size() - 1;
    for (uint64_t i = SegmenterDictionary::slot_of(key, shift_);; i = (i + 1) & mask) {
      if (keys_[i] == key) return vals_[i];
      if (keys_[i] == SegmenterDictionary::kEmpty) return -1;
    }
  }
  // The same table in the fewest slots that keep it at most 70 % full, so the
  // program carries no empty quarter of it.
  void shrink() {
    // Same fill limit as add_child: 1400 nodes fit 2048 slots (14000 < 14336), while 2000 nodes
    // need 4096.
    size_t cap = 2;
    while (freq_.size() * 10 >= cap * 7) cap <<= 1;
    if (cap >= keys_.size()) return;
    const int shift = 64 - std::countr_zero(cap);
    std::vector<uint64_t> keys(cap, SegmenterDictionary::kEmpty);
    std::vector<int32_t> vals(cap, -1);
    for (size_t s = 0; s < keys_.size(); ++s) {
      if (keys_[s] == SegmenterDictionary::kEmpty) continue;
      // Slots depend on the shift, so each entry is hashed again. Keys are unique, so the first
      // empty slot is right without comparing. Child ids stay as they were, and freq_ needs no
      // change.
      uint64_t i = SegmenterDictionary::slot_of(keys_[s], shift);
      while (keys[i] != SegmenterDictionary::kEmpty) i = (i + 1) & (cap - 1);
      keys[i] = keys_[s];
      vals[i] = vals_[s];
    }
    keys_ = std::move(keys);
    vals_ = std::move(vals);
    shift_ = shift;
  }

  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  int shift_ = 64;
  std::vector<int64_t> freq_;
};

// Appends the raw bytes in the host's own layout, so T must be trivially copyable.
template <class T>
void put(std::string& out, const T* data, size_t count) {
  out.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}

// Parses the text in a fixed order: mark, total, word count, the words, the start line, then trans
// and emit records in whatever order they come. It then writes header and arrays in the sequence
// in which view() takes them; the two must change together.
std::string make_image(std::string_view text) {
  LineReader lines(text);
  if (lines.must_next() != "qvjieba 1") throw Bad{"header"};
  auto total_line = split_spaces(lines.must_next());
  if (total_line.size() != 2 || total_line[0] != "total") throw Bad{"total"};
  const int64_t total = parse_int(total_line[1]);
  auto words_line = split_spaces(lines.must_next());
  if (words_line.size() != 2 || words_line[0] != "words") throw Bad{"words"};
  const auto word_count = static_cast<size_t>(parse_int(words_line[1]));

  TreeBuilder tree(word_count);
  for (size_t i = 0; i < word_count; ++i) {
    std::string_view line = lines.must_next();
    // Cut at the last space, so a word may itself contain spaces.
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos || sp == 0) throw Bad{"word line"};
    const std::u32string word = decode_utf8(line.substr(0, sp));
    int32_t node = 0;
    for (char32_t c : word) node = tree.add_child(node, c);
    // Only the node of the last character gets the frequency. Nodes passed on the way keep 0
    // unless they are words themselves, which is how a mere prefix is told from a word.
    tree.set_freq(node, parse_int(line.substr(sp + 1)));
  }
  // Must come before the header is filled, since cap and shift describe the final table.
  tree.shrink();

  Header h{};
  std::memcpy(h.mark, kMark, sizeof kMark);
  h.cap = tree.keys_.size();
  h.nodes = tree.freq_.size();
  h.shift = tree.shift_;
  h.log_total = std::log(static_cast<double>(total));
  std::vector<double> logp(tree.freq_.size());
  for (size_t i = 0; i < tree.freq_.size(); ++i) {
    // The same two operations, in the same order, as the reference's route step.
    const double f = tree.freq_[i] > 0 ? static_cast<double>(tree.freq_[i]) : 1.0;
    logp[i] = std::log(f) - h.log_total;
  }
  std::vector<int32_t> root(kRootChars);
  // Holds -1 where no word starts with the character, the same answer the hashed lookup gives.
  // Characters from 0x10000 up are found through the table instead.
  for (char32_t c = 0; c < root.size(); ++c) root[c] = tree.child(0, c);

  // Transitions the data does not list keep the score of an impossible step.
  std::fill(std::begin(h.trans), std::end(h.trans), kSegmenterMinScore);
  auto start_line = split_spaces(lines.must_next());
  if (start_line.size() != 5 || start_line[0] != "start") throw Bad{"start"};
  for (size_t s = 0; s < 4; ++s) h.start[s] = parse_double(start_line[s + 1]);
  std::array<std::vector<SegmenterEmission>, 4> emit;
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    auto f = split_spaces(line);
    if (f[0] == "trans" && f.size() == 4) {
      const int from = state_of(f[1]), to = state_of(f[2]);
      if (from < 0 || to < 0) throw Bad{"state"};
      // Row is the state left, column the state entered, as SegmenterDictionary::trans reads it: B
      // to E lands at 0 * 4 + 1 = 1.
      h.trans[from * 4 + to] = parse_double(f[3]);
    } else if (f[0] == "emit" && f.size() == 3) {
      const int state = state_of(f[1]);
      if (state < 0) throw Bad{"state"};
      auto& table = emit[static_cast<size_t>(state)];
      const auto n = static_cast<size_t>(parse_int(f[2]));
      for (size_t i = 0; i < n; ++i) {
        std::string_view e = lines.must_next();
        // The last space is the separator, so the space character can have an emission of its own.
        const size_t sp = e.rfind(' ');
        if (sp == std::string_view::npos) throw Bad{"emit line"};
        const std::u32string ch = decode_utf8(e.substr(0, sp));
        if (ch.size() != 1) throw Bad{"emit char"};
        table.push_back(SegmenterEmission{static_cast<uint32_t>(ch[0]), 0, parse_double(e.substr(sp + 1))});
      }
    } else {
      throw Bad{"record"};
    }
  }
  for (size_t s = 0; s < 4; ++s) {
    // A character listed twice keeps its first score.
    auto& t = emit[s];
    // emit_p searches by bisection and needs this order. The sort must be stable because unique
    // keeps the first of equal neighbours: a character listed with -5 and then -7 keeps -5.
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.ch < b.ch; });
    t.erase(std::unique(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.ch == b.ch; }), t.end());
    h.emit_count[s] = t.size();
  }

  std::string out;
  put(out, &h, 1);
  put(out, root.data(), root.size());
  put(out, tree.keys_.data(), tree.keys_.size());
  put(out, tree.vals_.data(), tree.vals_.size());
  put(out, tree.freq_.data(), tree.freq_.size());
  put(out, logp.data(), logp.size());
  for (const auto& t : emit) put(out, t.data(), t.size());
  return out;
}

// Takes `count` values of T from the front of `rest`; false when it is too short or misaligned.
template <class T>
bool take(std::string_view& rest, uint64_t count, std::span<const T>& out) {
  if (reinterpret_cast<uintptr_t>(rest.data()) % alignof(T) != 0) return false;
  // Dividing the remaining size, rather than multiplying the count, keeps a huge count from
  // overflowing past the check.
  if (count > rest.size() / sizeof(T)) return false;
  out = std::span<const T>(reinterpret_cast<const T*>(rest.data()), static_cast<size_t>(count));
  rest.remove_prefix(static_cast<size_t>(count) * sizeof(T));
  return true;
}

}  // namespace

// Copies nothing but a few scalars: the spans, start_ and trans_ included, point into the image,
// which must outlive the returned object.
std::optional<SegmenterDictionary> SegmenterDictionary::view(std::string_view image) {
  if (image.size() < sizeof(Header) || reinterpret_cast<uintptr_t>(image.data()) % alignof(Header) != 0)
    return std::nullopt;
  const auto* h = reinterpret_cast<const Header*>(image.data());
  if (std::memcmp(h->mark, kMark, sizeof kMark) != 0) return std::nullopt;
  // The lookup relies on these: mask_ is cap - 1, which wraps correctly only for a power of two,
  // and a shift that disagrees with cap would give slots outside the table. An even cap also keeps
  // the 8-byte arrays after the 4-byte vals_ aligned.
  if (h->cap < 2 || !std::has_single_bit(h->cap) || h->shift != 64 - std::countr_zero(h->cap) || h->nodes == 0)
    return std::nullopt;
  SegmenterDictionary d;
  std::string_view rest = image.substr(sizeof(Header));
  if (!take(rest, kRootChars, d.root_) || !take(rest, h->cap, d.keys_) || !take(rest, h->cap, d.vals_) ||
      !take(rest, h->nodes, d.freq_) || !take(rest, h->nodes, d.logp_))
    return std::nullopt;
  for (size_t s = 0; s < 4; ++s) {
    if (!take(rest, h->emit_count[s], d.emit_[s])) return std::nullopt;
  }
  // Left-over bytes mean the counts do not describe this image.
  if (!rest.empty()) return std::nullopt;
  d.mask_ = h->cap - 1;
  d.shift_ = static_cast<int>(h->shift);
  d.log_total_ = h->log_total;
  d.start_ = std::span<const double>(h->start, 4);
  d.trans_ = std::span<const double>(h->trans, 16);
  return d;
}

// Walks one node per character and stops at the first missing child. An empty word ends at the
// root, whose frequency the builder leaves at 0.
int64_t SegmenterDictionary::word_freq(std::u32string_view w) const {
  int32_t node = 0;
  for (char32_t c : w) {
    node = child(node, c);
    if (node < 0) return 0;
  }
  return freq(node);
}

// Bisects the state's sorted table. lower_bound gives the first entry not below c, so the entry
// must still be compared with c before its score counts.
double SegmenterDictionary::emit_p(int state, char32_t c) const {
  const auto& t = emit_[static_cast<size_t>(state)];
  auto it = std::lower_bound(t.begin(), t.end(), static_cast<uint32_t>(c),
                             [](const SegmenterEmission& e, uint32_t ch) { return e.ch < ch; });
  return it == t.end() || it->ch != c ? kSegmenterMinScore : it->logp;
}

// Only Bad becomes an error text; other exceptions, such as a failed allocation, pass through.
// `error` is left untouched on success.
std::optional<std::string> make_segmenter_image(std::string_view data_text, std::string& error) {
  try {
    return make_image(data_text);
  } catch (const Bad& b) {
    error = b.what;
    return std::nullopt;
  }
}

}  // namespace qv::search
