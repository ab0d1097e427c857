// The text and Markdown reader: detects the encoding (byte-order marks, UTF-8,
// else GB18030), decodes strictly, and in Markdown mode keeps only the visible
// text of a CommonMark document (no extensions), one page in all.
#include "qv-parser/text.h"

#include <cmark.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "qv-parser/budget.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"

namespace qv::parser {
namespace {

// A cut at the read cap can split at most one character; a GB18030 or UTF-16
// character is at most four bytes, so at most four bytes are dropped.
constexpr size_t kMaxDecodeAttempts = 5;

const char* kInvalidEncoding = "文本编码无效";

// Walks the bytes as 16-bit units and joins surrogate pairs. An odd length or an unpaired
// surrogate fails the whole call, and out may then hold a partial result. The caller strips any
// byte-order mark first.
bool decode_utf16(std::string_view bytes, bool little_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  out.clear();
  // A two-byte unit needs at most three bytes in UTF-8 and a four-byte pair needs four, so one and
  // a half times the input always has room.
  out.reserve(bytes.size() + bytes.size() / 2);
  auto unit = [&](size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converts in two steps, GB18030 to UTF-16 and then UTF-16 to UTF-8. Empty input succeeds with
// empty output and opens no converter.
bool decode_gb18030(std::string_view bytes, std::string& out) {
  out.clear();
  if (bytes.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open("gb18030", &status));
  if (U_FAILURE(status)) return false;
  // Stop at the first malformed or unmapped sequence: a replacement character
  // would hide a wrong guess of the encoding.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  // No GB18030 sequence gives more UTF-16 units than it has bytes: one or two bytes give one unit,
  // four bytes at most two. The extra unit is for the terminator ICU writes.
  std::u16string wide(bytes.size() + 1, u'\0');
  int32_t len = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return false;
  int32_t need = 0;
  UErrorCode st2 = U_ZERO_ERROR;
  // A sizing call without a buffer: ICU puts the needed length in need and sets the overflow
  // status, which is expected here and not a failure.
  u_strToUTF8(nullptr, 0, &need, wide.data(), len, &st2);
  if (st2 != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st2)) return false;
  out.resize(static_cast<size_t>(need));
  st2 = U_ZERO_ERROR;
  // The buffer has exactly the needed size, so there is no room for a terminator. ICU only warns
  // about that, and U_SUCCESS accepts warnings.
  u_strToUTF8(out.data(), need, &need, wide.data(), len, &st2);
  return U_SUCCESS(st2);
}

// The paragraphs of a tight list's items are not paragraphs of their own: the
// item's end already ends the line.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// Appends the visible text of a CommonMark document; false when a push was cut.
std::expected<bool, ParseError> markdown_to_text(const std::string& source, std::string& out, ParseBudget& budget) {
  struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
  };
  struct IterFree {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
  };
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parse_document(source.data(), source.size(), CMARK_OPT_DEFAULT));
  if (!doc) return std::unexpected(ParseError::corrupt("Markdown 解析失败"));
  // Declared after the tree, so the iterator is freed before the nodes it walks.
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc.get()));
  cmark_event_type ev;
  // Containers are reported on entry and on exit, leaves on entry only. So text is taken on entry,
  // and the line end of a paragraph, heading or item on exit, after its children. Raw HTML and
  // link targets reach no case and leave no output.
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto type = cmark_node_get_type(node);
    std::string_view piece;
    bool has_piece = false, newline_after = false;
    if (ev == CMARK_EVENT_ENTER) {
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          if (const char* lit = cmark_node_get_literal(node)) piece = lit;
          has_piece = true;
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_THEMATIC_BREAK:
          piece = "\n";
          has_piece = true;
          break;
        case CMARK_NODE_CODE_BLOCK:
          // A leaf here: its contents, then the end of the block.
          if (const char* lit = cmark_node_get_literal(node)) piece = lit;
          has_piece = true;
          newline_after = true;
          break;
        default:
          break;
      }
    } else if (ev == CMARK_EVENT_EXIT) {
      // A tight list of a and b gives "a\nb\n", one LF per item. In a loose list the paragraph
      // adds its own LF, so an empty line follows each item.
      if ((type == CMARK_NODE_PARAGRAPH && !in_tight_item(node)) || type == CMARK_NODE_HEADING ||
          type == CMARK_NODE_ITEM) {
        piece = "\n";
        has_piece = true;
      }
    }
    if (has_piece) {
      auto cut = budget.push_text(out, piece);
      if (!cut) return std::unexpected(cut.error());
      if (*cut) return false;
    }
    if (newline_after) {
      auto cut = budget.push_text(out, "\n");
      if (!cut) return std::unexpected(cut.error());
      if (*cut) return false;
    }
  }
  return true;
}

