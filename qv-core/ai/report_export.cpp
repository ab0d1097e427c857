// File-system calls here are direct: it touches only the data folder (the library's own files).
// Work report export: the Markdown text or a DOCX package built from it, given
// a free name in the exports folder.
#include "qv-core/ai/report_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/core/exports_dir.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Put in front of each of the three XML parts of the package. The UTF-8 it names is the encoding
// the document text is written in.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The "xml" default alone would type word/document.xml as plain application/xml, so the override
// names it as the main Word document. Its PartName must stay equal to the entry name used in
// build_report_docx, with a leading slash.
constexpr std::string_view kContentTypesXml =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

// The root relationship leads a reader from the package to its main document. The target is
// relative to the package root and must match the archive entry word/document.xml.
constexpr std::string_view kRelsXml =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "</Relationships>";

// A4 portrait with one-inch margins.
constexpr std::string_view kSectionXml =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
    "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";

// 1980-01-01 00:00:00 in the archive's DOS form: a fixed time, so the same
// report always gives the same bytes and no local clock is recorded.
constexpr zip_uint16_t kDosTime = 0;
// The DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day in the low
// five bits. Year 0, month 1, day 1 gives 32 + 1 = 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// The line without trailing White_Space.
std::string_view trim_end(std::string_view line) {
  // The trimmed view must lie inside the line, since its offset is taken by pointer subtraction.
  // For "  ab  " it starts at 2 with size 2, so the first 4 bytes are kept and the indentation
  // survives.
  const std::string_view t = trim_white_space(line);
  // An empty view need not point into the line, so it is answered before the subtraction.
  if (t.empty()) return {};
  return line.substr(0, static_cast<size_t>(t.data() - line.data()) + t.size());
}

// Appends one paragraph with a single run. The text is escaped, but the style is copied as raw
// XML, so it must be a well-formed fragment of run properties and never text from the report.
void append_paragraph(std::string_view text, std::string_view style, std::string& out) {
  out += "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr>"
         "<w:rFonts w:eastAsia=\"Microsoft YaHei\"/><w:lang w:eastAsia=\"zh-CN\"/>";
  out += style;
  // Without xml:space="preserve" a reader may drop the leading spaces that trim_end keeps.
  out += "</w:rPr><w:t xml:space=\"preserve\">";
  escape_xml(text, out);
  out += "</w:t></w:r></w:p>";
}

// Sizes are in half-points: 36, 28, 22 and 20 mean 18, 14, 11 and 10 pt. A marker counts only at
// the very start of the line and with its space, so "### x" or an indented "- x" becomes a plain
// paragraph with its marks still shown.
void append_line(std::string_view line, std::string& out) {
  if (line.starts_with("# ")) return append_paragraph(line.substr(2), "<w:b/><w:sz w:val=\"36\"/>", out);
  if (line.starts_with("## ")) return append_paragraph(line.substr(3), "<w:b/><w:sz w:val=\"28\"/>", out);
  if (line.starts_with("- ")) {
    // The bytes are U+2022, the bullet, in UTF-8. It is written as ordinary text because the
    // package holds no numbering part for a real Word list.
    return append_paragraph("\xE2\x80\xA2 " + std::string(line.substr(2)), "<w:sz w:val=\"22\"/>", out);
  }
  if (line.starts_with("> ")) {
    return append_paragraph(line.substr(2), "<w:i/><w:color w:val=\"666666\"/><w:sz w:val=\"20\"/>", out);
  }
  append_paragraph(line, "<w:sz w:val=\"22\"/>", out);
}

// Drops an archive that was not closed, without writing it, on every early return of
// build_report_docx.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Gives back one reference; libzip frees the source when the last reference goes.
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// The message belongs to the archive, so it is copied into a string before the archive is
// discarded. source_text does the same for a source.
std::string zip_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }
std::string source_text(zip_source_t* s) { return zip_error_strerror(zip_source_error(s)); }

std::string errno_text(int err) { return std::strerror(err); }

Answer<Json> bad_args(std::string_view key, std::string msg) { return std::unexpected(api_error("E_BAD_ARGS", key, std::move(msg))); }

