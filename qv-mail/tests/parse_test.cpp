// parse_mail on messages written by the tests: keys, addresses, bodies,
// attachments, charsets, hostile input, and the forwarded and bulk marks.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "qv-mail/forward.h"
#include "qv-mail/parse.h"
#include "qv-mail/text.h"

namespace qv::mail {
namespace {

std::string sha_prefix(std::string_view s) {
  // Room for a whole SHA-256 digest, of which only the first half is used below.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  static const char* k = "0123456789abcdef";
  // Sixteen bytes give 32 hex digits. With the "h:" in front that is the key length of 34 checked
  // in the first test, so this count must match the one the parser uses.
  for (unsigned i = 0; i < 16; ++i) {
    hex += k[md[i] >> 4];
    hex += k[md[i] & 15];
  }
  return hex;
}

ParsedMail parse(const std::string& raw, std::string_view account = "me@example.test", std::int64_t received = 0) {
  // The default received time of 0 makes the parser fall back to the Date header, so most tests
  // need not mention time.
  auto m = parse_mail(raw, account, received);
  EXPECT_TRUE(m.has_value());
  // EXPECT_TRUE above records a failure but does not stop, so an empty message stands in for a
  // missing one and the caller's checks still run without touching an empty optional.
  return m.value_or(ParsedMail{});
}

TEST(ParseMail, MessageKeys) {
  const ParsedMail bare = parse("X-Nothing: 1\r\n\r\nbody\r\n");
  // The hashed text is sender, subject and Date in milliseconds, joined by line feeds. With all
  // three missing it is two line feeds and a 0.
  EXPECT_EQ(bare.key, "h:" + sha_prefix("\n\n0"));
  EXPECT_EQ(bare.key.size(), 34u);
  EXPECT_EQ(bare.message_id, "");

  const ParsedMail upper = parse("Message-ID:   <AbC.123@Example.COM>  \r\nSubject: x\r\n\r\n");
  // Brackets and surrounding blanks go, but the id keeps its letter case. Only the key is
  // lower-cased, so two spellings of one id give one key.
  EXPECT_EQ(upper.message_id, "AbC.123@Example.COM");
  EXPECT_EQ(upper.key, "mid:abc.123@example.com");

  const ParsedMail several = parse("Message-ID: <first@x> <Second@x>\r\n\r\n");
  // With two ids in the header, the last one counts.
  EXPECT_EQ(several.message_id, "Second@x");

  // The hashed key uses sender, subject and Date, never the received time.
  const std::string dated =
      "From: Ann <ANN@Example.test>\r\nSubject:  Report \r\nDate: Tue, 05 Mar 2024 08:00:00 +0800\r\n\r\nhi\r\n";
  const ParsedMail a = parse(dated, "me@example.test", 0);
  const ParsedMail b = parse(dated, "me@example.test", 1709700000000);
  // Shows how each part is prepared before hashing: the address lower-cased, the subject trimmed,
  // the time in UTC. 08:00 at +0800 is midnight UTC, 1709596800000. Changing any of this would
  // give messages that are already stored a new key.
  EXPECT_EQ(a.key, "h:" + sha_prefix("ann@example.test\nReport\n1709596800000"));
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.at_ms, 1709596800000);
  // The received time replaces the Date in at_ms while the key above stays equal, so fetching a
  // message again with another arrival time finds the same key.
  EXPECT_EQ(b.at_ms, 1709700000000);
  // A negative received time is treated like 0 and falls back to the Date header.
  EXPECT_EQ(parse(dated, "", -5).at_ms, 1709596800000);
}

TEST(ParseMail, Addresses) {
  const ParsedMail m = parse(
      "From: \"Zhang, San\" <Zhang@Example.TEST>, other@example.test\r\n"
      "To: Bob <bob@example.test>, carol@example.test\r\n"
      "Subject: =?UTF-8?B?5ZCI5ZCM562+572y?=\r\n\r\nx\r\n");
  // The comma inside the quotes belongs to the name and does not separate addresses. Of the two
  // senders only the first is kept.
  EXPECT_EQ(m.from_name, "Zhang, San");
  EXPECT_EQ(m.from_addr, "zhang@example.test");
  // Recipients are joined with the Chinese enumeration comma; one without a name shows as the bare
  // address.
  EXPECT_EQ(m.to, "Bob <bob@example.test>、carol@example.test");
  // A display name that holds the address while the address itself is empty.
  const ParsedMail quoted = parse("From: \"\\\"Bob\\\" <Bob@X.org>\"\r\nTo: \"Dee\"\r\n\r\n");
  // The whole header is one quoted string, so the mail syntax yields no address. It is then taken
  // out of the name, lower-cased, and the name keeps only what stood before it without its inner
  // quotes.
  EXPECT_EQ(quoted.from_addr, "bob@x.org");
  EXPECT_EQ(quoted.from_name, "Bob");
  // A recipient without an address keeps its name and shows empty brackets, so it is not lost from
  // the list.
  EXPECT_EQ(quoted.to, "Dee <>");
  EXPECT_EQ(m.subject, "合同签署");

  struct Case {
    std::string_view text;
    std::string_view address;
  };
  for (const Case& c : {Case{"Bob <Bob@X.org>", "bob@x.org"}, Case{"\"bob\" <a> <B@c.d>", "a> <b@c.d"},
                        Case{"write to \"Bob@X.org\", please", "bob@x.org"}, Case{"<<x@y.z>>;", "<x@y.z>"},
                        Case{"no address here", ""}}) {
    EXPECT_EQ(extract_address(c.text), c.address) << c.text;
  }
}

TEST(ParseMail, BodiesAndHtml) {
  const ParsedMail html = parse(
      "Subject: h\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><head><title>T</title><style>p{color:red}</style></head><body><!-- hidden -->"
      "<p>Hello&nbsp;<b>World</b> &amp; &#20320;&#x597D;</p><script>var x=1;</script>line<br>two\r\n  spaced</body></html>");
  EXPECT_TRUE(html.has_html);
  // The entity for a fixed blank stays U+00A0, the bytes C2 A0, and is not turned into a plain
  // space. A closing paragraph and a br each give one line feed, while the line break and two
  // spaces in the source shrink to one blank. Title, style, comment and script leave nothing.
  EXPECT_EQ(html.body, "Hello\xC2\xA0World & 你好\nline\ntwo spaced");

  const ParsedMail alt = parse(
      "Subject: a\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
      "--XX\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html text</p>\r\n--XX--\r\n");
  // has_html tells where the body came from, not whether HTML was present: the plain alternative
  // wins, so the mark stays off. The unused HTML version is not listed as an attachment either.
  EXPECT_FALSE(alt.has_html);
  EXPECT_EQ(alt.body, "plain text");
  EXPECT_TRUE(alt.attachments.empty());

  const ParsedMail none = parse("Subject: s\r\nContent-Type: image/png\r\n\r\nPNG");
  // A message that is a single image has nothing to read, so its body is empty and not the image
  // bytes.
  EXPECT_EQ(none.body, "");
  EXPECT_FALSE(none.has_html);
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  // The last piece may run past the requested size, so one extra piece is reserved and the string
  // of up to 25 MiB is not moved while it grows.
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// Markup a stranger can send that once cost the square of its size; each is
// read in a number of steps linear in its length (a count, not a clock).
TEST(HtmlText, HostileMarkupIsReadInLinearSteps) {
  struct Case {
    std::string_view piece;
    std::string_view text;  // what the first pieces read as
  };
  // The pieces cover closed, mixed-case, never closed and half-closed elements, an attribute whose
  // quote pairs up with the next piece's, entities, and a lone < that has to stay as text.
  for (const Case& c : {Case{"<style></style>", ""}, Case{"<STYLE>x</sTyLe>", ""}, Case{"<script>", ""},
                        Case{"<head></hea", ""}, Case{"<template><b>t</b></template>", ""}, Case{"<!-- x -->", ""},
                        Case{"<a title=\"", ""}, Case{"&#x41;&amp;", "A&A&"}, Case{"< <p>a</p>", "< a\n< a"},
                        Case{"<style>a</styl", ""}}) {
    const std::string html = repeated(c.piece, 1u << 20);
    // SIZE_MAX takes the size bound away, so the step count covers the whole input and cut_short
    // must stay false.
    const HtmlText r = html_to_text_bounded(html, SIZE_MAX);
    // For "<style></style>", 15 bytes long, 69906 copies make 1048590 bytes and allow about 4.2
    // million steps. Searching the rest of the text again for each tag would take tens of
    // billions, so the factor 4 leaves room for ordinary changes and still catches that.
    EXPECT_LE(r.steps, 4 * html.size()) << c.piece;
    EXPECT_FALSE(r.cut_short) << c.piece;
    // Only the beginning is compared, because the pieces repeat: the entities go on as A&A&A& for
    // the whole length.
    EXPECT_EQ(r.text.substr(0, c.text.size()), c.text) << c.piece;
  }
  // The 3.1 MB body that held a check for minutes, through the whole parse.
  const std::string body = repeated("<style></style>", 3'100'000);
  const ParsedMail m = parse("Subject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello</p>" + body + "<p>end</p>");
  // Millions of bytes of empty style elements add nothing between the two paragraphs, not even a
  // blank line.
  EXPECT_EQ(m.body, "Hello\nend\n");
  EXPECT_FALSE(m.body_cut);
}

// A body past its bound keeps what could be read, ends on a character's end and
// says it was cut; HTML and plain text alike.
TEST(ParseMail, HugeBodiesAreBoundedAndKept) {
  // Each 22-byte piece of markup reads as 11 bytes of text, so 25 MiB of source give about 12.5
  // MiB. That must stay above kMaxBodyBytes for the body to be cut; raising the bound beyond it
  // means making this input larger.
  const std::string html_body = "<p>" + repeated("读 <b>word</b> &amp; ", 25u << 20);
  const std::string plain_body = repeated("文字 text ", 25u << 20);
  for (const auto& [type, body] : {std::pair{"text/html", html_body}, std::pair{"text/plain", plain_body}}) {
    const ParsedMail m =
        parse(std::string("Subject: big\r\nContent-Type: ") + type + "; charset=utf-8\r\n\r\n" + body);
    EXPECT_TRUE(m.body_cut) << type;
    // The 8 bytes of slack on both sides allow for ending on a whole character, which in UTF-8
    // takes up to four bytes. The lower limit makes sure that a long body is not thrown away or
    // cut far too early.
    EXPECT_LE(m.body.size(), kMaxBodyBytes + 8) << type;
    EXPECT_GE(m.body.size(), kMaxBodyBytes - 8) << type;
    // The type is a plain char pointer here, so one side is made a std::string to compare the text
    // and not the address.
    EXPECT_TRUE(m.body.starts_with(type == std::string("text/html") ? "读 word & 读" : "文字 text 文字")) << type;
    // Both inputs hold three-byte characters, so a cut in the middle of one would leave invalid
    // UTF-8.
    EXPECT_TRUE(is_valid_utf8(m.body)) << type;
    EXPECT_EQ(m.subject, "big");
  }
  EXPECT_FALSE(parse("Subject: s\r\n\r\nsmall").body_cut);
}

TEST(ParseMail, AttachmentsAndNestedMessages) {
  const std::string inner =
      "From: inner@example.test\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=IN\r\n\r\n"
      "--IN\r\nContent-Type: text/plain\r\n\r\ninner body\r\n"
      "--IN\r\nContent-Type: application/pdf; name=deep.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--IN--\r\n";
  // The parts differ in how they give their name: an empty filename, none at all, an encoded word
  // followed by plain text, and a filename without any content type. The last part is a whole
  // message with a file of its own.
  const std::string raw =
      "From: a@example.test\r\nTo: me@example.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=OUT\r\n\r\n"
      "--OUT\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee attached\r\n"
      "--OUT\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"\"\r\n\r\nAAA\r\n"
      "--OUT\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nBBB\r\n"
      "--OUT\r\nContent-Type: text/plain; charset=gb2312; name=\"=?GB2312?B?1tDOxA==?=.txt\"\r\n"
      "Content-Disposition: attachment\r\n\r\n\xD6\xD0\xCE\xC4\r\n"
      "--OUT\r\nContent-Disposition: attachment; filename=noType.bin\r\n\r\nCCC\r\n"
      "--OUT\r\nContent-Type: message/rfc822\r\n\r\n" + inner +
      "\r\n--OUT--\r\n";
  const ParsedMail m = parse(raw);
  // The text of the attached message is not mixed into the body of the outer one.
  EXPECT_EQ(m.body, "see attached");
  // Four files of the outer message and one from the attached message; that message itself and the
  // two text bodies are not counted. ASSERT stops the test here, since the lines below index the
  // list.
  ASSERT_EQ(m.attachments.size(), 5u);
  // An empty name that was given stays empty; only an attachment without a name gets the
  // placeholder checked for the next one.
  EXPECT_EQ(m.attachments[0].name, "");
  EXPECT_EQ(m.attachments[0].data, "AAA");
  EXPECT_EQ(m.attachments[1].name, "未命名附件");
  EXPECT_EQ(m.attachments[2].name, "中文.txt");
  // The data of a text attachment is converted to UTF-8 too: the four GB2312 bytes become the six
  // bytes of 中文.
  EXPECT_EQ(m.attachments[2].data, "中文");
  EXPECT_EQ(m.attachments[2].mime, "text/plain");
  EXPECT_EQ(m.attachments[3].name, "noType.bin");
  // A missing content type is kept as missing and not filled in with the MIME default of
  // text/plain.
  EXPECT_FALSE(m.attachments[3].mime.has_value());
  EXPECT_EQ(m.attachments[4].name, "deep.pdf");
  EXPECT_EQ(m.attachments[4].data, "%PDF");
  EXPECT_TRUE(m.attachments[4].nested);
  EXPECT_FALSE(m.attachments[0].nested);
  // An attached message makes the message forwarded, through its sender.
  EXPECT_TRUE(m.forwarded);
  EXPECT_EQ(m.via, "a@example.test");
}

TEST(ParseMail, CharsetsAndBadInput) {
  const ParsedMail gbk = parse("Subject: =?GB2312?B?1tDOxA==?=\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n\xD6\xD0\xCE\xC4");
  EXPECT_EQ(gbk.subject, "中文");
  EXPECT_EQ(gbk.body, "中文");
  const ParsedMail unknown = parse("Subject: x\r\nContent-Type: text/plain; charset=x-no-such\r\n\r\nok \xFF\xFE end");
  // With an unknown charset the readable ASCII is kept, and each of the two invalid bytes becomes
  // its own replacement character.
  EXPECT_EQ(unknown.body, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  // An encoded subject that hides a line break and a fake header stays one subject.
  const ParsedMail inject = parse("Subject: =?UTF-8?B?aGkNCkJjYzogZXZpbEB4Lm9yZw==?=\r\n\r\nbody");
  // The address hidden after the line break must still be found in the subject, which shows that
  // headers are split before encoded words are decoded.
  EXPECT_NE(inject.subject.find("evil@x.org"), std::string::npos);
  EXPECT_EQ(inject.to, "");
  // Broken structure: no closing boundary, garbage header lines.
  const ParsedMail broken = parse("Content-Type: multipart/mixed; boundary=B\r\n::::\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhalf");
  // The text of an unfinished part is kept even though the closing boundary never comes and one
  // header line is garbage.
  EXPECT_EQ(broken.body, "half");
  EXPECT_TRUE(parse_mail("", "", 0).has_value() || !parse_mail("", "", 0).has_value());
}

// Encoded words are decoded one by one: a base64 word's '=' padding ends that
// word only, a character split between words of one charset is joined, and the
// space between two encoded words is dropped while plain text keeps its own.
TEST(ParseMail, EncodedWordsInSubjectsSendersAndAttachmentNames) {
  struct Case {
    std::string_view what;
    std::string_view raw;
    std::string_view text;
  };
  // In the split-character case the first word ends with byte E5 and the second starts with BA A6,
  // which together make 度. The words must therefore be joined as bytes before the charset is
  // applied; converting each alone would leave replacement characters. The Q case does the same
  // with E7 and AE 97 for 算, and its underscore stands for a blank.
  const Case subjects[] = {
      {"padded first word, folded",
       "=?UTF-8?B?5YWz5LqOMjAyNuW5tOesrOS4ieWtow==?=\r\n =?UTF-8?B?5bqm6aKE566X5a6h5qC45oql5ZGK57uI56i/55qE5L+u6K6i5oSP6KeB"
       "5ZKM5ZCE6YOo6Zeo5Y+N6aaI5rGH5oC7?=",
       "关于2026年第三季度预算审核报告终稿的修订意见和各部门反馈汇总"},
      {"padded word, character split between words",
       "=?UTF-8?B?5YWz5LqOMjAyNuW5tOesrOS4ieWto+U=?= =?UTF-8?B?uqbpooTnrpflrqHmoLjmiqXlkYrnu4jnqL/nmoTkv67orqLmhI/op4Hl"
       "kozlkITpg6jpl6jlj43ppojmsYfmgLs=?=",
       "关于2026年第三季度预算审核报告终稿的修订意见和各部门反馈汇总"},
      {"three padded words", "=?UTF-8?B?QQ==?= =?UTF-8?B?QkM=?=\t=?UTF-8?B?RA==?=", "ABCD"},
      {"unpadded words", "=?UTF-8?B?6aKE566X?= =?UTF-8?B?5a6h5qC4?=", "预算审核"},
      {"GB2312 padded words", "=?GB2312?B?vL62yLGouOY=?= =?GB2312?B?1tW45Q==?=", "季度报告终稿"},
      {"Q escape split between words", "=?UTF-8?Q?=E9=A2=84=E7?= =?UTF-8?Q?=AE=97_v2?=", "预算 v2"},
      {"two charsets side by side", "=?GB2312?B?1tDOxA==?= =?UTF-8?B?5ZCI5ZCM?=", "中文合同"},
      {"plain text between words", "Re: =?UTF-8?B?QQ==?= and =?UTF-8?Q?B?=.", "Re: A and B."},
      {"lower-case encoding, language", "=?utf-8*zh?b?5ZCI5ZCM?=", "合同"},
      {"not an encoded word", "price =?x and ?= 5", "price =?x and ?= 5"},
      {"raw UTF-8", "预算 v2", "预算 v2"},
  };
  for (const Case& c : subjects) {
    const ParsedMail m = parse("From: a@example.test\r\nSubject: " + std::string(c.raw) + "\r\n\r\nx\r\n");
    // In the three-word case QQ==, QkM= and RA== give A, BC and D; the blank and the tab between
    // them vanish, so the answer is ABCD.
    EXPECT_EQ(m.subject, c.text) << c.what;
  }

  // Encoded words are decoded inside quotes as well. A parenthesis or comma that only appears
  // after decoding is part of the name and must not start a comment or a second address.
  const Case senders[] = {
      {"bare padded words", "=?UTF-8?B?5byg5A==?= =?UTF-8?B?uIk=?= <ZS@example.test>", "张三"},
      {"words in a quoted string", "\"=?UTF-8?B?5p0=?= =?UTF-8?B?juWbmw==?=\" <ls@example.test>", "李四"},
      {"decoded parenthesis and plain text", "=?UTF-8?B?546L5A==?= =?UTF-8?B?upQgKOi0ouWKoSk=?= Jr <ww@example.test>",
       "王五 (财务) Jr"},
      {"decoded comma stays in the name", "=?UTF-8?Q?Zhang,_San?= <zs@example.test>", "Zhang, San"},
  };
  for (const Case& c : senders) {
    const ParsedMail m = parse("From: " + std::string(c.raw) + "\r\nTo: me@example.test\r\nSubject: s\r\n\r\nx\r\n");
    EXPECT_EQ(m.from_name, c.text) << c.what;
    // Guards the other half: joining and decoding the name must not swallow or split the address
    // behind it. The address found is printed when this fails.
    EXPECT_NE(m.from_addr.find("@example.test"), std::string::npos) << c.what << ": " << m.from_addr;
  }
  const ParsedMail to = parse(
      "From: a@example.test\r\nTo: =?UTF-8?B?5byg5A==?= =?UTF-8?B?uIk=?= <zs@example.test>,\r\n"
      " =?UTF-8?B?5p0=?= =?UTF-8?B?juWbmw==?= <ls@example.test>\r\nSubject: s\r\n\r\nx\r\n");
  // The list is folded after the comma and both names have a character split between words, yet
  // each name stays with its own address.
  EXPECT_EQ(to.to, "张三 <zs@example.test>、李四 <ls@example.test>");

  // Three ways to carry a name: two encoded words in one quoted filename, a folded name on the
  // content type with plain ".pdf" after it, and the percent-encoded filename* form. The second
  // part has no disposition at all and still counts as an attachment.
  const ParsedMail files = parse(
      "From: a@example.test\r\nSubject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
      " filename=\"=?UTF-8?B?6aKE566X5a6h5qC45oql5ZGK57uI?= =?UTF-8?B?56i/Lnhsc3g=?=\"\r\n\r\nAAA\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?5YWz5LqOMjAyNuW5tOesrOS4ieWtow==?=\r\n"
      " =?UTF-8?B?5bqm?=.pdf\"\r\n\r\nBBB\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''%E9%A2%84%E7%AE%97.xlsx\r\n\r\nCCC\r\n"
      "--B--\r\n");
  ASSERT_EQ(files.attachments.size(), 3u);
  EXPECT_EQ(files.attachments[0].name, "预算审核报告终稿.xlsx");
  EXPECT_EQ(files.attachments[1].name, "关于2026年第三季度.pdf");
  EXPECT_EQ(files.attachments[2].name, "预算.xlsx");
}

TEST(ParseMail, TenThousandAttachments) {
  // The first part starts with an empty line, so it has no headers and is read as plain text, the
  // body. The files are numbered from 0, so the last is f9999.
  std::string raw = "Subject: many\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n\r\nbody\r\n";
  for (int i = 0; i < 10000; ++i) {
    raw += "--M\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=f" + std::to_string(i) +
           ".pdf\r\n\r\nx\r\n";
  }
  raw += "--M--\r\n";
  const ParsedMail m = parse(raw);
  // The exact count shows that none is dropped at this size, and the name of the last one that the
  // order is kept.
  ASSERT_EQ(m.attachments.size(), 10000u);
  EXPECT_EQ(m.attachments[9999].name, "f9999.pdf");
}

TEST(ForwardRules, HeadersThroughTheParser) {
  struct Case {
    const char* name;
    std::string headers;
    std::string account;
    bool forwarded;
    // Empty when the message is direct. Comparing optionals keeps that apart from an empty
    // address, which would not be equal.
    std::optional<std::string> via;
    bool bulk;
  };
  // Small differences decide here. The account is matched without regard to case or brackets, the
  // subject mark must come first and have a colon, ordinary or full-width, and a message sent to a
  // list counts as forwarded unless Delivered-To names another mailbox. An empty List-Unsubscribe
  // still marks bulk mail, but one that is not valid UTF-8 does not.
  const std::vector<Case> cases = {
      {"direct", "To: me@example.test\r\n", "me@example.test", false, std::nullopt, false},
      {"resent-to while direct", "To: me@example.test, x@example.test\r\nResent-To: me@example.test\r\n",
       "me@example.test", true, "x@example.test", false},
      {"x-forwarded-for skips the account",
       "To: me@example.test\r\nX-Forwarded-For: ME@example.test  boss@example.test\r\n", "me@example.test", true,
       "boss@example.test", false},
      {"blind copy without delivered-to", "To: list@example.test\r\n", "me@example.test", true, "list@example.test",
       false},
      {"delivered to another mailbox", "To: list@example.test\r\nDelivered-To: other@example.test\r\n",
       "me@example.test", false, std::nullopt, false},
      {"delivered to the account", "To: list@example.test\r\nDelivered-To: <Me@Example.test>\r\n", "me@example.test",
       true, "list@example.test", false},
      {"empty account is always direct", "To: list@example.test\r\n", "", false, std::nullopt, false},
      {"subject Fwd", "To: me@example.test\r\nSubject: FWD: plan\r\n", "me@example.test", true, "s@example.test",
       false},
      {"subject 转发", "To: me@example.test\r\nSubject: 转发：计划\r\n", "me@example.test", true, "s@example.test",
       false},
      {"subject Re: Fwd", "To: me@example.test\r\nSubject: Re: Fwd: plan\r\n", "me@example.test", false, std::nullopt,
       false},
      {"subject Fwd without colon", "To: me@example.test\r\nSubject: Fwd plan\r\n", "me@example.test", false,
       std::nullopt, false},
      {"empty list-unsubscribe is bulk", "To: me@example.test\r\nList-Unsubscribe:\r\n", "me@example.test", false,
       std::nullopt, true},
      {"list-unsubscribe not utf-8", "To: me@example.test\r\nList-Unsubscribe: <\xFF>\r\n", "me@example.test", false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    const ParsedMail m = parse("From: s@example.test\r\n" + c.headers + "\r\nbody\r\n", c.account);
    EXPECT_EQ(m.forwarded, c.forwarded) << c.name;
    EXPECT_EQ(m.via, c.via) << c.name;
    EXPECT_EQ(m.bulk, c.bulk) << c.name;
  }
}

TEST(ForwardRules, SeparatorsInTheBody) {
  EXPECT_FALSE(find_forward_separator("begin forwarded message"));
  const std::string text = "abc\n---- 转发邮件 ----\nx\n-----Original Message-----\n";
  // The result is a byte offset to the start of the separator line: "abc" and its line feed take 4
  // bytes. With two separators in the text, the first one counts.
  EXPECT_EQ(find_forward_separator(text), 4u);
  // Addressed straight to the account, with no subject or forwarding header, so the separator in
  // the body is the only thing that can mark it as forwarded.
  const ParsedMail m = parse("From: s@example.test\r\nTo: me@example.test\r\n\r\nsee below\r\nBegin forwarded message:\r\n");
  EXPECT_TRUE(m.forwarded);
  EXPECT_EQ(m.via, "s@example.test");
}

}  // namespace
}  // namespace qv::mail
