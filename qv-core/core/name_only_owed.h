// The name-only keyword documents that scans committed file rows for and that
// are not written yet, counted by source and file state.
//
// A large folder recorded by name only (images, cloud files, old Office
// files) has its rows committed at once and its documents written after, for
// seconds; until each is written its file is still work under way, though its
// row already says what it will be. The snapshot is built often and reads
// these counts from memory rather than from the library. Counts begin with
// this run: a mark an earlier run left is counted again when a scan takes up
// what it owes.
//
// Any thread; one lock of its own, never held while another is taken.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

class NameOnlyOwed {
 public:
  // Owed documents by file state ("needs_ocr", "cloud", "legacy").
  using ByState = std::map<std::string, int64_t, std::less<>>;

  // `n` more documents of the source's files in `state` are owed.
  void owe(std::string_view source_id, std::string_view state, int64_t n);
  // One of them was written, or left out because its file changed since.
  void pay(std::string_view source_id, std::string_view state);
  // The source was removed: nothing of it is owed any more.
  void forget(std::string_view source_id);
  // What is owed now, by source id.
  std::map<std::string, ByState, std::less<>> by_source() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ByState, std::less<>> owed_;
};

}  // namespace qv
