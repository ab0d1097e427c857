// The PDF reader with our PDF library build, which the build places in the
// "pdfium" folder beside this test program; and the library's load rules.
#include "qv-parser/pdf.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

ParseResult<ParsedDocument> read(const std::string& bytes, ParseBudget b = worker_budget()) {
  return read_pdf(bytes, b);
}

TEST(PdfReader, PageTextsTitleAndAuthor) {
  PdfFixture pdf;
  pdf.pages = {"Hello PDF world, first page\nsecond line", "Page two text here (with parens)"};
  pdf.title = "  Quarterly Report ";
  pdf.author = "   ";
  auto r = read(make_pdf(pdf));
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->page_count, 2u);
  EXPECT_EQ(page_texts(*r), (std::vector<std::string>{"Hello PDF world, first page\nsecond line",
                                                      "Page two text here (with parens)"}));
  EXPECT_EQ(r->title, "Quarterly Report");
  EXPECT_EQ(r->author, std::nullopt);  // only spaces
  EXPECT_FALSE(r->needs_ocr);
  EXPECT_EQ(r->text_encoding, std::nullopt);
}

TEST(PdfReader, NeedsOcrBelowTwentyCharactersPerPage) {
  struct Case {
    std::vector<std::string> pages;
    bool needs_ocr;
  } cases[] = {
      {{std::string(19, 'a'), std::string(20, 'b')}, true},   // 39 < 40
      {{std::string(40, 'a'), ""}, false},                    // 40 over two pages
      {{"a b c d e f g h i j k l m n o p q r s"}, true},     // spaces do not count
  };
  for (const auto& c : cases) {
    auto r = read(make_pdf({c.pages, "", "", false}));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->needs_ocr, c.needs_ocr) << c.pages[0];
  }
}

TEST(PdfReader, Failures) {
  EXPECT_EQ(read("%PDF").error(), ParseError::corrupt("不是 PDF 文件"));
  EXPECT_EQ(read("hello world").error(), ParseError::corrupt("不是 PDF 文件"));
  EXPECT_EQ(read(make_pdf({{"secret"}, "", "", true})).error(), ParseError::encrypted());
  auto junk = read("%PDF-1.4\nthis is not really a pdf\n");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, ParseErrorKind::Corrupt);
  auto cut = make_pdf({{"Some text on a page"}, "", "", false});
  auto truncated = read(cut.substr(0, cut.size() / 3));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, ParseErrorKind::Corrupt);

  auto few = worker_budget();
  few.max_pages = 2;
  EXPECT_EQ(read(make_pdf({{"a", "b", "c"}, "", "", false}), few).error(), ParseError::budget(2, "页面数"));
  auto work = worker_budget();
  work.work_left = 10;
  EXPECT_EQ(read(make_pdf({{"more than ten characters"}, "", "", false}), work).error(),
            ParseError::budget(0, "解析工作量"));
}

// The real library, except that the pages listed here fail to load, as a damaged
// page object makes some PDF libraries fail in the middle of a document.
PdfApi g_real_api;
std::vector<int> g_failing_pages;

FPDF_PAGE load_page_failing_some(FPDF_DOCUMENT doc, int index) {
  if (std::ranges::find(g_failing_pages, index) != g_failing_pages.end()) return nullptr;
  return g_real_api.load_page(doc, index);
}

TEST(PdfReader, PagesThatFailToLoadArePassedOver) {
  auto lib = load_pdf_library();
  ASSERT_TRUE(lib) << lib.error();
  g_real_api = **lib;
  PdfApi api = g_real_api;
  api.load_page = &load_page_failing_some;

  const std::string text(20, 'a');
  const std::string few(19, 'b');
  struct Case {
    std::vector<std::string> pages;
    std::vector<int> failing;
    bool needs_ocr;
  } cases[] = {
      // Text after a bad page is still read, and pages keep their numbers.
      {{text, "lost", "text after the bad page is kept"}, {1}, false},
      {{"lost", text}, {0}, false},
      // The OCR verdict counts only the pages read.
      {{"lost", few}, {0}, true},
      {{"lost", text, "lost"}, {0, 2}, false},
  };
  for (const auto& c : cases) {
    g_failing_pages = c.failing;
    std::vector<std::string> want = c.pages;
    for (int i : c.failing) want[static_cast<size_t>(i)].clear();
    auto b = worker_budget();
    auto r = read_pdf_with(api, make_pdf({c.pages}), b);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->page_count, c.pages.size());
    EXPECT_EQ(page_texts(*r), want);
    EXPECT_EQ(r->needs_ocr, c.needs_ocr) << c.pages.back();
  }
  // No readable page at all is a document without pages.
  g_failing_pages = {0, 1};
  auto b = worker_budget();
  auto r = read_pdf_with(api, make_pdf({{"x", "y"}}), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::corrupt("文档没有页面"));
  g_failing_pages.clear();
}

TEST(PdfReader, CharacterLimitStopsAfterThePage) {
  auto b = worker_budget();
  b.chars_left = 7;
  auto r = read(make_pdf({{"abcdef", "ghijkl", "mnopqr"}, "", "", false}), b);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].text, "abcdef");
  EXPECT_EQ(r->pages[1].text, "g");
}

TEST(PdfReader, ThroughParseFile) {
  TempDir dir;
  auto r = parse_file(dir.file("Doc.PDF", make_pdf({{"From a file"}, "Title", "Author", false})), worker_limits());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->pages[0].text, "From a file");
  EXPECT_EQ(r->author, "Author");
}

