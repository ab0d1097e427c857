// parse_file: extension dispatch, file-system errors, size limits, the text read
// cap, error texts and the normalisation every page goes through.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "support.h"

namespace qv::parser::test {
namespace {

// Runs parse_file on real files in a temporary directory, then calls the helpers around it
// directly: error display, errno mapping, line-end clean-up and the building of the final
// document. The checks show an order as well as results: the name is judged before the file is
// looked for, and the size before the format. Tests that change a limit do so on their own copy of
// the worker limits.
TEST(ParseFile, UnsupportedNamesFailBeforeTheFileIsTouched) {
  TempDir dir;
  // The extension is what follows the last dot, so "a.tar.GZ" gives "gz". Only ASCII letters are
  // lowered: "Ä" comes back as it was. A name with no dot, with its only dot in front or with
  // nothing after the dot has an empty extension.
  struct Case {
    std::string name;
    std::string ext;
  } cases[] = {
      {"notes.doc", "doc"}, {"book.xls", "xls"}, {"noext", ""}, {".profile", ""},
      {"trailing.", ""},    {"a.tar.GZ", "gz"},  {"x.Ä", "Ä"},
  };
  for (const auto& c : cases) {
    // Getting unsupported rather than not_found is the proof that the name was judged first.
    auto r = parse_file((dir.path() / c.name).string(), worker_limits());  // none of them exists
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ParseError::unsupported(c.ext)) << c.name;
  }
}

TEST(ParseFile, ExtensionsAreMatchedWithoutLetterCase) {
  TempDir dir;
  auto txt = parse_file(dir.file("READ.TXT", "hello"), worker_limits());
  ASSERT_TRUE(txt) << error_text(txt);
  EXPECT_EQ(txt->pages[0].text, "hello");
  // REPORT.PDF goes to the PDF reader, which refuses a non-PDF by its header.
  auto pdf = parse_file(dir.file("REPORT.PDF", "not a pdf"), worker_limits());
  EXPECT_EQ(pdf.error(), ParseError::corrupt("不是 PDF 文件"));
  // The lost "# " and the closed-up blank line show that the text went through the Markdown reader
  // and not the plain text one.
  auto md = parse_file(dir.file("n.Markdown", "# Title\n\nSome text"), worker_limits());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->pages[0].text, "Title\nSome text");
}

TEST(ParseFile, FileSystemFailures) {
  TempDir dir;
  EXPECT_EQ(parse_file((dir.path() / "missing.txt").string(), worker_limits()).error(), ParseError::not_found());
  EXPECT_EQ(parse_file((dir.path() / "no/such/dir.docx").string(), worker_limits()).error(),
            ParseError::not_found());
  // The name passes the extension check, so the failure has to come from the file system. On Linux
  // error 21 is EISDIR, reading a directory as a file.
  fs::create_directory(dir.path() / "folder.txt");
  auto d = parse_file((dir.path() / "folder.txt").string(), worker_limits());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ParseErrorKind::Io);
  EXPECT_THAT(d.error().text, testing::HasSubstr("(os error 21)"));
  // A FIFO with a document name must not stall the reader.
  auto fifo = (dir.path() / "pipe.txt").string();
  // No process opens this pipe for writing, so a plain blocking open for reading would wait
  // forever and the test would hang rather than fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = parse_file(fifo, worker_limits());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ParseErrorKind::Io);
}

TEST(ParseFile, FileSizeLimitIsInclusive) {
  TempDir dir;
  auto limits = worker_limits();
  limits.max_file_bytes = 10;
  EXPECT_TRUE(parse_file(dir.file("ok.txt", std::string(10, 'a')), limits));
  // These bytes are no PDF either, so too_large instead of corrupt shows that the size is checked
  // before the header.
  auto big = parse_file(dir.file("big.pdf", std::string(11, 'a')), limits);
  EXPECT_EQ(big.error(), ParseError::too_large(11, 10));
  EXPECT_EQ(parse_error_text(big.error()), "文件太大：11 字节");
}

TEST(ParseFile, TextFilesAreReadUpToTheCapAndMarkedTruncated) {
  TempDir dir;
  auto limits = worker_limits();
  limits.max_chars = 4;  // cap = 4 * 4 + 4 = 20 bytes
  // Two cuts apply in turn: 20 of the 30 bytes are read, then 4 characters are kept. A UTF-8
  // character takes at most four bytes, so the byte cap alone cannot leave fewer than max_chars.
  auto r = parse_file(dir.file("long.txt", std::string(30, 'x')), limits);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->pages[0].text, "xxxx");
  EXPECT_TRUE(r->truncated);

  // A cut inside a three-byte character loses that character only.
  limits.max_chars = 100;
  // With 100 characters allowed the first cap would be 404 bytes, so this smaller one applies.
  // Seven bytes hold two whole characters and the first byte of a third.
  limits.max_text_bytes = 7;
  auto cjk = parse_file(dir.file("cjk.txt", "中文字符"), limits);  // 12 bytes, cap 7
  ASSERT_TRUE(cjk) << error_text(cjk);
  EXPECT_EQ(cjk->pages[0].text, "中文");
  // The broken tail must not make the text fail as UTF-8 and be taken for another encoding.
  EXPECT_EQ(cjk->text_encoding, "UTF-8");
  EXPECT_TRUE(cjk->truncated);

  // Exactly at the cap is not a cut.
  auto exact = parse_file(dir.file("exact.txt", "1234567"), limits);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
}

