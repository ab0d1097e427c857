// The messages between the program and its document reader process: a request
// (a file path and the limits to read it with) and its answer (the parsed
// document or the parse error). Each message is one frame: a 4-byte
// little-endian length, then that many bytes. Strings are a 4-byte length and
// their bytes; numbers are little-endian.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-parser/parser.h"

namespace qv::parser {

// The largest frame either side accepts: a document's text is at most
// 5,000,000 characters (20 MB of UTF-8) plus page numbers and metadata, so a
// longer frame is a fault of the other side.
inline constexpr uint32_t kMaxWireFrame = 64u << 20;

struct ReadRequest {
  std::string path;
  ParseLimits limits;
  // Whether the document may be read with the reader's page helper threads:
  // only while no other document is being read, since helpers cost more
  // processor time than reading in series and gain nothing when every
  // processor is busy anyway.
  bool page_helpers = true;
};

std::string encode_request(const ReadRequest& request);
std::optional<ReadRequest> decode_request(std::string_view frame);

std::string encode_answer(const ParseResult<ParsedDocument>& answer);
std::optional<ParseResult<ParsedDocument>> decode_answer(std::string_view frame);

// The exit status of a reader whose allocation failed: it passed its memory
// cap, and the program tells the document's failure as the memory limit's.
inline constexpr int kReaderExitMemory = 4;

// Prefixes the frame body with its length.
std::string frame(std::string body);

}  // namespace qv::parser
