// The PPTX reader: slide order, paragraphs, tables, breaks, notes and limits.
#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// para and run put their text into the XML as it stands, without escaping, so a caller passes
// entities where it wants markup characters, as the slide number case does with &lt;#&gt;.
std::string para(const std::string& inner) { return "<a:p>" + inner + "</a:p>"; }
std::string run(const std::string& text) { return "<a:r><a:t>" + text + "</a:t></a:r>"; }
// Notes parts are built with this too, and whatever body holds, a table included, lands inside the
// one shape's text body.
std::string slide_xml(const std::string& body) {
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody>" + body +
         "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}
// A cell holds ready paragraph XML rather than plain text, so one cell can carry several
// paragraphs or a blank one.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::string x = "<a:tbl>";
  for (const auto& r : rows) {
    x += "<a:tr>";
    for (const auto& c : r) x += "<a:tc><a:txBody>" + c + "</a:txBody></a:tc>";
    x += "</a:tr>";
  }
  return x + "</a:tbl>";
}

// body and notes are written independently: a slide with an empty body can still have a notes
// part, and its relationship is listed either way.
struct Slide {
  std::string file;  // e.g. slide1.xml
  std::string body;  // slide XML; empty: the part is absent
  std::string notes;  // notes XML; empty: no notes
};

// A presentation listing `order` (indices into slides) with relationship ids
// rId<index+1>; rId99 points to a layout.
std::string make_pptx(const std::vector<Slide>& slides, const std::vector<std::string>& order,
                      std::vector<Member> extra = {}) {
  std::vector<Member> m;
  std::string list = "<p:sldIdLst>";
  int n = 256;
  // The id goes in as given, so order can name a relationship that doesn't exist. n rises for each
  // entry, so a slide listed twice still gets two ids: rId1, rId1, rId2 become 256, 257, 258.
  for (const auto& id : order) list += "<p:sldId id=\"" + std::to_string(n++) + "\" r:id=\"" + id + "\"/>";
  list += "</p:sldIdLst>";
  m.push_back({"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\">" + list + "</p:presentation>"});
  std::vector<std::tuple<std::string, std::string, std::string>> rels;
  for (size_t i = 0; i < slides.size(); ++i) {
    // Added even when the part is left out below, which is how a test gets a listed slide whose
    // file is absent.
    rels.emplace_back("rId" + std::to_string(i + 1), "/slide", "slides/" + slides[i].file);
    if (!slides[i].body.empty()) m.push_back({"ppt/slides/" + slides[i].file, slides[i].body});
    if (!slides[i].notes.empty()) {
      std::string notes_file = "notes_" + slides[i].file;
      m.push_back({"ppt/notesSlides/" + notes_file, slides[i].notes});
      // The layout relationship comes first, so the notes are found only by looking at the
      // relationship's type, not by taking the first entry.
      m.push_back({"ppt/slides/_rels/" + slides[i].file + ".rels",
                   rels_xml({{"rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"},
                             {"rId2", "/notesSlide", "../notesSlides/" + notes_file}})});
    }
  }
  rels.emplace_back("rId99", "/slideLayout", "slideLayouts/slideLayout1.xml");
  m.push_back({"ppt/_rels/presentation.xml.rels", rels_xml(rels)});
  for (auto& e : extra) m.push_back(std::move(e));
  return make_zip(m);
}

// The default budget is made anew for each call, so one reading doesn't use up the next one's. The
// limits are fixed here; a test that changes them calls read_pptx itself.
ParseResult<ParsedDocument> read(const std::string& bytes, ParseBudget b = worker_budget()) {
  return read_pptx(bytes, worker_limits(), b);
}

TEST(PptxReader, SlidesInPresentationOrder) {
  std::vector<Slide> slides = {{"slide1.xml", slide_xml(para(run("one"))), ""},
                               {"slide2.xml", slide_xml(para(run("two"))), ""},
                               {"slide3.xml", slide_xml(para(run("three"))), ""}};
  auto r = read(make_pptx(slides, {"rId3", "rId1", "rId2", "rId404", "rId99"}));
  ASSERT_TRUE(r) << error_text(r);
  // Five entries give three pages: rId404 has no relationship and rId99 leads to a layout, and
  // both are passed over without a page or an error.
  EXPECT_EQ(page_texts(*r), (std::vector<std::string>{"three\n", "one\n", "two\n"}));
  // The same slide listed twice is read twice; a missing slide part gives an empty page.
  auto twice = read(make_pptx({{"slide1.xml", slide_xml(para(run("x"))), ""}, {"slide2.xml", "", ""}},
                              {"rId1", "rId1", "rId2"}));
  ASSERT_TRUE(twice) << error_text(twice);
  EXPECT_EQ(page_texts(*twice), (std::vector<std::string>{"x\n", "x\n", ""}));
}

