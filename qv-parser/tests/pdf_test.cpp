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
  // No readable page at all is a damaged document, not an empty one.
  g_failing_pages = {0, 1};
  auto b = worker_budget();
  auto r = read_pdf_with(api, make_pdf({{"x", "y"}}), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::corrupt("页面无法读取（PDF 库错误 6）"));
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