// A heading that only repeats the start of the first paragraph is dropped, so
// the page does not begin with the same words twice.
void drop_repeated_heading(std::string_view source, std::string& out) {
  // The test needs the Markdown source, since the heading marker is no longer in out.
  std::string_view lead = trim_white_start(source);
  if (lead.empty() || lead.front() != '#') return;
  auto lf = out.find('\n');
  if (lf == std::string::npos) return;
  // Both first and rest are views into out, so out must stay unchanged until the final copy has
  // been made from them.
  std::string_view first = trim_white(std::string_view(out).substr(0, lf));
  std::string_view rest = std::string_view(out).substr(lf + 1);
  // Leading LF, space, TAB and ideographic space go.
  while (!rest.empty()) {
    if (rest.front() == '\n' || rest.front() == ' ' || rest.front() == '\t') {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u3000")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  // Example: the heading 报告 followed by 报告正文 leaves only 报告正文. Without the minimum of two
  // characters an empty first line would match any text.
  if (char_count(first) >= 2 && rest.starts_with(first)) out = std::string(rest);
}

}  // namespace

ParseResult<std::string> decode_utf8(std::string_view bytes, bool input_truncated) {
  auto check = check_utf8(bytes);
  if (check.ok) return std::string(bytes);
  // No error length means the bytes just end inside a character, so the valid prefix is kept. A
  // wrong byte is an error even in cut input.
  if (input_truncated && !check.error_len) return std::string(bytes.substr(0, check.valid_up_to));
  return std::unexpected(ParseError::corrupt(utf8_error_message(check)));
}

ParseResult<std::string> decode_with_encoding(std::string_view bytes, TextEncoding encoding, bool input_truncated) {
  size_t attempts = input_truncated ? kMaxDecodeAttempts : 1;
  std::string out;
  // Example in UTF-16: one character, a high surrogate and half of the low one make 5 bytes.
  // Dropping 0 or 2 leaves an odd length, dropping 1 leaves a lone surrogate, and dropping 3
  // succeeds.
  for (size_t drop = 0; drop < attempts && drop <= bytes.size(); ++drop) {
    std::string_view part = bytes.substr(0, bytes.size() - drop);
    bool ok = encoding == TextEncoding::Gb18030 ? decode_gb18030(part, out)
                                                 : decode_utf16(part, encoding == TextEncoding::Utf16Le, out);
    if (ok) return out;
  }
  return std::unexpected(ParseError::corrupt(kInvalidEncoding));
}

ParseResult<ParsedDocument> read_text(std::string_view content, bool markdown, bool input_truncated,
                                      ParseBudget& budget) {
  std::string text;
  std::string name;
  auto take = [&](ParseResult<std::string> r, const char* enc) -> Status {
    if (!r) return std::unexpected(r.error());
    text = std::move(*r);
    name = enc;
    return {};
  };
  // Starts as success and stays so in the branches that set text and name directly.
  Status decoded;
  // A byte-order mark is binding: if decoding fails after one, the error is returned and no other
  // encoding is tried.
  if (content.starts_with("\xEF\xBB\xBF")) {
    decoded = take(decode_utf8(content.substr(3), input_truncated), "UTF-8");
  } else if (content.starts_with("\xFF\xFE")) {
    decoded = take(decode_with_encoding(content.substr(2), TextEncoding::Utf16Le, input_truncated), "UTF-16LE");
  } else if (content.starts_with("\xFE\xFF")) {
    decoded = take(decode_with_encoding(content.substr(2), TextEncoding::Utf16Be, input_truncated), "UTF-16BE");
  } else if (check_utf8(content).ok) {
    // Empty content also ends here, as valid UTF-8.
    text = std::string(content);
    name = "UTF-8";
  } else if (auto u = input_truncated ? decode_utf8(content, true) : ParseResult<std::string>(std::unexpected(ParseError{}));
             u) {
    text = std::move(*u);
    name = "UTF-8";
  } else {
    // Must come last: many UTF-8 texts also decode as GB18030 without an error, only into wrong
    // characters.
    decoded = take(decode_with_encoding(content, TextEncoding::Gb18030, input_truncated), "GB18030");
  }
  if (!decoded) return std::unexpected(decoded.error());

  std::string out;
  if (!markdown) {
    // Only an error ends the call. A cut is not a failure, and what is in out still becomes the
    // page.
    auto cut = budget.push_text(out, text);
    if (!cut) return std::unexpected(cut.error());
  } else {
    auto done = markdown_to_text(text, out, budget);
    if (!done) return std::unexpected(done.error());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    drop_repeated_heading(text, out);
  }
  // Must precede the build call below, which reads this flag for its last argument.
  if (input_truncated) budget.truncated = true;
  std::vector<std::string> pages;
  pages.push_back(std::move(out));
  return build_parsed_document(std::move(pages), std::nullopt, std::nullopt, false, std::move(name),
                               budget.truncated);
}

}  // namespace qv::parser
