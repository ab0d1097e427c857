// The XLSX reader: sheets in workbook order, cell rendering, shared strings,
// rows, limits and damage.
#include "qv-parser/xlsx.h"

#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// Builds small workbooks in memory and compares the page text that read_xlsx makes of them. row
// and c write row and cell XML, make_xlsx wraps it in sheet parts, adds the workbook and its
// relationships and zips the whole, and read passes the bytes on with a budget the test may
// replace. A page is a heading line with the sheet name, then a line for each row that shows
// something, with tabs between cells. The limit tests lower one allowance at a time and expect an
// error or a cut page.
struct Sheet {
  std::string name;
  std::string rows;            // sheetData content; empty: the part is absent
  // Suffix that rels_xml appends to the office relationship namespace. A sheet with "/chartsheet"
  // yields no page.
  std::string type = "/worksheet";
};

// shared is the inner XML of the shared-string table; when it is empty the part is left out, not
// written empty. The sheet at index 1 gets rId2 and worksheets/sheet2.xml.
std::string make_xlsx(const std::vector<Sheet>& sheets, const std::string& shared = "",
                      std::vector<Member> extra = {}) {
  std::vector<Member> m;
  // The prefix r is bound to the plain string "r", so these tests pass only if r:id is found
  // without the official namespace URI.
  std::string wb = "<workbook xmlns:r=\"r\"><sheets>";
  std::vector<std::tuple<std::string, std::string, std::string>> rels;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 1);
    // Relationship targets are relative to the workbook's folder, so the part itself is stored
    // under "xl/" plus this path.
    std::string file = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels.emplace_back(id, sheets[i].type, file);
    // A sheet without rows is still listed in the workbook and its relationships; just the part
    // behind them is absent.
    if (!sheets[i].rows.empty()) {
      m.push_back({"xl/" + file, "<worksheet><sheetData>" + sheets[i].rows + "</sheetData></worksheet>"});
    }
  }
  wb += "</sheets></workbook>";
  m.push_back({"xl/workbook.xml", wb});
  m.push_back({"xl/_rels/workbook.xml.rels", rels_xml(rels)});
  if (!shared.empty()) m.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
  // make_zip adds with ZIP_FL_OVERWRITE, so an extra member named like an earlier part replaces
  // it.
  for (auto& e : extra) m.push_back(std::move(e));
  return make_zip(m);
}

// The budget is a copy, so a caller can't see afterwards what was used. Tests that need other
// limits must call read_xlsx themselves.
ParseResult<ParsedDocument> read(const std::string& bytes, ParseBudget b = worker_budget()) {
  return read_xlsx(bytes, worker_limits(), b);
}

// Rows all claim number 1 and the cells from c all claim A1, so the expected order can come only
// from their order in the XML.
std::string row(const std::string& cells) { return "<row r=\"1\">" + cells + "</row>"; }
// An empty type leaves out the t attribute, which makes the cell a number. v goes in unescaped.
std::string c(const std::string& type, const std::string& v) {
  return "<c r=\"A1\"" + (type.empty() ? std::string() : " t=\"" + type + "\"") + "><v>" + v + "</v></c>";
}

TEST(XlsxReader, SheetsAndRows) {
  // Indexes 0 to 4 are "x", "rich text", "base" without its phonetic run, an empty string and
  // "line\nbreak". The self-closing item must take index 3, or index 4 would point past the end; 5
  // is the first index out of range.
  const std::string shared = "<si><t>x</t></si><si><r><t>rich </t></r><r><t>text</t></r></si>"
                             "<si><t>base</t><rPh><t>yomi</t></rPh></si><si/><si><t>line\nbreak</t></si>";
  // page holds what follows the heading. In the numbers row 2.5E-11 rounds to 0 at ten decimals,
  // and its negative keeps the sign as "-0", while a literal "-0" gives "0".
  struct Case {
    std::string name, rows, page;
  } cases[] = {
      {"text, number and boolean", row(c("s", "0") + c("", "3") + c("b", "1")), "x\t3\t是\n"},
      {"rich text and phonetic reading", row(c("s", "1") + c("s", "2")), "rich text\tbase\n"},
      {"shared index out of range or not a number", row(c("s", "5") + c("s", "x") + c("s", " +0 ") + c("n", "1")),
       "\t\tx\t1\n"},
      {"self-closing cells give no line", row("<c r=\"A1\" s=\"1\"/><c r=\"B1\" s=\"1\"/>"), ""},
      {"blank values give no line", row(c("str", "  ") + c("str", "\u3000")), ""},
      {"empty first cell keeps its separator", row("<c r=\"A1\"></c>" + c("s", "0")), "\tx\n"},
      {"trailing empty cells leave no tab", row(c("s", "0") + "<c></c><c></c>"), "x\n"},
      {"missing columns leave no gap", row("<c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>2</v></c>"), "1\t2\n"},
      {"numbers",
       row(c("", "3.50") + c("", "007") + c("n", "1E+20") + c("", "1,000") + c("", "0.1") + c("", "-0") +
           c("", "1.0E+2") + c("", "2.5E-11") + c("", "-2.5E-11")),
       "3.5\t7\t100000000000000000000\t1,000\t0.1\t0\t100\t0\t-0\n"},
      {"dates and errors", row(c("d", "2024-01-02T00:00:00") + c("e", "#DIV/0!") + c("n", "45000")),
       "2024-01-02T00:00:00\t\t45000\n"},
      {"booleans", row(c("b", "0") + c("b", "2") + c("b", " 1 ")), "否\t\t是\n"},
      {"line breaks become spaces", row(c("s", "4") + c("str", "a\r\nb")), "line break\ta  b\n"},
      {"inline string takes every t", row("<c t=\"inlineStr\"><is><t>in</t><rPh><t>ph</t></rPh></is></c>" + c("", "2")),
       "inph\t2\n"},
      {"formula text is not read", row("<c><f>SUM(A1)</f><v>5</v></c>"), "5\n"},
      {"two rows", row(c("", "1")) + row(c("", "2")), "1\n2\n"},
      {"self-closing row", "<row r=\"1\"/>", ""},
  };
  for (const auto& k : cases) {
    auto r = read(make_xlsx({{"S", k.rows}}, shared));
    ASSERT_TRUE(r) << k.name << ": " << error_text(r);
    ASSERT_EQ(r->pages.size(), 1u);
    EXPECT_EQ(r->pages[0].text, "工作表：S\n" + k.page) << k.name;
  }
}

