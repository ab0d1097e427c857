// The DOCX reader: body text, tables, breaks and pages, limits and damage.
#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// Zips small WordprocessingML fragments with make_docx and compares what read_docx returns with
// the expected pages, metadata or error. The one-line helpers nest from text through run,
// paragraph and cell to table, so a body reads as one expression. The read helper adds the worker
// limits and holds its budget by value, so what one case spends does not reach the next.
std::string p(const std::string& inner) { return "<w:p><w:r>" + inner + "</w:r></w:p>"; }
std::string t(const std::string& text) { return "<w:t>" + text + "</w:t>"; }
std::string cell(const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; }
std::string row(const std::string& inner) { return "<w:tr>" + inner + "</w:tr>"; }
std::string table(const std::string& inner) { return "<w:tbl>" + inner + "</w:tbl>"; }

ParseResult<ParsedDocument> read(const std::string& bytes, ParseBudget b = worker_budget()) {
  return read_docx(bytes, worker_limits(), b);
}

TEST(DocxReader, PageTexts) {
  // A paragraph's newline lands on the page where the paragraph closes: a page break inside it
  // gives "one" and then "two\n", and a break at its very end leaves a lone "\n" on a page that
  // the rendered marker then closes. Between cells a tab takes the place of the newline before it,
  // so an empty first cell turns "before\n" into "before\tb\n".
  struct Case {
    std::string name, body;
    std::vector<std::string> pages;
  } cases[] = {
      {"paragraph", p(t("Hello")), {"Hello\n"}},
      {"runs and entities", "<w:p><w:r><w:t>a&amp;</w:t></w:r><w:r><w:t xml:space=\"preserve\"> b</w:t></w:r></w:p>",
       {"a& b\n"}},
      {"table row", table(row(cell(p(t("a"))) + cell(p(t("b"))) + cell(p(t("c"))))), {"a\tb\tc\n"}},
      {"cell with two paragraphs", table(row(cell(p(t("x")) + p(t("y"))) + cell(p(t("z"))))), {"x\ny\tz\n"}},
      {"empty first cell joins the line before", p(t("before")) + table(row(cell("<w:p/>") + cell(p(t("b"))))),
       {"before\tb\n"}},
      {"line and column breaks", p(t("a") + "<w:br/>" + t("b") + "<w:br w:type=\"column\"/>" + t("c")), {"a\nb\nc\n"}},
      {"tabs", p(t("a") + "<w:tab/>" + t("b")), {"a\tb\n"}},
      {"tab stops count as tabs",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>",
       {"\tx\n"}},
      {"page break", p(t("one") + "<w:br w:type=\"page\"/>" + t("two")), {"one", "two\n"}},
      {"page break then rendered marker",
       p(t("one") + "<w:br w:type=\"page\"/>") + "<w:p><w:r><w:lastRenderedPageBreak/><w:t>two</w:t></w:r></w:p>",
       {"one", "\n", "two\n"}},
      {"text outside t is not read",
       "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText>" + t("kept") +
           "</w:r></w:p>",
       {"kept\n"}},
      {"self-closing paragraph adds nothing", "<w:p/>" + p(t("x")), {"x\n"}},
      {"alternate content read twice",
       "<w:p><mc:AlternateContent><mc:Choice>" + t("box") + "</mc:Choice><mc:Fallback>" + t("box") +
           "</mc:Fallback></mc:AlternateContent></w:p>",
       {"boxbox\n"}},
      {"no text", "", {""}},
      {"cdata", "<w:p><w:r><w:t><![CDATA[a<b]]></w:t></w:r></w:p>", {"a<b\n"}},
  };
  for (const auto& c : cases) {
    auto r = read(make_docx(c.body));
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(page_texts(*r), c.pages) << c.name;
  }
}

TEST(DocxReader, TitleAuthorAndTruncation) {
  auto doc = read(make_docx(p(t("Body")), {{"docProps/core.xml", core_xml("My Title", "Han Meimei")}}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->title, "My Title");
  EXPECT_EQ(doc->author, "Han Meimei");
  EXPECT_FALSE(doc->truncated);

  auto b = worker_budget();
  // "first" and its newline use six of the seven characters and the rendered page break uses none,
  // so one is left for the "s" of "second". Running out this way is a success with the truncated
  // flag set, not an error.
  b.chars_left = 7;
  auto cut = read(make_docx(p(t("first")) + "<w:p><w:r><w:lastRenderedPageBreak/>" + t("second") + "</w:r></w:p>" +
                            p(t("third"))),
                  b);
  ASSERT_TRUE(cut) << error_text(cut);
  EXPECT_EQ(page_texts(*cut), (std::vector<std::string>{"first\n", "s"}));
  EXPECT_TRUE(cut->truncated);
}

TEST(DocxReader, Failures) {
  struct Case {
    std::string name, bytes;
    ParseError error;
  } cases[] = {
      {"no main part", make_zip({{"word/other.xml", "<r/>"}}), ParseError::corrupt("缺少 word/document.xml")},
      {"no body", make_zip({{"word/document.xml", "<w:document><w:p/></w:document>"}}),
       ParseError::corrupt("无效 Word document body")},
      {"DTD in the main part",
       make_zip({{"word/document.xml", "<!DOCTYPE d [<!ENTITY e \"x\">]><d><body>&e;</body></d>"}}),
       ParseError::corrupt("Office 文件不允许 DTD")},
      {"not a zip", "just text", ParseError::corrupt("")},
      {"truncated zip", make_docx(p(t("x"))).substr(0, 60), ParseError::corrupt("")},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.error.kind) << c.name;
    // An empty expected text means that only the kind of error is compared for that row.
    if (!c.error.text.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }

  auto limits = worker_limits();
  // The budget is started from the changed limits, and the same limits go to read_docx. Two breaks
  // ask for a third page, and the error names the limit, 2.
  limits.max_pages = 2;
  auto pages = ParseBudget::start(limits);
  std::string breaks = p(t("a") + "<w:br w:type=\"page\"/>" + t("b") + "<w:br w:type=\"page\"/>" + t("c"));
  auto r = read_docx(make_docx(breaks), limits, pages);
  EXPECT_EQ(r.error(), ParseError::budget(2, "页面数"));

  // Starts from fresh limits so that the page cap of 2 does not carry over.
  limits = worker_limits();
  // Three one-letter paragraphs need more than 20 units of work. This error carries 0, not the 20
  // set here.
  limits.max_work = 20;
  auto work = ParseBudget::start(limits);
  EXPECT_EQ(read_docx(make_docx(p(t("a")) + p(t("b")) + p(t("c"))), limits, work).error(),
            ParseError::budget(0, "解析工作量"));
}

}  // namespace
}  // namespace qv::parser::test
