// The PDF library builds a document's fonts once and shares them between its
// pages, and reads a page whose annotations are all plain links without building
// them. Neither may change a letter: each page of this document tells by its
// text which font, which resource name and which annotations it was read with.
#include <gmock/gmock.h>

#include "qv-parser/pdf.h"
#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// An annotation drawn from an appearance of its own, which shows `text`.
std::string shown_annotation(const std::string& subtype, const std::string& appearance, const std::string& extra = "") {
  return "<< /Type /Annot /Subtype /" + subtype + " /Rect [20 10 200 30] /F 4 " + extra + " /AP << /N " +
         appearance + " >> >>";
}

std::string stream_object(const std::string& dict, const std::string& content) {
  return "<< " + dict + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// Objects are numbered by their place (the catalog is 1, the page tree 2); the
// page objects follow the shared ones, each with its content right after it.
std::string fonts_and_annotations_pdf() {
  std::vector<std::string> objects = {
      "",  // the catalog, naming the form field's widget
      "",  // the page tree
      // 3, 4: two fonts; the second shows code 65 as B and 66 as A.
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /Differences [65 /B /A] >> >>",
      // 5: a font dictionary of its own, naming both.
      "<< /F1 3 0 R /F2 4 0 R >>",
      // 6: a font dictionary of its own whose font is written inside it.
      "<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding << /Differences [65 /C] >> >> >>",
      // 7, 8, 9: a CJK font whose codes 1 and 2 are 中 and 文.
      "<< /Type /Font /Subtype /Type0 /BaseFont /FixtureSong /Encoding /Identity-H /DescendantFonts [8 0 R] "
      "/ToUnicode 9 0 R >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /FixtureSong /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /FontDescriptor << /Type /FontDescriptor /FontName /FixtureSong /Flags 4 "
      "/FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >> /DW 1000 >>",
      stream_object("", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /FixtureSong def\n"
                        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                        "2 beginbfchar <0001> <4E2D> <0002> <6587> endbfchar\n"
                        "endcmap CMapName currentdict /CMap defineresource pop end end"),
      // 10: the resources of the appearances below.
      "<< /Font << /F1 3 0 R >> >>",
  };
  auto appearance = [&](const std::string& text) {
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 180 20] /Resources 10 0 R",
                                    "BT /F1 10 Tf 2 5 Td (" + text + ") Tj ET"));
    return std::to_string(objects.size()) + " 0 R";
  };
  // 11 to 14: the appearances of a link, a stamp, a form field and a second link.
  const std::string link_look = appearance("Link drawn");
  const std::string stamp_look = appearance("APPROVED");
  const std::string field_look = appearance("Field value");
  (void)appearance("unused");

  struct Page {
    std::string resources, content, annots;
  } pages[] = {
      {"<< /Font 5 0 R >>", "BT /F1 12 Tf 20 50 Td (AB) Tj /F2 12 Tf ( AB) Tj ET", ""},
      {"<< /Font 5 0 R >>", "BT /F2 12 Tf 20 50 Td (AB) Tj /F1 12 Tf ( AB) Tj ET", ""},
      {"<< /Font 6 0 R >>", "BT /F1 12 Tf 20 50 Td (AB) Tj ET", ""},
      {"<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding << /Differences [66 /D] >> >> >> >>",
       "BT /F1 12 Tf 20 50 Td (AB) Tj ET", ""},
      {"<< /Font << /F1 4 0 R >> >>", "BT /F1 12 Tf 20 50 Td (AB) Tj ET", ""},
      {"<< /Font << /F1 3 0 R /F9 3 0 R >> >>", "BT /F9 12 Tf 20 50 Td (Second name) Tj ET", ""},
      {"<< /Font << /F1 3 0 R >> >>", "BT /F1 12 Tf 20 50 Td (Only links here) Tj ET",
       "<< /Type /Annot /Subtype /Link /Rect [20 40 80 60] /Border [0 0 1] /A << /S /URI /URI (http://127.0.0.1/) >> >> "
       "<< /Type /Annot /Subtype /Link /Rect [90 40 150 60] /Dest [3 0 R /Fit] >>"},
      {"<< /Font << /F1 3 0 R >> >>", "BT /F1 12 Tf 20 50 Td (A link that draws) Tj ET",
       shown_annotation("Link", link_look)},
      {"<< /Font << /F1 3 0 R >> >>", "BT /F1 12 Tf 20 50 Td (A stamp) Tj ET", shown_annotation("Stamp", stamp_look)},
      {"<< /Font << /F1 3 0 R >> >>", "BT /F1 12 Tf 20 50 Td (A form) Tj ET", ""},  // the field's widget, below
      {"<< /Font << /F1 7 0 R >> >>", "BT /F1 12 Tf 20 50 Td <00010002> Tj ET", ""},
      {"<< /Font 5 0 R >>", "BT /F1 12 Tf 20 50 Td (AB) Tj /F2 12 Tf ( AB) Tj ET", ""},
  };
  std::string kids;
  const size_t first_page = objects.size() + 1;
  const std::string widget = std::to_string(first_page + 2 * std::size(pages)) + " 0 R";  // after the pages
  for (size_t i = 0; i < std::size(pages); ++i) {
    const size_t number = first_page + 2 * i;
    kids += std::to_string(number) + " 0 R ";
    std::string annots = pages[i].annots.empty() ? "" : " /Annots [" + pages[i].annots + "]";
    if (i == 9) annots = " /Annots [" + widget + "]";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources " + pages[i].resources +
                      " /Contents " + std::to_string(number + 1) + " 0 R" + annots + " >>");
    objects.push_back(stream_object("", pages[i].content));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + widget + "] >> >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(std::size(pages)) + " >>";
  const size_t form_page = first_page + 2 * 9;
  objects.push_back(shown_annotation("Widget", field_look,
                                     "/FT /Tx /T (name) /V (Field value) /P " + std::to_string(form_page) + " 0 R"));
  return assemble_pdf(objects);
}