// A number is rounded to ten decimals and loses its trailing zeros. Text that is no finite decimal
// number, such as "12abc", "0x10" or the overflowing "1e400", comes back unchanged, but "1e-400"
// underflows to 0.
TEST(XlsxReader, RenderNumber) {
  struct Case {
    std::string in, out;
  } cases[] = {{"3.50", "3.5"},      {"007", "7"},         {"-0", "0"},       {"0.3333333333333333", "0.3333333333"},
               {"1e15", "1000000000000000"}, {"1E+20", "100000000000000000000"}, {"inf", "inf"},
               {"NaN", "NaN"},       {"1e400", "1e400"},   {"1e-400", "0"},   {"12abc", "12abc"},
               {".5", "0.5"},        {"5.", "5"},          {"+2", "2"},       {"0x10", "0x10"},
               {"", ""},             {"-123456.7890123456", "-123456.7890123456"}};
  for (const auto& k : cases) EXPECT_EQ(render_number(k.in), k.out) << k.in;
}

TEST(XlsxReader, WorkbookStructure) {
  // The chart is skipped, while Second, whose part is absent, still gives a page with just its
  // heading.
  auto r = read(make_xlsx({{"First", row(c("", "1"))}, {"Chart", "", "/chartsheet"}, {"Second", ""}},
                          "", {{"docProps/core.xml", core_xml("Budget", "Zhang")}}));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(page_texts(*r), (std::vector<std::string>{"工作表：First\n1\n", "工作表：Second\n"}));
  EXPECT_EQ(r->title, "Budget");

  // No shared-string part: every shared cell renders empty.
  auto no_shared = read(make_xlsx({{"S", row(c("s", "0") + c("", "1"))}}));
  ASSERT_TRUE(no_shared);
  EXPECT_EQ(no_shared->pages[0].text, "工作表：S\n\t1\n");

  // With its one chart skipped, the workbook has no sheet left, which is an error and not an empty
  // document.
  EXPECT_EQ(read(make_xlsx({{"Chart", "", "/chartsheet"}})).error(), ParseError::corrupt("工作簿里没有工作表"));
  EXPECT_EQ(read(make_zip({{"xl/other.xml", "<r/>"}})).error(), ParseError::corrupt("缺少 xl/workbook.xml"));
}

TEST(XlsxReader, Limits) {
  // Three sheet elements sharing one relationship still count as three.
  auto shared_id = make_zip({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheet name=\"a\" r:id=\"rId1\"/>"
                                                 "<sheet name=\"b\" r:id=\"rId1\"/><sheet name=\"c\" r:id=\"rId1\"/>"
                                                 "</workbook>"},
                             {"xl/_rels/workbook.xml.rels", rels_xml({{"rId1", "/worksheet", "worksheets/s.xml"}})}});
  auto limits = worker_limits();
  limits.max_pages = 2;
  // Limits and budget are separate arguments, so both are made from the same lowered copy.
  auto pages = ParseBudget::start(limits);
  EXPECT_EQ(read_xlsx(shared_id, limits, pages).error(), ParseError::budget(2, "页面数"));

  auto few = worker_budget();
  // "abc" leaves 2 of the 5 characters, too few for "def"; that 2 is the number in the error.
  few.shared_chars_left = 5;
  EXPECT_EQ(read(make_xlsx({{"S", row(c("s", "0"))}}, "<si><t>abc</t></si><si><t>def</t></si>"), few).error(),
            ParseError::budget(2, "共享字符串字符数"));

  // A cut in the middle of a row keeps the partial row and drops later sheets.
  auto cut = worker_budget();
  cut.chars_left = 10;  // heading "工作表：S\n" is 6 characters, the value counts twice
  auto r = read(make_xlsx({{"S", row(c("", "111") + c("", "222") + c("", "333"))}, {"T", row(c("", "9"))}}), cut);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_TRUE(r->truncated);
  // The heading leaves 4 characters. Reading "111" takes 3 of them, and the last one pays for a
  // single digit of output.
  EXPECT_EQ(r->pages[0].text, "工作表：S\n1");
}

}  // namespace
}  // namespace qv::parser::test
