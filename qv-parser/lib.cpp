// File-system calls here are direct: it runs in a process of its own (the reader program parses the
// document it was given).
// The parser's entry: extension test, size limits, one bounded read into memory,
// the per-call budget and the dispatch to a reader, with every failure turned into
// a ParseError and anything thrown inside a reader contained.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <limits>

#include "qv-parser/budget.h"
#include "qv-parser/parser.h"
#include "qv-parser/reader_process.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"

namespace qv::parser {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Bytes read per read(2) call while filling the buffer.
constexpr size_t kReadChunk = 1 << 20;

uint64_t sat_mul(uint64_t a, uint64_t b) { return (b != 0 && a > kU64Max / b) ? kU64Max : a * b; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The extension of the final path component, or none: a name whose only dot is
// its first character, or that ends in a dot, has none.
std::optional<std::string> file_extension(const std::string& path) {
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (ext.empty() || !check_utf8(ext).ok) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ParseLimits worker_limits() {
  ParseLimits l;
  l.max_file_bytes = 209'715'200;
  l.max_chars = 5'000'000;
  l.max_text_bytes = 67'108'864;
  l.max_zip_entries = 4'096;
  l.max_entry_bytes = 67'108'864;
  l.max_unzipped_bytes = 268'435'456;
  l.max_relations = 10'000;
  l.max_pages = 10'000;
  l.max_shared_chars = 5'000'000;
  l.max_work = 20'000'000;
  l.timeout = std::chrono::seconds(30);
  return l;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

ParseError parse_error_from_io(int error_number) {
  // A lock held by another program shows up as EAGAIN on systems with mandatory
  // locking; that is the lock-violation case.
  if (error_number == EAGAIN) return ParseError::locked();
  if (error_number == ENOENT || error_number == ENOTDIR) return ParseError::not_found();
  return ParseError::io(os_error_text(error_number));
}

std::string parse_error_text(const ParseError& e) {
  switch (e.kind) {
    case ParseErrorKind::Unsupported:
      return "不支持的格式：" + e.text;
    case ParseErrorKind::NotFound:
      return "文件不存在";
    case ParseErrorKind::Locked:
      return "文件被其他程序占用";
    case ParseErrorKind::Encrypted:
      return "文件有密码";
    case ParseErrorKind::Corrupt:
      return "文件损坏：" + e.text;
    case ParseErrorKind::TooLarge:
      return "文件太大：" + std::to_string(e.size) + " 字节";
    case ParseErrorKind::BudgetExceeded:
      return "解析预算超限：" + e.text + "（上限 " + budget_limit_text(e) + "）";
    case ParseErrorKind::Io:
      return "读取失败：" + e.text;
  }
  return {};
}

std::string memory_amount_text(uint64_t bytes) {
  constexpr uint64_t kMb = 1ull << 20;
  constexpr uint64_t kGb = 1ull << 30;
  if (bytes >= kGb && bytes % kGb == 0) return std::to_string(bytes / kGb) + " GB";
  if (bytes >= kMb) return std::to_string((bytes + kMb / 2) / kMb) + " MB";
  return std::to_string(bytes) + " B";
}

std::string budget_limit_text(const ParseError& e) {
  if (e.text == kResMemory) return memory_amount_text(e.limit);
  if (e.text == kResTime) return time_limit_text(e.limit);
  return std::to_string(e.limit);
}

std::string time_limit_text(uint64_t seconds) { return std::to_string(seconds) + " 秒"; }

std::string normalize_line_ends(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c != '\0') {
      unified.push_back(c);
    }
  }
  std::string out;
  out.reserve(unified.size());
  std::string_view rest = unified;
  int blank_run = 0;
  bool first = true;
  while (true) {
    auto lf = rest.find('\n');
    std::string_view line = trim_white_end(rest.substr(0, lf));
    bool keep = true;
    if (line.empty()) {
      ++blank_run;
      keep = blank_run <= 2;
    } else {
      blank_run = 0;
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  return out;
}

ParseResult<ParsedDocument> build_parsed_document(std::vector<std::string> pages, std::optional<std::string> title,
                                                  std::optional<std::string> author, bool needs_ocr,
                                                  std::optional<std::string> text_encoding, bool truncated) {
  if (pages.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(ParseError::corrupt("number too large to fit in target type"));
  }
  if (pages.empty()) return std::unexpected(ParseError::corrupt("文档没有页面"));
  ParsedDocument doc;
  doc.pages.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    doc.pages.push_back({normalize_line_ends(pages[i]), static_cast<uint32_t>(i + 1)});
  }
  doc.page_count = static_cast<uint32_t>(pages.size());
  doc.title = std::move(title);
  doc.author = std::move(author);
  doc.needs_ocr = needs_ocr;
  doc.text_encoding = std::move(text_encoding);
  doc.truncated = truncated;
  return doc;
}

ParseResult<ParsedDocument> parse_file(const std::string& path, const ParseLimits& limits) {
  auto ext = file_extension(path);
  if (!ext) return std::unexpected(ParseError::unsupported(""));
  const std::string& e = *ext;
  const bool is_text = e == "md" || e == "markdown" || e == "txt";
  if (!is_text && e != "pdf" && e != "docx" && e != "xlsx" && e != "pptx") {
    return std::unexpected(ParseError::unsupported(e));
  }

  // Non-blocking open so a FIFO that happens to carry a document name cannot
  // stall the worker; regular files are unaffected.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return std::unexpected(parse_error_from_io(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(parse_error_from_io(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(ParseError::io(os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ParseError::io("不是普通文件"));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limits.max_file_bytes) return std::unexpected(ParseError::too_large(size, limits.max_file_bytes));

  uint64_t cap = limits.max_file_bytes;
  if (is_text) {
    cap = std::min({limits.max_text_bytes, sat_add(sat_mul(limits.max_chars, 4), 4), limits.max_file_bytes});
  }
  const uint64_t want = sat_add(cap, 1);

  std::string content;
  content.reserve(static_cast<size_t>(std::min<uint64_t>(want, size + 1)));
  while (content.size() < want) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(kReadChunk, want - content.size()));
    const size_t old = content.size();
    ssize_t got = 0;
    int err = 0;
    // Read straight into the string's spare room, without zero-filling it first.
    content.resize_and_overwrite(old + chunk, [&](char* p, size_t) {
      got = ::read(fd.fd, p + old, chunk);
      err = errno;
      return old + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) {
      if (err == EINTR) continue;
      return std::unexpected(parse_error_from_io(err));
    }
    if (got == 0) break;
  }
  ::close(fd.fd);
  fd.fd = -1;

  if (content.size() > limits.max_file_bytes) {
    return std::unexpected(ParseError::too_large(content.size(), limits.max_file_bytes));
  }
  bool input_truncated = false;
  if (content.size() > cap) {
    content.resize(static_cast<size_t>(cap));
    input_truncated = true;
  }

  ParseBudget budget = ParseBudget::start(limits);
  ParseResult<ParsedDocument> result;
  try {
    if (e == "md" || e == "markdown") {
      result = read_text(content, true, input_truncated, budget);
    } else if (e == "txt") {
      result = read_text(content, false, input_truncated, budget);
    } else if (e == "pdf") {
      result = read_pdf(content, budget);
    } else if (e == "docx") {
      result = read_docx(content, limits, budget);
    } else if (e == "xlsx") {
      result = read_xlsx(content, limits, budget);
    } else {
      result = read_pptx(content, limits, budget);
    }
  } catch (...) {
    // A fault inside a reader or a library it calls must not take the worker down.
    return std::unexpected(ParseError::corrupt("第三方解析器发生 panic"));
  }
  if (result) result->truncated = result->truncated || input_truncated || budget.truncated;
  return result;
}

ParseResult<ParsedDocument> parse_with_worker_limits(const std::string& path) {
  if (DocumentReaders* readers = process_document_readers())
    return readers->read(path, worker_limits(), ReadsStopWith::current());
  // Read in this process, one library call could hold the worker for minutes
  // and take gigabytes with nothing to stop it: without the reader program no
  // document is read.
  return std::unexpected(ParseError::io(reader_program_missing_text()));
}

}  // namespace qv::parser
