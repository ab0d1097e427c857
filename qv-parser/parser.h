// The document parser: turns one file on disk into page texts under explicit
// resource limits. `parse_file` picks a reader by the file's extension, reads the
// file into memory once and hands it, with a fresh per-call budget, to the text,
// Markdown, PDF, DOCX, PPTX or XLSX reader.
//
// Thread-safety: every function here may be called from several threads at once;
// each call has its own budget and buffers. The only state shared between calls
// is the PDF library binding (see qv-parser/pdf.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::parser {

// Limits carried with one parse. The values of `worker_limits()` are the ones the
// indexing pipeline and the mail index pass.
struct ParseLimits {
  uint64_t max_file_bytes = 0;      // largest file accepted
  uint64_t max_chars = 0;           // most output characters over the whole document
  uint64_t max_text_bytes = 0;      // most bytes read from a text or Markdown file
  uint64_t max_zip_entries = 0;     // most members of an Office container
  uint64_t max_entry_bytes = 0;     // largest uncompressed container member
  uint64_t max_unzipped_bytes = 0;  // most uncompressed bytes taken from one container
  uint64_t max_relations = 0;       // most unique relationships of a container
  uint64_t max_pages = 0;           // most pages, slides or sheets
  uint64_t max_shared_chars = 0;    // most characters of an XLSX shared-string table
  uint64_t max_work = 0;            // most work units of one parse
  std::chrono::nanoseconds timeout{0};  // time allowed for the readers' work
};

// The fixed limits of background parsing: 200 MiB files, 5,000,000 characters,
// 64 MiB text files and members, 4,096 members, 256 MiB unpacked, 10,000
// relationships and pages, 5,000,000 shared-string characters, 20,000,000 work
// units and 30 s.
ParseLimits worker_limits();

// Fixed labels of the container limits a TooLarge names (the file's own size
// limit has none): the person is told which size was too large, since a file
// well under the file limit can still hold a member too large to unpack.
inline constexpr std::string_view kLimitMember = "单个成员解压后大小";
inline constexpr std::string_view kLimitUnpacked = "解压后总大小";

enum class ParseErrorKind { Unsupported, NotFound, Locked, Encrypted, Corrupt, TooLarge, BudgetExceeded, Io };

// A parse failure. `text` carries the extension (Unsupported), the detail
// (Corrupt, Io), the fixed resource label (BudgetExceeded) or, for a TooLarge
// that a container limit refused, that limit's fixed label (empty for the
// file's own size limit); `size` and `limit` are used by TooLarge and
// BudgetExceeded.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::Corrupt;
  std::string text;
  uint64_t size = 0;
  uint64_t limit = 0;

  static ParseError unsupported(std::string ext) { return {ParseErrorKind::Unsupported, std::move(ext), 0, 0}; }
  static ParseError not_found() { return {ParseErrorKind::NotFound, {}, 0, 0}; }
  static ParseError locked() { return {ParseErrorKind::Locked, {}, 0, 0}; }
  static ParseError encrypted() { return {ParseErrorKind::Encrypted, {}, 0, 0}; }
  static ParseError corrupt(std::string detail) { return {ParseErrorKind::Corrupt, std::move(detail), 0, 0}; }
  static ParseError too_large(uint64_t size, uint64_t limit) { return {ParseErrorKind::TooLarge, {}, size, limit}; }
  // One member of an Office container unpacks past `max_entry_bytes`.
  static ParseError member_too_large(uint64_t size, uint64_t limit) {
    return {ParseErrorKind::TooLarge, std::string(kLimitMember), size, limit};
  }
  // The members of an Office container unpack past `max_unzipped_bytes` together.
  static ParseError unpacked_too_large(uint64_t size, uint64_t limit) {
    return {ParseErrorKind::TooLarge, std::string(kLimitUnpacked), size, limit};
  }
  static ParseError budget(uint64_t limit, std::string what) {
    return {ParseErrorKind::BudgetExceeded, std::move(what), 0, limit};
  }
  static ParseError io(std::string detail) { return {ParseErrorKind::Io, std::move(detail), 0, 0}; }

  bool operator==(const ParseError&) const = default;
};

// Fixed resource labels of BudgetExceeded.
inline constexpr std::string_view kResTime = "解析时间";
inline constexpr std::string_view kResWork = "解析工作量";
inline constexpr std::string_view kResPages = "页面数";
inline constexpr std::string_view kResSharedChars = "共享字符串字符数";
inline constexpr std::string_view kResZipEntries = "ZIP 成员数";
inline constexpr std::string_view kResRelations = "唯一关系数";
// The reader process passed its memory limit (limit in bytes, shown in MB or GB).
inline constexpr std::string_view kResMemory = "解析内存";

template <class T>
using ParseResult = std::expected<T, ParseError>;

struct ParsedPage {
  std::string text;
  uint32_t page = 0;  // counted from 1
  bool operator==(const ParsedPage&) const = default;
};

struct ParsedDocument {
  std::vector<ParsedPage> pages;  // never empty
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> text_encoding;  // set by the text reader only
  uint32_t page_count = 0;
  bool needs_ocr = false;  // set by the PDF reader only
  bool truncated = false;  // output cut by the character limit or the text read cap
};

// Reads `path` with `limits`. Never writes the file; safe from any thread.
ParseResult<ParsedDocument> parse_file(const std::string& path, const ParseLimits& limits);

// parse_file with worker_limits(), in a reader process (qv-parser/reader_process.h),
// so every limit can stop the reading; without the reader program every
// document fails with Io naming it. When the stop flag of this thread's reads
// (ReadsStopWith) is set meanwhile, the reading ends and the call fails with
// Io "软件正在关闭".
ParseResult<ParsedDocument> parse_with_worker_limits(const std::string& path);

// The display text of an error, e.g. "文件太大：209715201 字节".
std::string parse_error_text(const ParseError& error);

// The limit of a BudgetExceeded as a person reads it: memory in whole MB or GB
// ("1 GB"), the time limit in seconds ("30 秒"), any other limit in decimal
// digits ("10000").
std::string budget_limit_text(const ParseError& error);

// A time limit in whole seconds with its unit ("30 秒").
std::string time_limit_text(uint64_t seconds);

// Bytes in whole GB (1024 MB) when they divide evenly, else in whole MB ("512 MB").
std::string memory_amount_text(uint64_t bytes);

// The error for an operating-system error number met while opening or reading.
ParseError parse_error_from_io(int error_number);

// The text of an operating-system error: its message, " (os error N)".
std::string os_error_text(int error_number);

// The common ending of every reader: numbers the pages and normalises their line
// ends. Fails when there is no page.
ParseResult<ParsedDocument> build_parsed_document(std::vector<std::string> pages, std::optional<std::string> title,
                                                  std::optional<std::string> author, bool needs_ocr,
                                                  std::optional<std::string> text_encoding, bool truncated);

// LF line ends only, no NUL, no trailing white space on a line, at most two blank
// lines in a row.
std::string normalize_line_ends(std::string_view text);

}  // namespace qv::parser
