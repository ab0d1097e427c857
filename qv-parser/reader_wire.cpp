// Encoding and decoding of the reader's request and answer frames.
#include "qv-parser/reader_wire.h"

#include <cstring>

namespace qv::parser {
namespace {

// Turns read requests and parse outcomes into byte strings and back. An encoder appends its fields
// through Writer and hands the bytes out with take; the matching decoder pulls them through Reader
// in the same order. The bytes carry no field names or version, so a field added, dropped or moved
// in an encoder needs the same change in its decoder. Decoders take the body without its length
// prefix, which frame adds as a separate step.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // A leading byte tells an absent string from an empty one: absent takes 1 byte, empty takes 5.
  void opt(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) str(*s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields in order; any read past the end marks the whole frame bad.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == in_.size(); }
  uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    // The cast through uint8_t keeps a byte of 0xFF at 255; where char is signed, widening it
    // directly would set the upper bits too.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in_[pos_++])) << (8 * i);
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_++])) << (8 * i);
    return v;
  }
  // A failed length read gives 0 but leaves ok_ false, so need refuses even zero bytes and the
  // result is empty.
  std::string str() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::optional<std::string> opt() {
    if (u8() == 0) return std::nullopt;
    return str();
  }

 private:
  bool need(size_t n) {
    // A failure sticks and later reads give zero or empty, so a decoder can read on and check ok
    // at the end. pos_ stays within the size, so the subtraction cannot wrap, however large n is.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string frame(std::string body) {
  std::string out;
  out.reserve(body.size() + 4);
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

std::string encode_request(const ReadRequest& r) {
  Writer w;
  w.str(r.path);
  const ParseLimits& l = r.limits;
  for (uint64_t v : {l.max_file_bytes, l.max_chars, l.max_text_bytes, l.max_zip_entries, l.max_entry_bytes,
                     l.max_unzipped_bytes, l.max_relations, l.max_pages, l.max_shared_chars, l.max_work})
    w.u64(v);
  w.u64(static_cast<uint64_t>(l.timeout.count()));
  w.u8(r.page_helpers ? 1 : 0);
  return w.take();
}

std::optional<ReadRequest> decode_request(std::string_view frame_body) {
  Reader r(frame_body);
  ReadRequest out;
  out.path = r.str();
  ParseLimits& l = out.limits;
  for (uint64_t* v : {&l.max_file_bytes, &l.max_chars, &l.max_text_bytes, &l.max_zip_entries, &l.max_entry_bytes,
                      &l.max_unzipped_bytes, &l.max_relations, &l.max_pages, &l.max_shared_chars, &l.max_work})
    *v = r.u64();
  l.timeout = std::chrono::nanoseconds(static_cast<int64_t>(r.u64()));
  out.page_helpers = r.u8() != 0;
  // Leftover bytes are refused like missing ones, which catches two sides that disagree on the
  // fields.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return out;
}

std::string encode_answer(const ParseResult<ParsedDocument>& a) {
  Writer w;
  if (!a) {
    w.u8(0);
    w.u8(static_cast<uint8_t>(a.error().kind));
    w.str(a.error().text);
    w.u64(a.error().size);
    w.u64(a.error().limit);
    return w.take();
  }
  w.u8(1);
  w.u32(static_cast<uint32_t>(a->pages.size()));
  for (const auto& p : a->pages) {
    w.str(p.text);
    w.u32(p.page);
  }
  w.opt(a->title);
  w.opt(a->author);
  w.opt(a->text_encoding);
  w.u32(a->page_count);
  w.u8(a->needs_ocr ? 1 : 0);
  w.u8(a->truncated ? 1 : 0);
  return w.take();
}

// Nullopt means the frame is malformed; an error inside the result is one the other side encoded.
std::optional<ParseResult<ParsedDocument>> decode_answer(std::string_view frame_body) {
  Reader r(frame_body);
  // An empty body also reads as 0 here and takes the error branch, where the ok check turns it
  // into nullopt.
  if (r.u8() == 0) {
    ParseError e;
    const uint8_t kind = r.u8();
    // Io is taken as the highest kind: one placed after it in the enum would be refused here.
    if (kind > static_cast<uint8_t>(ParseErrorKind::Io)) return std::nullopt;
    e.kind = static_cast<ParseErrorKind>(kind);
    e.text = r.str();
    e.size = r.u64();
    e.limit = r.u64();
    if (!r.ok() || !r.at_end()) return std::nullopt;
    return ParseResult<ParsedDocument>(std::unexpected(std::move(e)));
  }
  ParsedDocument d;
  const uint32_t n = r.u32();
  // Each page takes at least 8 bytes, so a count the frame cannot hold is refused
  // before anything is reserved for it.
  if (n > frame_body.size() / 8) return std::nullopt;
  d.pages.reserve(n);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    ParsedPage p;
    p.text = r.str();
    p.page = r.u32();
    d.pages.push_back(std::move(p));
  }
  d.title = r.opt();
  d.author = r.opt();
  d.text_encoding = r.opt();
  d.page_count = r.u32();
  d.needs_ocr = r.u8() != 0;
  d.truncated = r.u8() != 0;
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return ParseResult<ParsedDocument>(std::move(d));
}

}  // namespace qv::parser
