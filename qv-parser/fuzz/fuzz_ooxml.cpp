// Fuzz target for the Office readers. The first byte chooses how the rest is
// used: as the package bytes themselves (the ZIP layer and everything above it),
// or as a list of members to be packed into a fresh archive, so mutations reach
// the readers instead of stopping at checksums. Each package goes through the
// DOCX, PPTX and XLSX readers; a success must hold a sound document.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qv-parser/budget.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"
#include "fuzz_limits.h"

using namespace qv::parser;

namespace {

// Member names a chunk can take: the parts the three readers look for.
const char* const kNames[] = {
    "word/document.xml",       "ppt/presentation.xml",        "ppt/_rels/presentation.xml.rels",
    "ppt/slides/slide1.xml",   "ppt/slides/_rels/slide1.xml.rels", "ppt/notesSlides/notesSlide1.xml",
    "xl/workbook.xml",         "xl/_rels/workbook.xml.rels",  "xl/sharedStrings.xml",
    "xl/worksheets/sheet1.xml", "docProps/core.xml",          "ppt/slides/slide2.xml",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// Chunks separated by a NUL byte; a chunk's first byte picks its name.
std::string pack(std::string_view list) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_error_fini(&err);
  if (!src) return {};
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, nullptr);
  if (!z) {
    zip_source_free(src);
    return {};
  }
  // Each name once: a later chunk for the same name is dropped.
  bool used[kNameCount] = {};
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view chunk = list.substr(start, end - start);
    start = end + 1;
    if (chunk.empty()) continue;
    const size_t which = static_cast<unsigned char>(chunk[0]) % kNameCount;
    if (used[which]) continue;
    used[which] = true;
    const char* name = kNames[which];
    chunk.remove_prefix(1);
    // libzip takes ownership of a non-empty buffer only.
    void* copy = nullptr;
    if (!chunk.empty()) {
      copy = std::malloc(chunk.size());
      std::memcpy(copy, chunk.data(), chunk.size());
    }
    zip_source_t* m = zip_source_buffer(z, copy, chunk.size(), copy ? 1 : 0);
    if (!m) {
      std::free(copy);
      continue;
    }
    zip_int64_t idx = zip_file_add(z, name, m, 0);
    if (idx < 0) {
      zip_source_free(m);
      continue;
    }
    // Stored, not compressed: packing must stay cheap next to the parse.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(z) != 0) {
    zip_discard(z);
  } else if (zip_source_open(src) == 0) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

void check_document(const ParseResult<ParsedDocument>& r, const ParseLimits& limits) {
  if (!r) return;
  if (r->pages.empty() || r->page_count != r->pages.size()) __builtin_trap();
  size_t chars = 0;
  for (const auto& p : r->pages) {
    if (!check_utf8(p.text).ok || p.text.find('\0') != std::string::npos) __builtin_trap();
    chars += char_count(p.text);
  }
  if (chars > limits.max_chars) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes = (data[0] & 1) ? pack(rest) : std::string(rest);
  const auto limits = fuzz::limits();
  {
    auto b = ParseBudget::start(limits);
    check_document(read_docx(bytes, limits, b), limits);
  }
  {
    auto b = ParseBudget::start(limits);
    check_document(read_pptx(bytes, limits, b), limits);
  }
  {
    auto b = ParseBudget::start(limits);
    check_document(read_xlsx(bytes, limits, b), limits);
  }
  return 0;
}
