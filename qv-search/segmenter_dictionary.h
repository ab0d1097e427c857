// The segmenter's dictionary (a prefix tree of every word with its frequency)
// and HMM tables, in one flat image made at build time from the converted
// jieba data and read by the program in place: the first segmenting call of a
// start costs a few page faults, not an unpacking of the word list. The image
// is the host's own byte order and alignment (it is made by the same build for
// the same machine). A view is read-only and may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::search {

// The HMM's score for an impossible state or an unseen character.
inline constexpr double kSegmenterMinScore = -3.14e100;

// One HMM emission: a character and its log probability.
struct SegmenterEmission {
  uint32_t ch;
  uint32_t unused;
  double logp;
};

class SegmenterDictionary {
 public:
  // The view of an image made by make_segmenter_image; none when the image is
  // not one (wrong mark, sizes that do not add up, misaligned bytes).
  static std::optional<SegmenterDictionary> view(std::string_view image);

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
  int64_t word_freq(std::u32string_view w) const;

  double start(int state) const { return start_[static_cast<size_t>(state)]; }
  double trans(int from, int to) const { return trans_[static_cast<size_t>(from) * 4 + static_cast<size_t>(to)]; }
  double emit_p(int state, char32_t c) const;

  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t make_key(int32_t node, char32_t c) { return (static_cast<uint64_t>(node) << 21) | c; }
  static uint64_t slot_of(uint64_t key, int shift) { return (key * 0x9E3779B97F4A7C15ull) >> shift; }

 private:
  uint64_t slot_of(uint64_t key) const { return slot_of(key, shift_); }

  // The root's children by character, for the Basic Multilingual Plane: every
  // position of a text starts its route at the root, so this lookup is the
  // most frequent one.
  std::span<const int32_t> root_;
  std::span<const uint64_t> keys_;
  std::span<const int32_t> vals_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  std::span<const int64_t> freq_;
  std::span<const double> logp_;
  double log_total_ = 0;
  std::span<const double> start_;
  std::span<const double> trans_;
  // Per HMM state, sorted by character.
  std::array<std::span<const SegmenterEmission>, 4> emit_;
};

// The image of the converted data text (the "qvjieba 1" form the build makes
// from the jieba package); an error text when the data is damaged.
std::optional<std::string> make_segmenter_image(std::string_view data_text, std::string& error);

}  // namespace qv::search