TEST(ParseFile, WorkerLimits) {
  // The byte limits are 200 MiB for a file, 64 MiB for text and for one ZIP member, and 256 MiB
  // for all members together. Other tests build on these values, such as the 30 in the deadline
  // error and the count down from 10000 relations.
  auto l = worker_limits();
  EXPECT_EQ(l.max_file_bytes, 209715200u);
  EXPECT_EQ(l.max_chars, 5000000u);
  EXPECT_EQ(l.max_text_bytes, 67108864u);
  EXPECT_EQ(l.max_zip_entries, 4096u);
  EXPECT_EQ(l.max_entry_bytes, 67108864u);
  EXPECT_EQ(l.max_unzipped_bytes, 268435456u);
  EXPECT_EQ(l.max_relations, 10000u);
  EXPECT_EQ(l.max_pages, 10000u);
  EXPECT_EQ(l.max_shared_chars, 5000000u);
  EXPECT_EQ(l.max_work, 20000000u);
  EXPECT_EQ(l.timeout, std::chrono::seconds(30));
}

TEST(ParseError, DisplayTexts) {
  // The resource name picks the unit of a budget error: memory is shown in GB, time in seconds,
  // the rest as a bare number. A too_large error shows the actual size and leaves the limit out.
  struct Case {
    ParseError e;
    std::string text;
  } cases[] = {
      {ParseError::unsupported("doc"), "不支持的格式：doc"},
      {ParseError::not_found(), "文件不存在"},
      {ParseError::locked(), "文件被其他程序占用"},
      {ParseError::encrypted(), "文件有密码"},
      {ParseError::corrupt("XML 属性名重复"), "文件损坏：XML 属性名重复"},
      {ParseError::too_large(209715201, 209715200), "文件太大：209715201 字节"},
      {ParseError::budget(10000, "页面数"), "解析预算超限：页面数（上限 10000）"},
      {ParseError::budget(1ull << 30, std::string(kResMemory)), "解析预算超限：解析内存（上限 1 GB）"},
      {ParseError::budget(30, std::string(kResTime)), "解析预算超限：解析时间（上限 30 秒）"},
      {ParseError::io("Permission denied (os error 13)"), "读取失败：Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.e), c.text);
  // ENOENT has a kind of its own, while EACCES becomes an io error that keeps the system's text
  // and number.
  EXPECT_EQ(parse_error_from_io(ENOENT), ParseError::not_found());
  EXPECT_EQ(parse_error_from_io(EACCES), ParseError::io(os_error_text(EACCES)));
  EXPECT_THAT(os_error_text(EACCES), testing::EndsWith(" (os error 13)"));
}

TEST(NormalizeLineEnds, Cases) {
  // CRLF and a lone CR each end a line, so "\r\r\n" is two line ends. Blank lines are capped at
  // two, which is three newlines after text but two at the very start. White space goes from line
  // ends only, the ideographic space U+3000 included, and NUL is dropped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\n\r\n\r\n\r\nb  \n", "a\n\n\nb\n"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {std::string("a\0b", 3), "ab"},
      {"  lead\t \nx\u3000", "  lead\nx"},
      {"a\n\n\n\n\n\nb", "a\n\n\nb"},
      {"\n\n\n\nb", "\n\nb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line_ends(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(BuildParsedDocument, NumbersPagesAndRefusesAnEmptyList) {
  // Page numbers start at 1, and each text is normalised on the way in: "one\r\n" is stored as
  // "one\n".
  auto doc = build_parsed_document({"one\r\n", "two"}, "T", std::nullopt, true, std::nullopt, false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count, 2u);
  EXPECT_EQ(doc->pages[0], (ParsedPage{"one\n", 1}));
  EXPECT_EQ(doc->pages[1], (ParsedPage{"two", 2}));
  EXPECT_TRUE(doc->needs_ocr);
  // A document without text still needs one empty page; a list with no page at all is refused.
  EXPECT_EQ(build_parsed_document({}, std::nullopt, std::nullopt, false, std::nullopt, false).error(),
            ParseError::corrupt("文档没有页面"));
}

}  // namespace
}  // namespace qv::parser::test
