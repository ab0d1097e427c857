// Work report export on a real data folder through the dispatcher: the
// Markdown bytes, the DOCX package read back with libzip and the document
// parser, refused arguments, taken names, an exports folder that is a link or
// a file, and a write cut short by the file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-core/ai/report_export.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-parser/parser.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Goes through string views so a case can pass a literal or a built string. Cases with a missing
// or mistyped field do not fit this shape and build their object by hand.
Json export_args(std::string_view markdown, std::string_view format) {
  return Json::object({{"markdown", Json(std::string(markdown))}, {"format", Json(std::string(format))}});
}

// A directory iterator gives names in no fixed order, so they are sorted; two listings taken
// before and after an export can then be compared with ==. Hidden names are listed too, which lets
// a leftover temporary file show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The entries of a ZIP held in memory: name, compression method, bytes.
struct ZipEntry {
  std::string name;
  int32_t method = 0;
  std::string data;
};
// Opens the archive straight over the caller's bytes and copies each entry out. A package that
// libzip cannot open gives an empty list, so callers check the count before they index into it.
std::vector<ZipEntry> read_zip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It stays the caller's and is read in place, so
  // `bytes` must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory and refuse the
  // archive when they disagree, so a merely readable but inconsistent package still fails the
  // test.
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  std::vector<ZipEntry> out;
  if (!z) {
    // A failed open leaves the source with the caller, who must free it. After a successful open
    // the archive owns it, and zip_discard releases both.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The data is sized to the uncompressed length and filled with zero bytes before the read. An
    // entry that cannot be opened keeps those zeros, so its content comparison fails instead of
    // the entry going missing.
    ZipEntry e{st.name, static_cast<int32_t>(st.comp_method), std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  // Closes the archive without trying to write anything back, which suits a read-only source over
  // memory.
  zip_discard(z);
  return out;
}

// The DOS time and date of every local header of the archive.
std::vector<std::pair<uint16_t, uint16_t>> local_header_times(const std::string& zip) {
  // ZIP numbers are little-endian. Each char goes through uint8_t first, because a signed char of
  // 0x80 or more would otherwise spread its sign bit over the high byte.
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(zip[at]) | (static_cast<uint8_t>(zip[at + 1]) << 8));
  };
  // Pairs are time first, date second. A DOS date holds the years since 1980 from bit 9 up, the
  // month in bits 5 to 8 and the day in the low five bits, so 0x21 = (1 << 5) | 1 is 1 January
  // 1980, and time 0 is midnight.
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // A local header has 30 fixed bytes, with the time at offset 10 and the date at 12, so this
  // bound keeps both reads inside the string. Adding to i rather than subtracting from size()
  // keeps an input shorter than 30 bytes from wrapping around.
  for (size_t i = 0; i + 30 <= zip.size(); ++i)
    if (zip.compare(i, 4, "PK\x03\x04") == 0) out.emplace_back(u16(i + 10), u16(i + 12));
  return out;
}

