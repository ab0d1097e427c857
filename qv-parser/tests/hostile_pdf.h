// A hostile PDF the tests make for themselves: a page that draws a form that
// draws the next form `fanout` times, `depth` forms deep, the last one a word of
// text. A few hundred bytes that ask the PDF library for fanout^depth words on
// one page, all within one call nothing outside can interrupt.
#pragma once

#include <string>
#include <vector>

namespace qv::parser::test {

inline std::string make_nested_forms_pdf(int depth = 9, int fanout = 10) {
  std::vector<std::string> objects;  // object number = index + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [4 0 R] /Count 1 >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // 4: the page, 5: its content, 6 .. 6 + depth - 1: the forms.
  objects.push_back(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
      "/XObject << /X 6 0 R >> >> /Contents 5 0 R >>");
  const std::string page = "q /X Do Q";
  objects.push_back("<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream");
  for (int level = 0; level < depth; ++level) {
    const bool last = level == depth - 1;
    std::string body;
    if (last) {
      body = "BT /F1 12 Tf 10 10 Td (nested) Tj ET";
    } else {
      for (int i = 0; i < fanout; ++i) body += "q /X Do Q\n";
    }
    std::string resources = "/Font << /F1 3 0 R >>";
    if (!last) resources += " /XObject << /X " + std::to_string(7 + level) + " 0 R >>";
    objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " + resources +
                      " >> /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace qv::parser::test
