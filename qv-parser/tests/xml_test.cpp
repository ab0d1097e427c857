// The guarded XML reader: the structural check with its messages, the attribute
// and reference helpers, and hostile inputs that must end quickly in an error.
#include "qv-parser/xml.h"

#include <gmock/gmock.h>

#include "support.h"

namespace qv::parser::test {
namespace {

// Feeds literal and generated XML to check_xml, XmlReader and the attribute and reference helpers,
// and compares what comes back. nested and with_attributes build documents on either side of a
// limit, check reduces a check_xml result to its error text, and first_element supplies the tag
// for the attribute lookups. Tests about the work budget call check_xml themselves, because check
// makes a budget of its own and drops it.
std::string nested(size_t depth) {
  std::string x;
  for (size_t i = 0; i < depth; ++i) x += "<a>";
  for (size_t i = 0; i < depth; ++i) x += "</a>";
  return x;
}

// The names a0, a1 and so on differ, so only their number can break a rule. tail goes in before
// the closing "/>" and can add one more attribute.
std::string with_attributes(size_t n, const std::string& tail = "") {
  std::string x = "<r";
  for (size_t i = 0; i < n; ++i) x += " a" + std::to_string(i) + "=\"v\"";
  return x + tail + "/>";
}

// Empty text means the check passes.
std::string check(const std::string& xml) {
  auto b = worker_budget();
  auto r = check_xml(xml, b);
  return r ? std::string() : r.error().text;
}

// With 128 attributes and a second a0, the 129th breaks two rules; the expected message shows that
// the count is tested before duplicates. Duplicates are judged by the full name, so x:a and y:a
// may stand together.
TEST(CheckXml, StructuralRules) {
  struct Case {
    std::string xml, error;
  } cases[] = {
      {"<r/>", ""},
      {"<?xml version=\"1.0\"?>\n<!-- c --><?pi x?>\n<r>t</r>\n<!-- after -->\n", ""},
      {"\xEF\xBB\xBF<r/>", ""},
      {"<r/><r/>", "XML 不完整或根元素数量无效"},
      {"", "XML 不完整或根元素数量无效"},
      {"<r>", "XML 不完整或根元素数量无效"},
      {"x<r/>", "XML 根元素外的文字"},
      {"&#32;<r/>", ""},
      {"&amp;<r/>", "XML 根元素外的文字"},
      {"<r/>tail", "XML 根元素外的文字"},
      {"<![CDATA[outside]]><r/>", ""},
      {"<!DOCTYPE r><r/>", "Office 文件不允许 DTD"},
      {"<!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>", "Office 文件不允许 DTD"},
      {"<r><!DOCTYPE r></r>", "Office 文件不允许 DTD"},
      {nested(256), ""},
      {nested(257), "XML 嵌套超过 256 层"},
      {with_attributes(128), ""},
      {with_attributes(129), "XML 单个元素属性数超过 128"},
      {with_attributes(128, " a0=\"again\""), "XML 单个元素属性数超过 128"},
      {"<r a=\"1\" a=\"2\"/>", "XML 属性名重复"},
      {"<r x:a=\"1\" y:a=\"2\"/>", ""},
      {"<r xmlns=\"u\" xmlns=\"v\"/>", "XML 属性名重复"},
  };
  // The cut keeps the long generated documents from flooding a failure message.
  for (const auto& c : cases) EXPECT_EQ(check(c.xml), c.error) << c.xml.substr(0, 80);
}

TEST(CheckXml, ParserFaultsCarryTheParsersMessage) {
  const std::string faults[] = {
      "<a></b>",           "<r></r></r>",   "<r a=1/>",       "<r a/>",          "<r>&bogus;</r>",
      "<r>&#0;</r>",       "<r>&#xD800;</r>", "<r>&#x110000;</r>", "<r>& x</r>",     "<r><!-- open</r>",
      "<r><![CDATA[x</r>", "<r",            "<r><</r>",       "<r>\xFF</r>",     "<r><!ELEMENT x></r>",
  };
  for (const auto& xml : faults) {
    auto b = worker_budget();
    auto r = check_xml(xml, b);
    ASSERT_FALSE(r) << xml;
    EXPECT_EQ(r.error().kind, ParseErrorKind::Corrupt) << xml;
    // The structural messages for malformed XML begin with "XML ", so any other start shows that
    // the fault came from the parser. Its exact wording is left open.
    EXPECT_THAT(r.error().text, testing::Not(testing::StartsWith("XML "))) << xml;
  }
}

TEST(CheckXml, ChargesOneUnitPerEventIncludingTheEnd) {
  auto b = worker_budget();
  ASSERT_TRUE(check_xml("<r><a/>t</r>", b));  // start, empty, text, end, end of input
  EXPECT_EQ(worker_limits().max_work - b.work_left, 5u);
  // Four units pay for the four events of the element, and the end of input then finds 0 left, the
  // number in the error.
  b.work_left = 4;
  EXPECT_EQ(check_xml("<r><a/>t</r>", b).error(), ParseError::budget(0, "解析工作量"));
}

TEST(CheckXml, HostileInputsEndInAnErrorQuickly) {
  // Entity expansion needs a DTD, which is refused before any entity is seen.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  // Builds lol1 to lol9, each made of ten references to the one before, so lol9 would expand to
  // 10^9 copies of "lol".
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    // The first entity is named lol without a number, hence the empty suffix when i is 1.
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";
  EXPECT_EQ(check(laughs), "Office 文件不允许 DTD");
  // An external entity would need the same.
  EXPECT_EQ(check("<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"), "Office 文件不允许 DTD");
  // A million open elements stop at level 257.
  std::string deep;
  // No element is closed, so reading to the end would report an incomplete document instead; the
  // depth message proves the early stop.
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  EXPECT_EQ(check(deep), "XML 嵌套超过 256 层");
  // Flat but endless: the work budget ends it.
  std::string flat = "<r>";
  for (int i = 0; i < 100'000; ++i) flat += "<a/>";
  flat += "</r>";
  auto b = worker_budget();
  // The document has 100,003 events, counting the root's two tags and the end of input, against
  // 1000 units.
  b.work_left = 1000;
  EXPECT_EQ(check_xml(flat, b).error(), ParseError::budget(0, "解析工作量"));
}

// Passes over other events up to the first start or empty tag. A reader error is recorded as a
// test failure and gives a default event, as does the end of input. EXPECT is used because ASSERT
// works only in functions returning void.
XmlEvent first_element(std::string_view xml) {
  XmlReader r(xml);
  while (true) {
    auto ev = r.next();
    EXPECT_TRUE(ev);
    if (!ev || ev->kind == XmlEventKind::Eof) return {};
    if (ev->kind == XmlEventKind::Start || ev->kind == XmlEventKind::Empty) return *ev;
  }
}

TEST(XmlHelpers, AttributeLookupByLocalName) {
  // The prefixed r:id stands first on purpose: a lookup by local name returns the first match, so
  // "id" finds rId1 and not 7.
  auto both = first_element("<e r:id=\"rId1\" id=\"7\" v=\"a&amp;b&#x4E2D;\"/>");
  EXPECT_EQ(*attribute_value(both, "id"), "rId1");
  EXPECT_EQ(*relationship_id(both), "rId1");
  EXPECT_EQ(*attribute_value(both, "v"), "a&b中");
  // An absent attribute is a success holding nullopt, not an error; the star unwraps the result,
  // not the optional.
  EXPECT_EQ(*attribute_value(both, "missing"), std::nullopt);

  auto plain = first_element("<e id=\"7\"/>");
  // An id without a prefix doesn't count as a relationship id, though attribute_value finds it.
  EXPECT_EQ(*relationship_id(plain), std::nullopt);
  EXPECT_EQ(*attribute_value(plain, "id"), "7");

  // The reader still delivers this tag; the attribute b without a value is noticed only when a
  // lookup gets that far.
  auto bad = first_element("<e a=\"1\" b c=\"2\"/>");
  EXPECT_TRUE(attribute_value(bad, "a"));   // found before the malformed one
  EXPECT_FALSE(attribute_value(bad, "c"));  // the malformed one comes first
  auto bad_ref = first_element("<e a=\"&nope;\"/>");
  EXPECT_FALSE(attribute_value(bad_ref, "a"));
}

TEST(XmlHelpers, References) {
  struct Case {
    std::string name, text;
  } ok[] = {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}, {"#65", "A"}, {"#x4e2d", "中"},
            {"#x1F600", "\U0001F600"}};
  for (const auto& c : ok) EXPECT_EQ(*resolve_reference(c.name), c.text) << c.name;
  // Names are case-sensitive, including the x of a hex reference. 1114112 is 0x110000, one past
  // the last code point, and D800 is a surrogate.
  for (std::string bad : {"nbsp", "#", "#x", "#12a", "#X41", "#xD800", "#1114112", "#99999999999", "LT"}) {
    EXPECT_FALSE(resolve_reference(bad)) << bad;
  }
}

TEST(XmlReader, EventsInOrder) {
  XmlReader r("<?xml version=\"1.0\"?><a:r x=\"1\">t&amp;u<![CDATA[<c>]]><b/></a:r>");
  std::vector<std::pair<XmlEventKind, std::string>> got;
  while (true) {
    auto ev = r.next();
    ASSERT_TRUE(ev);
    if (ev->kind == XmlEventKind::Eof) break;
    // Text and CData carry their payload in content; the other kinds are compared by name, which
    // for a reference is what stands between & and the semicolon.
    got.emplace_back(ev->kind, std::string(ev->kind == XmlEventKind::Text || ev->kind == XmlEventKind::CData
                                               ? ev->content
                                               : ev->name));
  }
  // A reference splits the text around it into separate events, and the self-closing b gives one
  // Empty event with no End after it.
  std::vector<std::pair<XmlEventKind, std::string>> want = {
      {XmlEventKind::Decl, "xml"},   {XmlEventKind::Start, "a:r"}, {XmlEventKind::Text, "t"},
      {XmlEventKind::Reference, "amp"}, {XmlEventKind::Text, "u"}, {XmlEventKind::CData, "<c>"},
      {XmlEventKind::Empty, "b"},    {XmlEventKind::End, "a:r"},
  };
  EXPECT_EQ(got, want);
  // The last colon decides, so "a:b:c" gives "c" and not "b:c".
  EXPECT_EQ(local_name("a:b:c"), "c");
  EXPECT_EQ(local_name("t"), "t");
}

}  // namespace
}  // namespace qv::parser::test
