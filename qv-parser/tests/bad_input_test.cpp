// Whatever lies in a user's folders goes through parse_file with the background
// limits: every hostile, damaged or mislabelled file ends in its error or a cut
// result, never a crash or a hang. Also several parses at once.
#include <gmock/gmock.h>

#include <thread>

#include "support.h"

namespace qv::parser::test {
namespace {

// Feeds damaged, hostile, mislabelled and empty files, built in memory and written to a temporary
// folder, through the parser and compares the outcome with the expected error or text. Most limit
// cases sit just past their limit, so changing a limit means changing both the fixture and the
// expected numbers. The last test parses two good files from several threads at once.
std::string docx_with_body(const std::string& body) { return make_docx(body); }

std::string docx_main_part(const std::string& xml) { return make_zip({{"word/document.xml", xml}}); }

TEST(BadInput, EachEndsInItsError) {
  // The 300 elements are left unclosed: the expected error is the nesting one, so the depth check
  // must fire before the missing end tags are noticed.
  std::string deep = "<w:document><w:body>";
  for (int i = 0; i < 300; ++i) deep += "<x>";
  std::string attrs = "<w:document><w:body><w:p";
  for (int i = 0; i < 129; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
  attrs += "/></w:body></w:document>";
  // Fully expanded, the text would be just 10 times 10 characters, so it is the DTD that gets this
  // file refused, not its size.
  std::string laughs = "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                       "<w:document><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>";
  std::vector<Member> many;
  for (int i = 0; i < 4097; ++i) many.push_back({"m" + std::to_string(i), ""});
  // Each member will declare 60 MiB, below the 64 MiB member limit, so the total is what fails:
  // five make 300 MiB against 256 MiB, while four would make 240 and pass.
  std::vector<Member> five;
  for (int i = 0; i < 5; ++i) five.push_back({"word/part" + std::to_string(i) + ".xml", "<r/>"});
  auto docx = docx_with_body("<w:p><w:r><w:t>text</w:t></w:r></w:p>");
  auto pdf = make_pdf({{"some text"}, "", "", false});

  struct Case {
    std::string name, file, bytes;
    ParseError error;  // an empty Corrupt text accepts any Corrupt
  } cases[] = {
      {"too many members", "many.docx", make_zip(many, true), ParseError::budget(4096, "ZIP 成员数")},
      {"member declares more than the limit", "big.xlsx",
       patch_declared_sizes(make_zip({{"xl/workbook.xml", "<r/>"}}), 67108865),
       ParseError::member_too_large(67108865, 67108864)},
      {"members declare more than the total", "total.pptx", patch_declared_sizes(make_zip(five), 60 << 20),
       ParseError::unpacked_too_large(5ull * (60 << 20), 268435456)},
      {"nesting past 256 levels", "deep.docx", docx_main_part(deep), ParseError::corrupt("XML 嵌套超过 256 层")},
      {"129 attributes", "attrs.docx", docx_main_part(attrs), ParseError::corrupt("XML 单个元素属性数超过 128")},
      {"entity expansion", "laughs.docx", docx_main_part(laughs), ParseError::corrupt("Office 文件不允许 DTD")},
      {"truncated docx", "cut.docx", docx.substr(0, docx.size() - 30), ParseError::corrupt("")},
      {"corrupt member data", "flip.docx",
       [&] {
         auto z = make_zip({{"word/document.xml", std::string(2000, 'x')}});
         // A ZIP local header takes 30 bytes and this member name 17, so without an extra field
         // the data starts at offset 47. A longer name could push byte 60 out of the data.
         z[60] ^= 0x55;  // inside the compressed data
         return z;
       }(),
       ParseError::corrupt("")},
      {"encrypted office file", "locked.xlsx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
       ParseError::encrypted()},
      {"encrypted pdf", "locked.pdf", make_pdf({{"secret"}, "", "", true}), ParseError::encrypted()},
      {"truncated pdf", "cut.pdf", pdf.substr(0, 20), ParseError::corrupt("")},
      {"docx named pdf", "wrong.pdf", docx, ParseError::corrupt("不是 PDF 文件")},
      {"pdf named docx", "wrong.docx", pdf, ParseError::corrupt("")},
      {"text named xlsx", "wrong.xlsx", "just some words", ParseError::corrupt("")},
      {"empty pdf", "empty.pdf", "", ParseError::corrupt("不是 PDF 文件")},
      {"empty docx", "empty.docx", "", ParseError::corrupt("")},
      {"empty xlsx", "empty.xlsx", "", ParseError::corrupt("")},
      {"empty pptx", "empty.pptx", "", ParseError::corrupt("")},
      {"invalid text", "bad.txt", "\x80\xFF\xFE\x81", ParseError::corrupt("文本编码无效")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = parse_file(dir.file(c.file, c.bytes), worker_limits());
    // Stops the test at the first file that parses, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r) << c.name;
    if (c.error.kind == ParseErrorKind::Corrupt && c.error.text.empty()) {
      EXPECT_EQ(r.error().kind, ParseErrorKind::Corrupt) << c.name << ": " << parse_error_text(r.error());
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Unlike an empty PDF or Office file, an empty text file is a valid document.
TEST(BadInput, EmptyTextFilesGiveOneEmptyPage) {
  TempDir dir;
  for (const char* name : {"e.txt", "e.md", "e.markdown"}) {
    auto r = parse_file(dir.file(name, ""), worker_limits());
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(page_texts(*r), std::vector<std::string>{""});
    EXPECT_EQ(r->text_encoding, "UTF-8");
  }
}

TEST(BadInput, MemberThatInflatesPastTheLimitStopsThere) {
  // Zeros compress a thousandfold; the member claims 100 bytes. The member limit
  // is lowered to keep the fixture small: the guard is the same at any size.
  auto limits = worker_limits();
  limits.max_entry_bytes = 1 << 20;
  auto bomb = patch_declared_sizes(make_zip({{"word/document.xml", std::string(8 << 20, '\0')}}), 100);
  // Checks the fixture itself: 8 MiB of zeros must really have been compressed, or the test would
  // not show a small file growing large.
  ASSERT_LT(bomb.size(), 64u << 10);
  TempDir dir;
  auto r = parse_file(dir.file("bomb.docx", bomb), limits);
  ASSERT_FALSE(r);
  // The size expected is 1,048,577, one byte past the limit, and neither the 100 declared nor the
  // 8,388,608 really held: inflating must stop at the first byte too many.
  EXPECT_EQ(r.error(), ParseError::member_too_large((1 << 20) + 1, 1 << 20));
}

TEST(BadInput, ManyParsesAtOnce) {
  TempDir dir;
  auto pdf = dir.file("a.pdf", make_pdf({{"first page text", "second page text"}, "T", "", false}));
  auto docx = dir.file("a.docx", make_docx("<w:p><w:r><w:t>word text</w:t></w:r></w:p>"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Odd
    // threads read the PDF, even ones the DOCX.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = parse_with_worker_limits(t % 2 ? pdf : docx);
        // Threads count successes instead of asserting, so any failure shows as a total below 8
        // times 10. The DOCX text ends in a newline from its paragraph.
        if (r && r->pages[0].text == (t % 2 ? "first page text" : "word text\n")) ++ok;
      }
    });
  }
  // Joining comes before the count is read and before dir and the other captured locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace qv::parser::test