// Writes and flushes the content under a hidden name of its own in `dir`; the
// name, or the error text (nothing is left behind then).
std::expected<fs::path, std::string> write_hidden(const fs::path& dir, std::string_view stem, std::string_view content) {
  // The new id gives each export its own temporary name, even when two run in the same second. It
  // sits in the target folder, so taking the final name needs no copy between file systems.
  const fs::path tmp = dir / ("." + std::string(stem) + "." + new_id() + ".tmp");
  // O_EXCL refuses a name that already exists, and mode 0600 lets only the owner read the report.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The flush comes before the caller's rename, so the final name is not given to bytes the system
  // has yet to store.
  if (!write_all_fd(fd, content) || ::fsync(fd) != 0) {
    // close and unlink may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  // close can still report a write error, so its result counts. The descriptor is not closed a
  // second time after a failure.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return tmp;
}

}  // namespace

std::string report_document_xml(std::string_view markdown) {
  std::string out(kXmlDeclaration);
  out += "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  size_t start = 0;
  // "<=" lets the loop run once more after a final newline. For "a\n" the second round starts at
  // 2, the size, finds no newline, sees an empty last line and stops.
  while (start <= markdown.size()) {
    size_t end = markdown.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = markdown.size();
    std::string_view line = markdown.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);
    // Blank lines give no paragraph; the gap between paragraphs comes from the spacing set in
    // append_paragraph.
    if (!line.empty()) append_line(line, out);
    if (last) break;
    start = end + 1;
  }
  // The section properties must be the last element of the body.
  out += kSectionXml;
  out += "</w:body></w:document>";
  return out;
}