TEST(PdfReader, SharedFontsAndUnbuiltLinksGiveEachPageItsOwnText) {
  const std::vector<std::string> expected = {
      "AB BA",                  // /F1 and /F2 of a font dictionary of its own
      "BA AB",                  // the same dictionary, the other way round
      "CB",                     // a font written inside a font dictionary of its own
      "AD",                     // a font in neither: the same name, another font
      "BA",                     // /F1 now names the second font
      "Second name",            // one font under two names
      "Only links here",        // plain links add nothing
      "A link that draws\nLink drawn",  // a link with an appearance of its own shows it
      "A stamp\nAPPROVED",
      "A form\nField value",
      "中文",
      "AB BA",  // the first fonts again, after all the others
  };
  auto budget = worker_budget();
  auto r = read_pdf(fonts_and_annotations_pdf(), budget);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(page_texts(*r), expected);
}

// A document whose page objects and fonts are packed in eight object streams,
// each page reaching into two of them: more streams than poppler keeps
// unpacked by itself, read through the library's own larger cache. Page i
// shows its number and its own font's letter for code 65.
std::string packed_in_object_streams_pdf(int pages, int streams) {
  const int first_page = 3, first_font = first_page + pages, first_content = first_font + pages;
  const int first_stream = first_content + pages, xref_number = first_stream + streams;
  std::vector<std::vector<std::pair<int, std::string>>> packed(static_cast<size_t>(streams));
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(first_page + i) + " 0 R ";
    packed[static_cast<size_t>(i % streams)].emplace_back(
        first_page + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 " +
                            std::to_string(first_font + i) + " 0 R >> >> /Contents " +
                            std::to_string(first_content + i) + " 0 R >>");
    packed[static_cast<size_t>((i + streams / 2) % streams)].emplace_back(
        first_font + i, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /" +
                            std::string(1, static_cast<char>('a' + i)) + "] >> >>");
  }
  std::string out = "%PDF-1.5\n";
  std::vector<std::pair<int, size_t>> plain;  // object number, offset
  auto put = [&](int number, const std::string& body) {
    plain.emplace_back(number, out.size());
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  put(1, "<< /Type /Catalog /Pages 2 0 R >>");
  put(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    put(first_content + i, stream_object("", "BT /F1 12 Tf 20 50 Td (Page " + std::to_string(i + 1) + " A) Tj ET"));
  }
  for (int k = 0; k < streams; ++k) {
    std::string head, bodies;
    for (const auto& [number, body] : packed[static_cast<size_t>(k)]) {
      head += std::to_string(number) + " " + std::to_string(bodies.size()) + " ";
      bodies += body + "\n";
    }
    head += "\n";
    put(first_stream + k, stream_object("/Type /ObjStm /N " + std::to_string(packed[static_cast<size_t>(k)].size()) +
                                            " /First " + std::to_string(head.size()),
                                        head + bodies));
  }
  // The cross-reference stream: a type byte, a four-byte field, a two-byte field.
  std::vector<std::string> rows(static_cast<size_t>(xref_number + 1));
  auto row = [](int type, uint32_t a, uint16_t b) {
    return std::string{static_cast<char>(type), static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                       static_cast<char>(a >> 8), static_cast<char>(a), static_cast<char>(b >> 8),
                       static_cast<char>(b)};
  };
  rows[0] = row(0, 0, 0xFFFF);
  for (const auto& [number, offset] : plain) rows[static_cast<size_t>(number)] = row(1, static_cast<uint32_t>(offset), 0);
  for (int k = 0; k < streams; ++k) {
    uint16_t index = 0;
    for (const auto& entry : packed[static_cast<size_t>(k)]) {
      rows[static_cast<size_t>(entry.first)] = row(2, static_cast<uint32_t>(first_stream + k), index++);
    }
  }
  const size_t xref_offset = out.size();
  rows[static_cast<size_t>(xref_number)] = row(1, static_cast<uint32_t>(xref_offset), 0);
  std::string table;
  for (const auto& r : rows) table += r;
  out += std::to_string(xref_number) + " 0 obj\n" +
         stream_object("/Type /XRef /Size " + std::to_string(xref_number + 1) + " /W [1 4 2] /Root 1 0 R", table) +
         "\nendobj\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
  return out;
}

TEST(PdfReader, PagesPackedInManyObjectStreamsEachKeepTheirOwnText) {
  constexpr int kPages = 24;
  std::vector<std::string> expected;
  for (int i = 0; i < kPages; ++i) {
    expected.push_back("Page " + std::to_string(i + 1) + " " + std::string(1, static_cast<char>('a' + i)));
  }
  const std::string pdf = packed_in_object_streams_pdf(kPages, 8);
  for (int round = 0; round < 2; ++round) {
    auto budget = worker_budget();
    auto r = read_pdf(pdf, budget);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(page_texts(*r), expected);
  }
}

}  // namespace
}  // namespace qv::parser::test