TEST(PptxReader, SlideText) {
  std::string notes_only_number =
      slide_xml(para("<a:fld id=\"{1}\" type=\"slidenum\"><a:t>&lt;#&gt;</a:t></a:fld>"));
  // In the table cases a tab parts the cells, an empty last cell leaves no trailing tab, and a row
  // with nothing in it gives no line. Paragraphs within a cell, or within the notes, are joined by
  // a space.
  struct Case {
    std::string name, body, notes, page;
  } cases[] = {
      {"title and bullets", para(run("Title")) + para(run("First")) + para(run("Second")), "",
       "Title\nFirst\nSecond\n"},
      {"runs join, blank paragraphs vanish", para(run("a") + run("b")) + para(run("  ")) + para(""), "", "ab\n"},
      {"table with empty third cell", table({{para(run("x")), para(run("y")), para("")}}), "", "x\ty\n"},
      {"row of empty cells", table({{para(""), para("")}}), "", ""},
      {"two paragraphs in a cell", table({{para(run("p1")) + para(run("p2")), para(run("q"))}}), "", "p1 p2\tq\n"},
      {"self-closing break", para(run("a") + "<a:br/>" + run("b")), "", "a b\n"},
      {"break with properties adds nothing", para(run("a") + "<a:br><a:rPr/></a:br>" + run("b")), "", "ab\n"},
      {"notes", para(run("Body")), slide_xml(para(run("note one")) + para(run("note two"))),
       "Body\n备注：note one note two\n"},
      {"notes with only the number field", para(run("Body")), notes_only_number, "Body\n"},
      {"number field kept on the slide", "<a:p><a:fld type=\"slidenum\"><a:t>7</a:t></a:fld></a:p>", "", "7\n"},
  };
  for (const auto& c : cases) {
    auto r = read(make_pptx({{"slide1.xml", slide_xml(c.body), c.notes}}, {"rId1"}));
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    // Guards the index below; a failure here ends the whole test, while a wrong text lets the
    // remaining cases run.
    ASSERT_EQ(r->pages.size(), 1u) << c.name;
    EXPECT_EQ(r->pages[0].text, c.page) << c.name;
  }
}

TEST(PptxReader, EmptyPresentationsAndLimits) {
  auto none = read(make_pptx({}, {}, {{"docProps/core.xml", core_xml("Deck", "Me")}}));
  ASSERT_TRUE(none) << error_text(none);
  // No slides still means one empty page, not an empty list.
  EXPECT_EQ(page_texts(*none), std::vector<std::string>{""});
  EXPECT_EQ(none->title, "Deck");

  std::vector<Slide> three = {{"slide1.xml", slide_xml(para(run("1"))), ""},
                              {"slide2.xml", slide_xml(para(run("2"))), ""},
                              {"slide3.xml", slide_xml(para(run("3"))), ""}};
  auto limits = worker_limits();
  limits.max_pages = 3;
  // The budget is started from the limits, so max_pages must be set first, and the lowered limit
  // below needs a budget of its own.
  auto exact = ParseBudget::start(limits);
  EXPECT_TRUE(read_pptx(make_pptx(three, {"rId1", "rId2", "rId3"}), limits, exact));
  limits.max_pages = 2;
  auto over = ParseBudget::start(limits);
  EXPECT_EQ(read_pptx(make_pptx(three, {"rId1", "rId2", "rId3"}), limits, over).error(),
            ParseError::budget(2, "页面数"));

  EXPECT_EQ(read(make_zip({{"ppt/other.xml", "<r/>"}})).error(), ParseError::corrupt("缺少 ppt/presentation.xml"));

  // A cut ends the page being filled and the presentation.
  auto b = worker_budget();
  // Each page is two characters with its newline, so three pages use exactly 6. All of them arrive
  // whole, yet reaching the end of the budget counts as a cut.
  b.chars_left = 6;
  auto cut = read(make_pptx(three, {"rId1", "rId2", "rId3"}, {{"docProps/core.xml", core_xml("T", "A")}}), b);
  ASSERT_TRUE(cut) << error_text(cut);
  EXPECT_EQ(page_texts(*cut), (std::vector<std::string>{"1\n", "2\n", "3\n"}));
  EXPECT_TRUE(cut->truncated);
  // The archive does carry the title T, but after a cut the document properties are not reported.
  EXPECT_EQ(cut->title, std::nullopt);
}

}  // namespace
}  // namespace qv::parser::test
