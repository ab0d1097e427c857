// The Chinese word segmenter of the keyword index, of the jieba kind: a prefix
// dictionary, a graph of every dictionary word that starts at each character, the
// most probable route through it, and an HMM (Viterbi) that guesses words the
// dictionary lacks. Its dictionary and HMM tables are an image made at build
// time and read where it lies in the program file, so no call waits for an
// unpacking; the segmenter is shared read-only, and every function here may
// run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::search {

enum class SegmentMode {
  Default,  // each character in exactly one word (precise mode)
  Search,   // before each word of more than two (three) characters, its two
            // (three) character dictionary sub-words as well
};

// Cuts a UTF-8 text into words. `guess_unknown` turns the HMM guessing of
// unknown words on. White space outside Chinese and ASCII runs comes out as
// words of its own. Ill-formed UTF-8 reads as U+FFFD. Never fails.
std::vector<std::string> segment_text(std::string_view text, SegmentMode mode, bool guess_unknown);

// One word: a run of `length` characters of the text from `start`.
struct WordSpan {
  uint32_t start;
  uint32_t length;
};

// The words as spans of the text, without copying them. Texts longer than
// 4 Gi characters are not supported (the index cuts pages into short chunks).
std::vector<WordSpan> segment_spans(std::u32string_view text, SegmentMode mode, bool guess_unknown);

// The same on characters; the words are runs of characters.
std::vector<std::u32string> segment_chars(std::u32string_view text, SegmentMode mode, bool guess_unknown);

// Makes the dictionary's view now (the first call makes it otherwise; either
// costs no unpacking).
void preload_segmenter();

// Reads the image's pages in from the program file, so the first search after
// a start takes none from the disk, then makes the view; given up as soon as
// `given_up` answers true (asked every megabyte read, well under 250 ms
// apart): false then, and nothing is left half made. True at once when the
// view is already made.
bool preload_segmenter(const std::function<bool()>& given_up);

}  // namespace qv::search
