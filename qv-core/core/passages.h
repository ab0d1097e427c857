// Small text records that the answer, document-tool, report and embedding code
// pass to the shared passage and JSON helpers: a passage of a document page, a
// piece of page text cut for the embedding model, and a file named as the
// source of a work report.
//
// Plain values; copy or move freely, not safe to mutate from two threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// A stretch of a document's text and the page it was read from (0 for text
// without pages; shown as page 1).
struct Passage {
  uint32_t page = 0;
  std::string text;

  friend bool operator==(const Passage&, const Passage&) = default;
};

// A piece of stored page text as cut for the embedding model; it keeps the page
// of the text it was cut from.
struct EmbedChunk {
  uint32_t page = 0;
  std::string text;

  friend bool operator==(const EmbedChunk&, const EmbedChunk&) = default;
};

// A file named in a work report's source list.
struct ReportFileRef {
  std::string file_id;
  std::string name;  // the file's title, without its extension
  std::string ext;   // without the dot

  friend bool operator==(const ReportFileRef&, const ReportFileRef&) = default;
};

}  // namespace qv