// A PDF whose pages show the character codes 65 66 ("AB") in fonts with an
// embedded Type 1 program and no /Encoding of their own, so the letters come
// out as the program's built-in encoding names them. Font k's program maps 65
// and 66 to the names in programs[k]; page i uses font page_fonts[i], always
// under the resource name /F1. Documents built from the same shape have the
// same object numbers.
std::string embedded_font_pdf(const std::vector<std::pair<std::string, std::string>>& programs,
                              const std::vector<size_t>& page_fonts) {
  std::vector<std::string> objects;  // object number = index + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, below
  std::vector<size_t> font_objects;
  for (size_t k = 0; k < programs.size(); ++k) {
    const std::string program = "%!PS-AdobeFont-1.0: Fixture" + std::to_string(k) + " 001\n/FontName /Fixture" +
                                std::to_string(k) +
                                " def\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
                                "dup 65 /" + programs[k].first + " put\ndup 66 /" + programs[k].second +
                                " put\nreadonly def\ncurrentdict end\ncurrentfile eexec\n";
    const size_t font = objects.size() + 1;
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Fixture" + std::to_string(k) +
                      " /FirstChar 65 /LastChar 66 /Widths [600 600] /FontDescriptor " + std::to_string(font + 1) +
                      " 0 R >>");
    objects.push_back("<< /Type /FontDescriptor /FontName /Fixture" + std::to_string(k) +
                      " /Flags 32 /FontBBox [0 0 600 700] /ItalicAngle 0 /Ascent 700 /Descent 0 /CapHeight 700 "
                      "/StemV 80 /FontFile " + std::to_string(font + 2) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(program.size()) + " /Length1 " + std::to_string(program.size()) +
                      " /Length2 0 /Length3 0 >>\nstream\n" + program + "\nendstream");
    font_objects.push_back(font);
  }
  std::string kids;
  for (size_t f : page_fonts) {
    const size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 " +
                      std::to_string(font_objects[f]) + " 0 R >> >> /Contents " + std::to_string(page + 1) +
                      " 0 R >>");
    const std::string content = "BT /F1 12 Tf 20 50 Td (AB) Tj ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_fonts.size()) + " >>";
  return assemble_pdf(objects);
}

// The PDF library keeps the font programs it unpacked while a document's pages
// are read: each page still gets the letters of its own font's program, when
// pages share a program, when they use different programs under one resource
// name, when a long document is read on several threads, and when the next
// document, read on the same thread, has the same object numbers but other
// programs.
TEST(PdfReader, EmbeddedFontProgramsDecideEachPagesLetters) {
  const std::pair<std::string, std::string> swapped{"B", "A"}, plain{"A", "B"};
  std::vector<size_t> alternating;
  std::vector<std::string> alternating_texts;
  for (size_t i = 0; i < 40; ++i) {
    alternating.push_back(i % 2);
    alternating_texts.push_back(i % 2 ? "AB" : "BA");
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> texts;
  } cases[] = {
      {"one shared program", embedded_font_pdf({swapped}, {0, 0, 0}), {"BA", "BA", "BA"}},
      {"same object numbers, other program", embedded_font_pdf({plain}, {0, 0, 0}), {"AB", "AB", "AB"}},
      {"two programs under /F1", embedded_font_pdf({swapped, plain}, {0, 1, 1, 0}), {"BA", "AB", "AB", "BA"}},
      {"long document on several threads", embedded_font_pdf({swapped, plain}, alternating), alternating_texts},
      {"two programs, order turned", embedded_font_pdf({plain, swapped}, {0, 1, 1, 0}), {"AB", "BA", "BA", "AB"}},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(page_texts(*r), c.texts) << c.name;
  }
}

TEST(PdfText, DropCjkSpaces) {
  struct Case {
    std::u32string in, out;
  } cases[] = {
      {U"中 文", U"中文"},         {U"中  文", U"中  文"},   {U"Latin words", U"Latin words"},
      {U"中 a", U"中 a"},          {U" 中 ", U" 中 "},       {U"，　中 文 字", U"，　中文字"},
      {U"\U00020000 \U00020001", U"\U00020000\U00020001"}, {U"ｈ ｉ", U"ｈｉ"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_cjk_spaces(c.in), c.out);
  EXPECT_EQ(count_non_whitespace({"a b\tc\u3000\u00a0", "\u2028d"}), 4u);
}

TEST(PdfLibrary, LoadRules) {
  TempDir dir;
  auto a = (dir.path() / "prog" / "pdfium").string();
  auto b = (dir.path() / "prog").string();
  auto missing = bind_pdf_library({a, b});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "找不到 PDF 组件 pdfium：程序文件夹里没有 libpdfium.so（找过：" + a + "；" + b +
                                 "）。请重新安装览匣");
  EXPECT_EQ(bind_pdf_library({}).error(), "找不到 PDF 组件 pdfium：程序文件夹里没有 libpdfium.so（找过：）。请重新安装览匣");

  // A file that is not a library stops the search at that folder.
  fs::create_directories(b);
  dir.file("prog/libpdfium.so", "not a library");
  auto bad = bind_pdf_library({a, b});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), testing::StartsWith("加载 " + b + "/libpdfium.so 失败："));

  auto folders = pdfium_candidate_folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], folders[1] + "/pdfium");
  EXPECT_TRUE(fs::exists(fs::path(folders[0]) / "libpdfium.so")) << "the build places the library beside the tests";
  EXPECT_TRUE(load_pdf_library());
}

}  // namespace
}  // namespace qv::parser::test