std::expected<std::string, std::string> build_report_docx(std::string_view markdown) {
  const std::string types = std::string(kXmlDeclaration) + std::string(kContentTypesXml);
  const std::string rels = std::string(kXmlDeclaration) + std::string(kRelsXml);
  const std::string document = report_document_xml(markdown);
  struct Entry {
    const char* name;
    // A pointer, not a copy: libzip reads these strings only when the archive is closed, so they
    // must live until then.
    const std::string* data;
  } const entries[] = {{"[Content_Types].xml", &types}, {"_rels/.rels", &rels}, {"word/document.xml", &document}};

  zip_error_t err;
  zip_error_init(&err);
  // A null buffer of length 0 makes an empty source that libzip grows in memory as it writes the
  // archive.
  std::unique_ptr<zip_source_t, SourceFree> mem(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!mem) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  // The archive would free its source at close; the written bytes are read from it afterwards.
  zip_source_keep(mem.get());
  // Declared after mem, so on an early return the archive is discarded before the last reference
  // to its source goes.
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open_from_source(mem.get(), ZIP_TRUNCATE, &err));
  if (!z) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(text);
  }
  // Both opens have succeeded; from here errors are read from the archive or the source itself.
  zip_error_fini(&err);
  for (const Entry& e : entries) {
    // The entry reads the string in place at close; the strings outlive it.
    zip_source_t* src = zip_source_buffer(z.get(), e.data->data(), e.data->size(), 0);
    if (!src) return std::unexpected(zip_text(z.get()));
    const zip_int64_t idx = zip_file_add(z.get(), e.name, src, 0);
    if (idx < 0) {
      // zip_file_add takes over the source only when it succeeds, so after a failure it is freed
      // here.
      zip_source_free(src);
      return std::unexpected(zip_text(z.get()));
    }
    const auto at = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(z.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(z.get(), at, kDosTime, kDosDate, 0) != 0) {
      return std::unexpected(zip_text(z.get()));
    }
  }
  // The entries are read, compressed and written at this point. If it fails the archive is still
  // open, and ZipDiscard cleans it up.
  if (zip_close(z.get()) != 0) return std::unexpected(zip_text(z.get()));
  (void)z.release();  // closed: nothing left to discard

  zip_stat_t st;
  zip_stat_init(&st);
  // The size may be used only when libzip marks it as valid.
  if (zip_source_stat(mem.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::unexpected(source_text(mem.get()));
  if (zip_source_open(mem.get()) != 0) return std::unexpected(source_text(mem.get()));
  std::string bytes(static_cast<size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(mem.get(), bytes.data(), bytes.size());
  zip_source_close(mem.get());
  // A short read counts as a failure, so a cut-off package is not returned.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(source_text(mem.get()));
  return bytes;
}

// The path and the error text go both into the finished message and into the parameters under
// "path" and "e".
ApiError report_write_error(std::string_view path, std::string_view e) {
  return api_error("E_REPORT_EXPORT", "err.core.reportWriteFailed", fill_template("不能写入报告文件 {}：{}", {path, e}),
                   Json::object({{"path", Json(std::string(path))}, {"e", Json(std::string(e))}}));
}

Answer<Json> export_report(CoreState& core, const Json& args) { return export_report(core, args, now_ms()); }

// The content is built in memory before the folder is touched, so a failed DOCX build leaves
// nothing on disk. Then it is written under a hidden name and moved to the first free one.
Answer<Json> export_report(CoreState& core, const Json& args, int64_t at_ms) {
  // The format is checked first, so a wrong one is named even for an empty text.
  const Json* format_arg = args.find("format");
  const std::string* format = format_arg ? format_arg->as_string() : nullptr;
  if (!format || (*format != "md" && *format != "docx")) {
    return bad_args("err.core.reportExportFormat", "只能导出成 .md 或 .docx");
  }
  const Json* markdown_arg = args.find("markdown");
  const std::string* markdown_text = markdown_arg ? markdown_arg->as_string() : nullptr;
  // A missing or non-string text becomes an empty one and gets the same refusal as a blank report.
  const std::string_view markdown = markdown_text ? std::string_view(*markdown_text) : std::string_view();
  if (trim_white_space(markdown).empty() || utf8_length(markdown) > kReportMaxChars) {
    return bad_args("err.core.reportExportEmpty", "报告是空的或太长，没有导出");
  }

  std::string content;
  if (*format == "md") {
    content = markdown;
  } else {
    auto docx = build_report_docx(markdown);
    // There is no file yet, so "docx" stands in the place of the path.
    if (!docx) return std::unexpected(report_write_error("docx", docx.error()));
    content = std::move(*docx);
  }

  auto dir = prepare_exports_dir(core.data_dir);
  if (!dir) return std::unexpected(dir.error());

  bool english = false;
  {
    LibraryLock lk(core);
    english = read_ui_language(lk.db()).lang == "en";
  }
  const std::string label = english ? "report" : "工作报告";
  // The stamp goes down to the second; exports within the same second share the stem and are told
  // apart by the counter.
  const std::string stem = label + "-" + local_time_text(at_ms, "%Y%m%d-%H%M%S");
  auto name_at = [&](int counter) {
    // Counter 0 gives "stem.md", counter 1 gives "stem-1.md".
    return *dir / (counter == 0 ? fill_template("{}.{}", {stem, *format})
                                : fill_template("{}-{}.{}", {stem, std::to_string(counter), *format}));
  };

  // Written and flushed before it takes a name, so a report under a report's
  // name is always whole.
  auto hidden = write_hidden(*dir, stem, content);
  // The error names the file the user would have got, not the hidden one.
  if (!hidden) return std::unexpected(report_write_error(name_at(0).string(), hidden.error()));

  for (int counter = 0; counter < kReportNameAttempts; ++counter) {
    const fs::path target = name_at(counter);
    // The move itself tests whether the name is free. A check beforehand would leave a gap in
    // which another export could take it.
    auto moved = move_file_no_replace(*hidden, target);
    if (moved) {
      const std::string shown = target.string();
      log_activity(core, "info", "llm", std::nullopt,
                   bilingual_text(fill_template("工作报告已导出：{}", {shown}),
                                  fill_template("Work report exported: {}", {shown})));
      return Json::object({{"path", Json(shown)}});
    }
    // A name already there (a file, a folder or a link) is never replaced: the next counter is tried.
    struct stat st{};
    // lstat does not follow links, so a dangling link also counts as a taken name. When nothing is
    // there, the move failed for another reason and trying more names would not help.
    if (::lstat(target.c_str(), &st) == 0) continue;
    ::unlink(hidden->c_str());
    return std::unexpected(report_write_error(target.string(), moved.error()));
  }
  ::unlink(hidden->c_str());
  const std::string shown_dir = dir->string();
  // Every name was taken: the error carries the folder as its path and the number of attempts as
  // its text.
  return std::unexpected(report_write_error(shown_dir, std::to_string(kReportNameAttempts)));
}

}  // namespace qv
