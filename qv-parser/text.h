// Decoding of text files: strict UTF-8 with positioned messages, and strict
// UTF-16 (both byte orders) and GB18030 with retries that drop a character cut by
// the read cap. Used by the text and Markdown reader. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "qv-parser/parser.h"

namespace qv::parser {

enum class TextEncoding { Utf16Le, Utf16Be, Gb18030 };

// UTF-8 decoding; with `input_truncated` an incomplete character at the very end
// is dropped. Other faults: Corrupt with the decoder's message.
ParseResult<std::string> decode_utf8(std::string_view bytes, bool input_truncated);

// Strict decoding into UTF-8; with `input_truncated` up to four trailing bytes are
// dropped one by one until decoding succeeds. Failure: Corrupt "文本编码无效".
ParseResult<std::string> decode_with_encoding(std::string_view bytes, TextEncoding encoding, bool input_truncated);

}  // namespace qv::parser