// Shared by the expected text of all three package parts. The comparisons are byte for byte, so
// the line feed at its end counts.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Builds the expected XML of one paragraph. The text goes in as it is, so callers pass it already
// escaped, for example "&gt;" for a lone ">". xml:space="preserve" is what keeps the leading
// blanks of an indented line when the document is read.
std::string paragraph(std::string_view text, std::string_view style) {
  return "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:rFonts w:eastAsia=\"Microsoft YaHei\"/>"
         "<w:lang w:eastAsia=\"zh-CN\"/>" +
         std::string(style) + "</w:rPr><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}
// w:sz counts half points: 36 is an 18 pt title, 28 a 14 pt section heading, 22 an 11 pt body and
// 20 a 10 pt quote.
constexpr std::string_view kTitle = "<w:b/><w:sz w:val=\"36\"/>";
constexpr std::string_view kSection = "<w:b/><w:sz w:val=\"28\"/>";
constexpr std::string_view kBody = "<w:sz w:val=\"22\"/>";
constexpr std::string_view kQuote = "<w:i/><w:color w:val=\"666666\"/><w:sz w:val=\"20\"/>";

// Wraps ready paragraphs in the full document part. Page sizes are in twentieths of a point: 11906
// by 16838 is A4, and a margin of 1440 is one inch. The section properties must stay the last
// child of the body.
std::string document(std::string_view body) {
  return kDecl +
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         std::string(body) +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
         "w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>"
         "</w:body></w:document>";
}

// Calls the XML builder directly, with no core or file, so a wrong line rule fails here before the
// package tests come into play.
TEST(ReportDocument, OneParagraphPerLineByItsKind) {
  struct Case {
    const char* markdown;
    std::string body;
  } const cases[] = {
      {"# 周报", paragraph("周报", kTitle)},
      {"## Progress", paragraph("Progress", kSection)},
      {"- 完成合同", paragraph("• 完成合同", kBody)},
      {"> [1] Plan.pdf", paragraph("[1] Plan.pdf", kQuote)},
      {"plain text", paragraph("plain text", kBody)},
      // An indented bullet is body text with its spaces; "#word" is body text;
      // "# " loses its trailing space first and is a lone hash sign.
      {"  - indented  ", paragraph("  - indented", kBody)},
      {"#word", paragraph("#word", kBody)},
      {"# ", paragraph("#", kBody)},
      {">", paragraph("&gt;", kBody)},
      // Blank lines and White_Space-only lines (U+3000 included) give nothing.
      {"\n  \n\t\n\xE3\x80\x80\n", ""},
      // Escapes: & < > " as entities, U+0001 dropped, the tab and apostrophe kept.
      {"a & b < c > \"d\" \x01'e'\tf", paragraph("a &amp; b &lt; c &gt; &quot;d&quot; 'e'\tf", kBody)},
      // CR LF line ends give the same paragraphs as LF.
      {"# T\r\n\r\n- x\r\n", paragraph("T", kTitle) + paragraph("• x", kBody)},
      {"# T\n\n- x\n", paragraph("T", kTitle) + paragraph("• x", kBody)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    // Compares the whole part rather than searching in it, so an extra empty paragraph fails as
    // well. For the blank-only text the expected document has no paragraph at all, just the
    // section properties.
    EXPECT_EQ(report_document_xml(c.markdown), document(c.body));
  }
}

// Each test gets its own data folder and core. run() takes the dispatcher's path with the real
// clock, while run_at() calls the exporter with a fixed time for tests that must know the file
// name beforehand.
class ReportExport : public ::testing::Test {
 protected:
  // The services come first because open_core takes them and run() later uses their command part.
  // A fatal failure here makes the framework skip the test body, so tests may use `core` without
  // checking it.
  void SetUp() override {
    services = assemble_core_services();
    auto opened = open_core(dir.path(), services);
    ASSERT_TRUE(opened.has_value()) << opened.error().msg;
    core = *opened;
  }
  CommandReply run(const Json& args) { return dispatch_command(core, services->command, "report.export", args); }
  // Changes the language in both places that hold it, the stored setting and the flag in the
  // running core; updating just one would leave the two in disagreement. The library lock is a
  // temporary and is gone before the flag is stored.
  void set_lang(const char* lang) {
    ASSERT_TRUE(setting_put_lang(LibraryLock(*core).db(), kSettingUiLang, lang).has_value());
    core->english.store(std::string_view(lang) == "en");
  }
  fs::path exports() const { return dir.path() / "exports"; }
  // An export stamped at a time the test gives, so the names it may take are
  // known whatever the machine's speed.
  static constexpr int64_t kAt = 1'780'000'000'000;
  Answer<Json> run_at(const Json& args) { return export_report(*core, args, kAt); }
  // The expected name without counter or extension. It is formatted in local time, so the
  // expectation follows the time zone of the machine that runs the test.
  std::string stem(std::string_view label) const {
    return std::string(label) + "-" + local_time_text(kAt, "%Y%m%d-%H%M%S");
  }

  // Declared before the core on purpose of order: members are destroyed in reverse, so the fixture
  // lets go of the core before the folder object ends.
  testing::ScratchDir dir;
  std::shared_ptr<CoreServices> services;
  std::shared_ptr<CoreState> core;
};

TEST_F(ReportExport, MarkdownIsWrittenByteForByteUnderTheLabelAndTime) {
  struct Case {
    const char* lang;
    std::string markdown;
    const char* name;
  } const cases[] = {
      {"zh-CN", "# 周报\r\n\n- 完成  \n", R"(工作报告-\d{8}-\d{6}\.md)"},
      {"en", "  leading and trailing blanks stay \t\n", R"(report-\d{8}-\d{6}\.md)"},
      // Exactly the largest text accepted.
      {"en", std::string(kReportMaxChars - 1, 'x') + "字", R"(report-\d{8}-\d{6}(-1)?\.md)"},
  };
  // The last case shows that the limit counts characters, not bytes: kReportMaxChars - 1 letters
  // and one three-byte character make exactly kReportMaxChars characters but kReportMaxChars + 2
  // bytes, and the export must take them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_lang(c.lang);
    auto r = run(export_args(c.markdown, "md"));
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    const fs::path path = *r->find("path")->as_string();
    EXPECT_EQ(path.parent_path(), exports());
    // The time comes from the real clock, so the name is matched by pattern. The last case also
    // allows "-1", since it and the case before it use the same label and extension and may fall
    // in the same second.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(c.name))) << path;
    // The CR LF pair, the trailing blanks and the final tab must all survive; Markdown is not put
    // through the line rules that the DOCX form uses.
    EXPECT_EQ(slurp(path), c.markdown);
    // Masks out the three bits for other users and wants none of them set. The group bits are not
    // checked here.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
    const auto entries = core->log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().src, "llm");
    EXPECT_EQ(entries.back().level, "info");
    // The newest log entry belongs to this export and is worded in the interface language. The
    // conversion to std::string makes the test compare the characters of the language rather than
    // two pointers.
    EXPECT_EQ(entries.back().msg, std::string(c.lang == std::string("en") ? "Work report exported: "
                                                                          : "工作报告已导出：") + path.string());
  }
  // No temporary file is left beside the reports.
  for (const auto& name : names_in(exports())) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(ReportExport, DocxPackageReadsBack) {
  // One line of each kind, with characters that need escaping spread over them. The escape \x01
  // ends at the following blank, which is no hex digit, so the text holds U+0001, a blank and
  // "line".
  const std::string markdown = "# 周报 & plan\n## Done\n- 合同 <v2>\n> [1] \"Plan\".pdf\nbody\x01 line\n";
  auto r = run(export_args(markdown, "docx"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  const std::string path = *r->find("path")->as_string();
  EXPECT_TRUE(path.ends_with(".docx"));
  const std::string bytes = slurp(path);

  const auto entries = read_zip(bytes);
  // Fatal on a wrong count, since the next lines index up to entries[2]. An unreadable package
  // arrives here as an empty list and stops at the same place.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[1].name, "_rels/.rels");
  EXPECT_EQ(entries[2].name, "word/document.xml");
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_EQ(entries[0].data,
            kDecl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  EXPECT_EQ(entries[1].data,
            kDecl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  // U+0001 has no escaped form in XML 1.0, so it is dropped and "body", U+0001, " line" becomes
  // "body line". Had it been written, the part would not be well-formed.
  EXPECT_EQ(entries[2].data, document(paragraph("周报 &amp; plan", kTitle) + paragraph("Done", kSection) +
                                      paragraph("• 合同 &lt;v2&gt;", kBody) +
                                      paragraph("[1] &quot;Plan&quot;.pdf", kQuote) + paragraph("body line", kBody)));
  // Every entry dated 1980-01-01 00:00:00; no comment on the archive.
  EXPECT_EQ(local_header_times(bytes), (std::vector<std::pair<uint16_t, uint16_t>>(3, {0, 0x21})));

  // The library's own DOCX reader takes it as well-formed and gives the texts back.
  auto parsed = parser::parse_with_worker_limits(path);
  ASSERT_TRUE(parsed.has_value()) << parser::parse_error_text(parsed.error());
  // All five lines are expected in the first page of the parsed result; at(0) throws if the parser
  // gives no page.
  const std::string& text = parsed->pages.at(0).text;
  // The entities must come back as plain characters, so "&lt;v2&gt;" reads as "<v2>". Searching
  // for each text leaves open how the parser separates paragraphs.
  for (const char* want : {"周报 & plan", "Done", "• 合同 <v2>", "[1] \"Plan\".pdf", "body line"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST_F(ReportExport, RefusedArgumentsWriteNothing) {
  // One past the limit in plain ASCII, where characters and bytes agree. Together with the largest
  // accepted text above, it pins the limit from both sides.
  const std::string too_long(kReportMaxChars + 1, 'x');
  struct Case {
    const char* name;
    Json args;
    const char* key;
  } const cases[] = {
      // The format is checked first, even for an empty text.
      {"capital DOCX", export_args("", "DOCX"), "err.core.reportExportFormat"},
      {"pdf", export_args("# x", "pdf"), "err.core.reportExportFormat"},
      {"format missing", Json::object({{"markdown", Json("# x")}}), "err.core.reportExportFormat"},
      {"format a number", Json::object({{"markdown", Json("# x")}, {"format", Json(1)}}), "err.core.reportExportFormat"},
      {"args not an object", Json(JsonArray{}), "err.core.reportExportFormat"},
      {"markdown missing", Json::object({{"format", Json("md")}}), "err.core.reportExportEmpty"},
      {"markdown a number", Json::object({{"markdown", Json(5)}, {"format", Json("docx")}}),
       "err.core.reportExportEmpty"},
      {"blank", export_args(" \n\t\r\n\xE3\x80\x80", "md"), "err.core.reportExportEmpty"},
      {"one character too many", export_args(too_long, "docx"), "err.core.reportExportEmpty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the dispatcher, so even arguments that are an array instead of an object must
    // come back as an ordinary error reply.
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "E_BAD_ARGS");
    EXPECT_EQ(r.error().key, c.key);
  }
  // Checked once after all cases: the data folder is fresh, so an exports folder here would mean
  // that some refused call got as far as creating it.
  EXPECT_FALSE(fs::exists(exports()));
}

TEST_F(ReportExport, TakenNamesGetTheNextCounterAndAreNeverReplaced) {
  set_lang("en");
  ASSERT_TRUE(fs::create_directory(exports()));
  // Plain name taken by a file, counter 1 by a dangling link.
  const std::string taken = stem("report");
  std::ofstream(exports() / (taken + ".md")) << "keep";
  // A link to nothing is the awkward case: a check that follows links reports the name as free,
  // and a plain open for writing would create the link's target. The export must treat the name as
  // taken.
  fs::create_symlink(dir.path() / "nowhere", exports() / (taken + "-1.md"));
  const auto before = names_in(exports());
  auto r = run_at(export_args("# new", "md"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  const fs::path path = *r->find("path")->as_string();
  // The plain name and "-1" are both occupied, so the counter goes on to 2.
  EXPECT_EQ(path.filename().string(), taken + "-2.md");
  EXPECT_EQ(slurp(path), "# new");
  EXPECT_EQ(slurp(exports() / (taken + ".md")), "keep");
  EXPECT_TRUE(fs::is_symlink(exports() / (taken + "-1.md")));
  // Had the export written through the dangling link, the file "nowhere" would now exist.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  // Exactly one more name than before, so neither a temporary file nor a second copy stays behind.
  EXPECT_EQ(names_in(exports()).size(), before.size() + 1);
}

TEST_F(ReportExport, AllThousandNamesTakenFailsAndLeavesNothing) {
  set_lang("zh-CN");
  ASSERT_TRUE(fs::create_directory(exports()));
  const std::string taken = stem("工作报告");
  std::ofstream(exports() / (taken + ".docx")) << "keep";
  // The plain name is the first attempt, so the counters start at 1 and stop one below the limit:
  // with 1000 attempts they run from 1 to 999.
  for (int i = 1; i < kReportNameAttempts; ++i)
    std::ofstream(exports() / (taken + "-" + std::to_string(i) + ".docx")) << "keep";
  const auto before = names_in(exports());
  auto r = run_at(export_args("# 满了", "docx"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E_REPORT_EXPORT");
  EXPECT_EQ(r.error().key, "err.core.reportWriteFailed");
  // The error names the folder rather than one of the tried files, and gives the number of
  // attempts as its detail. The args below carry the same two values, both as strings.
  EXPECT_EQ(r.error().msg, "不能写入报告文件 " + exports().string() + "：1000");
  EXPECT_EQ(r.error().args, Json::object({{"path", Json(exports().string())}, {"e", Json("1000")}}));
  // The listing covers hidden names, so equality also shows that the failed export removed
  // whatever it may have put there while trying.
  EXPECT_EQ(names_in(exports()), before);
  // One name short of full, the export takes the last counter.
  fs::remove(exports() / (taken + "-999.docx"));
  // Same fixed time as the failed call, so the single free name is the one just removed and the
  // search has to reach its final attempt to find it.
  auto last = run_at(export_args("# 满了", "docx"));
  ASSERT_TRUE(last.has_value()) << last.error().msg;
  EXPECT_EQ(fs::path(*last->find("path")->as_string()).filename().string(), taken + "-999.docx");
}

TEST_F(ReportExport, ExportsFolderMustBeARealFolder) {
  // The link's target lies outside the exports folder. It has to stay empty in both cases, which
  // shows that nothing was written through the link.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    // A function, not a ready-made state, because both cases occupy the same path. Each must be
    // set up inside the loop, after the one before it has been cleared away.
    std::function<void()> make;
    const char* key;
  } const cases[] = {
      {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, exports()); }, "err.logs.exportDirIsLink"},
      {"a file", [&] { std::ofstream(exports()) << "x"; }, "err.logs.exportDirNotFolder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = run(export_args("# x", "md"));
    ASSERT_FALSE(r.has_value());
    // The refusal carries the log export's code and keys, not E_REPORT_EXPORT, which stands for a
    // failed write of the report itself.
    EXPECT_EQ(r.error().code, "E_LOG_EXPORT");
    EXPECT_EQ(r.error().key, c.key);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Frees the path for the next case. On a link this removes the link and leaves its target
    // alone, so `elsewhere` can still be checked.
    fs::remove(exports());
  }
}

TEST_F(ReportExport, AWriteCutShortLeavesNoFile) {
  // Made in advance so that the final is_empty has a folder to look at, whatever the child managed
  // to do.
  ASSERT_TRUE(fs::create_directory(exports()));
  const std::string markdown(100'000, 'x');
  // The file-size limit applies to the whole process: a child takes it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default the kernel ends a process that passes its file-size limit with this signal.
    // Ignored, the write fails with EFBIG instead, and the exporter gets to handle the error.
    signal(SIGXFSZ, SIG_IGN);
    // The report has 100,000 bytes and the limit is 4096, so the write breaks off partway, after
    // some data may already be on disk.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = export_report(*core, export_args(markdown, "md"));
    const bool want = !r && r.error().code == "E_REPORT_EXPORT" && r.error().key == "err.core.reportWriteFailed" &&
                      r.error().msg.find("File too large") != std::string::npos;
    // _exit leaves without running destructors or exit handlers. The child is a copy of the test
    // process, and a normal exit could clean up the parent's data folder or print buffered test
    // output twice.
    _exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that was killed by a signal from one that ended with a verdict; WEXITSTATUS has
  // a meaning only in the second case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent sees the same file system, so a partial report or temporary file left by the child
  // would show here.
  EXPECT_TRUE(fs::is_empty(exports()));
}

}  // namespace
}  // namespace qv
