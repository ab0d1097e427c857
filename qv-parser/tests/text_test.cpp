// The text and Markdown reader: encoding detection, strict decoding, cuts at the
// read cap, and what Markdown keeps of a document.
#include "qv-parser/text.h"

#include "qv-parser/readers.h"
#include "support.h"

namespace qv::parser::test {
namespace {

// Runs read_text over tables of inputs and compares the one page it returns, the encoding name and
// the truncated flag, or the Corrupt error. A new worker budget per input keeps the use of one
// case from affecting the next. The second argument switches Markdown reading on, and the cut
// tests lower chars_left before the call. decode_with_encoding is also called directly, to pin how
// many trailing bytes a truncated input may lose.
struct EncodingCase {
  std::string name;
  std::string bytes;
  // Handed to read_text as the sign that the input stopped at the read cap, and expected back
  // unchanged in the result.
  bool truncated;
  std::string text;      // expected page text, when it succeeds
  std::string encoding;  // expected encoding, or empty for a failure
  std::string error;     // expected Corrupt text for a failure
};

TEST(TextReader, DetectsAndDecodesEncodings) {
  // Kept apart from the text that follows because a hex escape swallows all hex digits after it:
  // "\xBFabc" in one literal would be a single oversized escape.
  const std::string bom8 = "\xEF\xBB\xBF";
  // UTF-16 inputs need an explicit length, since a plain literal would end at the first zero byte.
  // The five bytes FF FE 68 00 69 fail as a whole file but give "h" when truncated. Error indexes
  // count from after the BOM, so the FF in "a\xFF" is at 1.
  EncodingCase cases[] = {
      {"empty", "", false, "", "UTF-8", ""},
      {"plain utf-8", "héllo 中文", false, "héllo 中文", "UTF-8", ""},
      {"utf-8 bom", bom8 + "abc", false, "abc", "UTF-8", ""},
      {"utf-8 bom, bad byte", bom8 + "a\xFF", false, "", "", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"utf-8 bom, cut char", bom8 + "a\xE4\xB8", false, "", "", "incomplete utf-8 byte sequence from index 1"},
      {"utf-16le bom only", "\xFF\xFE", false, "", "UTF-16LE", ""},
      {"utf-16le", std::string("\xFF\xFEh\0i\0", 6), false, "hi", "UTF-16LE", ""},
      {"utf-16be surrogate pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), false, "\U0001F600", "UTF-16BE", ""},
      {"utf-16le odd byte", std::string("\xFF\xFEh\0i", 5), false, "", "", "文本编码无效"},
      {"utf-16le lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), false, "", "", "文本编码无效"},
      {"gbk without bom", "\xD6\xD0\xCE\xC4", false, "中文", "GB18030", ""},
      {"gb18030 four-byte", "\x81\x30\x81\x30", false, "\u0080", "GB18030", ""},
      {"single ff", "\xFF", false, "", "", "文本编码无效"},
      {"utf-8 cut at cap", "ab\xE4\xB8", true, "ab", "UTF-8", ""},
      {"gbk cut at cap", "\xD6\xD0\xCE", true, "中", "GB18030", ""},
      {"utf-16le cut at cap", std::string("\xFF\xFEh\0i", 5), true, "h", "UTF-16LE", ""},
  };
  for (const auto& c : cases) {
    auto b = worker_budget();
    auto r = read_text(c.bytes, false, c.truncated, b);
    // The encoding marks a failure, not the text, because an empty file succeeds with empty text.
    if (c.encoding.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), ParseError::corrupt(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    ASSERT_EQ(r->pages.size(), 1u);
    EXPECT_EQ(r->pages[0].text, c.text) << c.name;
    EXPECT_EQ(r->text_encoding, c.encoding) << c.name;
    EXPECT_EQ(r->truncated, c.truncated) << c.name;
  }
}

TEST(TextReader, RetriesDropAtMostFourBytes) {
  // Five stray bytes at the end cannot be a single cut character.
  EXPECT_FALSE(decode_with_encoding("\xD6\xD0\xFF\xFF\xFF\xFF\xFF", TextEncoding::Gb18030, true));
  // Dropping four FF bytes leaves D6 D0, which is 中. With five, one FF would still follow it.
  EXPECT_EQ(*decode_with_encoding("\xD6\xD0\xFF\xFF\xFF\xFF", TextEncoding::Gb18030, true), "中");
  EXPECT_FALSE(decode_with_encoding("\xD6\xD0\xFF", TextEncoding::Gb18030, false));
}

TEST(TextReader, OutputIsCutByTheCharacterBudget) {
  auto b = worker_budget();
  // Five characters pay for "Hello". The result is marked truncated although the input itself was
  // complete.
  b.chars_left = 5;
  auto r = read_text("Hello world", false, false, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pages[0].text, "Hello");
  EXPECT_TRUE(r->truncated);

  auto md = worker_budget();
  // "Heading" uses up all seven characters, so not even the line break after it fits.
  md.chars_left = 7;
  auto m = read_text("# Heading\n\nmore text here", true, false, md);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pages[0].text, "Heading");
  EXPECT_TRUE(m->truncated);
}

TEST(MarkdownReader, KeepsVisibleText) {
  // Line breaks are part of the expected text: a heading and its paragraph are one break apart,
  // while a thematic break or the end of a code block leaves an empty line.
  struct Case {
    std::string md, text;
  } cases[] = {
      {"# Title\n\nSome text", "Title\nSome text"},
      {"# Plan\n\nPlan for the week", "Plan for the week"},  // heading repeats the paragraph's start
      {"# P\n\nP is short", "P\nP is short"},                  // one-character heading stays
      {"Intro\n\n# Plan\n\nPlan b", "Intro\nPlan\nPlan b"},    // the rule looks at the source's start only
      {"| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n|---|---|\n| 1 | 2 |"},  // no table extension
      {"See [the site](http://example.com \"t\") and ![pic](x.png)", "See the site and pic"},
      {"<div>\nhidden\n</div>\n\ntext <b>bold</b> end", "text bold end"},
      {"- one\n- two", "one\ntwo"},
      {"- one\n\n- two", "one\n\ntwo"},  // a loose list keeps its paragraphs
      {"line one\nline two  \nline three", "line one\nline two\nline three"},
      {"```\ncode line\n```\nafter", "code line\n\nafter"},
      {"a\n\n---\n\nb", "a\n\nb"},
      {"use `x = 1` here", "use x = 1 here"},
      {"~~struck~~ $x$", "~~struck~~ $x$"},
  };
  for (const auto& c : cases) {
    auto b = worker_budget();
    auto r = read_text(c.md, true, false, b);
    ASSERT_TRUE(r) << c.md;
    EXPECT_EQ(r->pages[0].text, c.text) << c.md;
  }
}

}  // namespace
}  // namespace qv::parser::test
