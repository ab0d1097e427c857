// The Office container: guards over the central directory, bounded member reads,
// relationships and core properties.
#include "qv-parser/ooxml.h"

#include "support.h"

namespace qv::parser::test {
namespace {

// Builds small ZIP archives in memory and takes them through the steps an Office reader needs:
// open the package, then read members, relationships or core properties from it. One budget is
// passed along and changed by each step, so later expectations in a test include what earlier
// calls charged. Some archives are patched to declare false sizes, which separates the checks made
// on opening from those made while inflating.
std::vector<Member> numbered_members(size_t n) {
  std::vector<Member> m;
  for (size_t i = 0; i < n; ++i) m.push_back({"m" + std::to_string(i), "x"});
  return m;
}

TEST(OpenPackage, MemberCountAndDeclaredSizeGuards) {
  auto limits = worker_limits();
  limits.max_zip_entries = 3;
  auto b = worker_budget();
  auto three = make_zip(numbered_members(3));
  EXPECT_TRUE(open_package(three, limits, b));
  // b started out equal to a fresh worker budget, so the difference is what opening has cost.
  EXPECT_EQ(worker_limits().max_work - b.work_left, 3u);  // one unit per member
  auto four = make_zip(numbered_members(4));
  EXPECT_EQ(open_package(four, limits, b).error(), ParseError::budget(3, "ZIP 成员数"));

  limits = worker_limits();
  limits.max_entry_bytes = 10;
  limits.max_unzipped_bytes = 25;
  // Opens an archive whose members have the given sizes, with a budget of its own for each call.
  // Success comes back as a default ParseError, so both outcomes can be compared with EXPECT_EQ.
  auto sizes = [&](std::vector<size_t> s) {
    std::vector<Member> m;
    for (size_t i = 0; i < s.size(); ++i) m.push_back({"m" + std::to_string(i), std::string(s[i], 'a')});
    auto bb = worker_budget();
    auto r = open_package(make_zip(m), limits, bb);
    return r ? ParseError{} : r.error();
  };
  // A member of exactly 10 bytes is allowed, and the sum of 20 stays under 25.
  EXPECT_EQ(sizes({10, 10}), ParseError{});
  EXPECT_EQ(sizes({11}), ParseError::member_too_large(11, 10));
  // The sums 10 and 20 fit, and the third member makes 30. Checking stops there; had all four been
  // added first, the error would say 40.
  EXPECT_EQ(sizes({10, 10, 10, 10}), ParseError::unpacked_too_large(30, 25));  // the running total at the crossing
}

TEST(OpenPackage, DamagedAndProtectedContainers) {
  auto b = worker_budget();
  // A valid local header signature is not enough to pass as a container.
  EXPECT_EQ(open_package("PK\x03\x04garbage", worker_limits(), b).error().kind, ParseErrorKind::Corrupt);
  EXPECT_EQ(open_package("", worker_limits(), b).error().kind, ParseErrorKind::Corrupt);
  // All eight signature bytes must be there; the next line drops the last one and no longer
  // matches.
  EXPECT_TRUE(is_compound_file("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 and anything"));
  EXPECT_FALSE(is_compound_file("\xD0\xCF\x11\xE0\xA1\xB1\x1A"));
  // Every Office reader reports a compound file as password-protected, even a damaged one.
  TempDir dir;
  // Office stores a password-protected document in a compound file instead of a ZIP, so the
  // signature alone decides here and the junk behind it is not examined.
  for (const char* name : {"a.docx", "a.xlsx", "a.pptx"}) {
    auto r = parse_file(dir.file(name, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "junk"), worker_limits());
    EXPECT_EQ(r.error(), ParseError::encrypted()) << name;
  }
  // Shorter than the signature: not encrypted, just not a container.
  auto short_file = parse_file(dir.file("s.docx", "\xD0\xCF\x11"), worker_limits());
  EXPECT_EQ(short_file.error().kind, ParseErrorKind::Corrupt);
}

TEST(ReadMember, ChargesDeclaredBytesAndStopsPastTheLimit) {
  auto limits = worker_limits();
  // The second member is "<r/>" in UTF-16 with a byte order mark. Its length of 10 is given
  // because the literal holds NUL bytes and would otherwise end at the first.
  auto zip = make_zip({{"a.xml", "<r/>"}, {"u16.xml", std::string("\xFF\xFE<\0r\0/\0>\0", 10)}});
  auto b = worker_budget();
  auto pkg = open_package(zip, limits, b);
  ASSERT_TRUE(pkg);
  // The outer dereference takes the result, the inner one the optional inside it: an absent member
  // is an empty optional, not an error.
  EXPECT_EQ(**read_member(*pkg, "a.xml", limits, b), "<r/>");
  EXPECT_EQ(*read_member(*pkg, "A.xml", limits, b), std::nullopt);  // names are exact
  EXPECT_EQ(**read_member(*pkg, "a.xml", limits, b), "<r/>");
  // Two reads of 4 bytes make 8. The lookup of "A.xml" found nothing and cost nothing.
  EXPECT_EQ(b.unzipped_bytes, 8u);  // two reads, charged twice
  auto u16 = read_member(*pkg, "u16.xml", limits, b);
  ASSERT_FALSE(u16);
  EXPECT_EQ(u16.error().kind, ParseErrorKind::Corrupt);

  // Set below what is already spent: 8 bytes from the two good reads and 10 from the refused
  // UTF-16 member. The next 4 bytes bring the total to 22.
  b.max_unzipped_bytes = 10;
  EXPECT_EQ(read_member(*pkg, "a.xml", limits, b).error(), ParseError::unpacked_too_large(22, 10));  // the failed read was charged too

  // A member that declares 5 bytes but inflates to a megabyte is stopped one byte
  // past the limit.
  limits.max_entry_bytes = 1000;
  auto liar = patch_declared_sizes(make_zip({{"big.xml", std::string(1 << 20, 'a')}}), 5);
  auto lb = worker_budget();
  // Opening succeeds because it judges by the declared 5 bytes; the true size shows only while the
  // member is inflated.
  auto lp = open_package(liar, limits, lb);
  ASSERT_TRUE(lp) << parse_error_text(lp.error());
  EXPECT_EQ(read_member(*lp, "big.xml", limits, lb).error(), ParseError::member_too_large(1001, 1000));
}

TEST(ReadMember, ChargesTheBytesInflatedNotTheBytesDeclared) {
  // Each member declares 5 bytes and inflates to 900, under the member limit:
  // read after read, the document's total must still run out.
  auto limits = worker_limits();
  limits.max_entry_bytes = 1000;
  // 3 + 893 + 4 = 900 bytes.
  const std::string body = "<r>" + std::string(893, 'a') + "</r>";
  auto liar = patch_declared_sizes(make_zip({{"a.xml", body}, {"b.xml", body}, {"c.xml", body}}), 5);
  auto b = worker_budget();
  b.max_unzipped_bytes = 2000;
  auto pkg = open_package(liar, limits, b);
  ASSERT_TRUE(pkg) << parse_error_text(pkg.error());
  auto a = read_member(*pkg, "a.xml", limits, b);
  ASSERT_TRUE(a) << parse_error_text(a.error());
  EXPECT_EQ(**a, body);
  // The charge is the 900 bytes inflated, not the 5 declared. By declared size all three reads
  // would cost 15 and never reach the total.
  EXPECT_EQ(b.unzipped_bytes, 900u);
  ASSERT_TRUE(read_member(*pkg, "b.xml", limits, b));
  EXPECT_EQ(b.unzipped_bytes, 1800u);
  // The third read stops one byte past what is left of the total.
  EXPECT_EQ(read_member(*pkg, "c.xml", limits, b).error(), ParseError::unpacked_too_large(2001, 2000));
  EXPECT_EQ(b.unzipped_bytes, 2001u);
}

TEST(ReadMember, DeadlineIsCheckedEvenForMissingMembers) {
  auto limits = worker_limits();
  auto zip = make_zip({{"a.xml", "<r/>"}});
  auto b = worker_budget();
  auto pkg = open_package(zip, limits, b);
  ASSERT_TRUE(pkg);
  // Set after opening, so that the expired deadline meets read_member and not open_package.
  b.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  // Without the deadline check this name would give an empty optional. The 30 is the configured
  // timeout in seconds, not the time that passed.
  EXPECT_EQ(read_member(*pkg, "nothing", limits, b).error(), ParseError::budget(30, "解析时间"));
}

TEST(Relationships, NamingAndTargets) {
  // The relationships of a part lie in a _rels directory beside it, under the part's name plus
  // ".rels". The empty name stands for the package itself, and a leading slash is dropped.
  struct Part {
    std::string part, rels;
  } parts[] = {{"word/document.xml", "word/_rels/document.xml.rels"},
               {"ppt/slides/slide3.xml", "ppt/slides/_rels/slide3.xml.rels"},
               {"", "_rels/.rels"},
               {"root.xml", "_rels/root.xml.rels"},
               {"/x.xml", "_rels/x.xml.rels"}};
  for (const auto& p : parts) EXPECT_EQ(relationships_part_name(p.part), p.rels);

  // A target is resolved from the directory of its source part, or from the package root if it
  // starts with a slash. Going up past the root stays at the root, so three "../" from "xl" give
  // "a.xml". Empty and "." segments vanish, while percent escapes, "#", "?" and backslashes are
  // kept as they are.
  struct Target {
    std::string source, target, resolved;
  } targets[] = {
      {"ppt/slides/slide1.xml", "../notesSlides/notesSlide1.xml", "ppt/notesSlides/notesSlide1.xml"},
      {"ppt/presentation.xml", "slides/slide2.xml", "ppt/slides/slide2.xml"},
      {"ppt/presentation.xml", "/ppt/slides/slide2.xml", "ppt/slides/slide2.xml"},
      {"xl/workbook.xml", "../../../a.xml", "a.xml"},
      {"xl/workbook.xml", "./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "a%20b#c?d\\e", "xl/a%20b#c?d\\e"},
      {"root.xml", "x.xml", "x.xml"},
  };
  for (const auto& t : targets) EXPECT_EQ(resolve_target(t.source, t.target), t.resolved) << t.target;
}

TEST(Relationships, ReadRules) {
  auto limits = worker_limits();
  auto read = [&](const std::string& rels_part, ParseBudget& b) {
    auto zip = make_zip({{"word/document.xml", "<r/>"}, {"word/_rels/document.xml.rels", rels_part}});
    auto pkg = open_package(zip, limits, b);
    EXPECT_TRUE(pkg);
    return read_relationships(*pkg, "word/document.xml", limits, b);
  };
  auto b = worker_budget();
  auto rels = read(
      "<Relationships>"
      "<Relationship Id=\"rId1\" Type=\"t/image\" Target=\"media/a.png\"/>"
      "<Relationship Id=\"rId2\" Type=\"t/link\" Target=\"http://x\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId3\" Type=\"t/none\"/>"
      "<Relationship Type=\"t/noid\" Target=\"x.xml\"/>"
      "<Relationship Id=\"rId4\" Target=\"x.xml\" TargetMode=\"external\"/>"
      "<g><Relationship Id=\"rId5\" Type=\"t/deep\" Target=\"../up.xml\"></Relationship></g>"
      "</Relationships>",
      b);
  ASSERT_TRUE(rels) << parse_error_text(rels.error());
  // rId1, rId4 and rId5 are kept. rId2 is external, rId3 has no target and one entry has no Id.
  // TargetMode is matched with letter case, so "external" on rId4 does not make it external.
  // Nesting does not matter: rId5 sits inside another element.
  EXPECT_EQ(rels->size(), 3u);
  EXPECT_EQ(rels->at("rId1").target, "word/media/a.png");
  EXPECT_EQ(rels->at("rId4").rel_type, "");
  EXPECT_EQ(rels->at("rId4").target, "word/x.xml");
  EXPECT_EQ(rels->at("rId5").target, "up.xml");
  // max_relations counts down as Ids are met. Five entries carry one, including the two that are
  // not stored.
  EXPECT_EQ(b.max_relations, 10000u - 5u);  // every Id counts, stored or not

  auto dup = worker_budget();
  // The first "a" is external and so not stored, yet its Id still counts as taken.
  EXPECT_EQ(read("<R><Relationship Id=\"a\" Target=\"x\" TargetMode=\"External\"/>"
                 "<Relationship Id=\"a\" Target=\"y\"/></R>",
                 dup)
                .error(),
            ParseError::corrupt("关系编号重复"));
  auto few = worker_budget();
  // The first relationship uses up the allowance and the second fails. The error shows 0 because
  // it reports what is left, not the limit of 1.
  few.max_relations = 1;
  EXPECT_EQ(read("<R><Relationship Id=\"a\" Target=\"x\"/><Relationship Id=\"b\" Target=\"y\"/></R>", few).error(),
            ParseError::budget(0, "唯一关系数"));
  auto broken = worker_budget();
  EXPECT_EQ(read("<R><Relationship Id=\"a\"></R>", broken).error().kind, ParseErrorKind::Corrupt);

  auto none = worker_budget();
  auto zip = make_zip({{"word/document.xml", "<r/>"}});
  auto pkg = open_package(zip, limits, none);
  // A part without a relationships member simply has none; that is not an error.
  EXPECT_TRUE(read_relationships(*pkg, "word/document.xml", limits, none)->empty());
}

TEST(CoreProperties, TitleAndAuthor) {
  auto limits = worker_limits();
  auto props = [&](const std::string& core, uint64_t chars_left = 1000) {
    // The filler member keeps the archive from being empty when core is empty and no properties
    // part is added.
    std::vector<Member> m{{"x", "y"}};
    if (!core.empty()) m.push_back({"docProps/core.xml", core});
    auto zip = make_zip(m);
    auto b = worker_budget();
    b.chars_left = chars_left;
    auto pkg = open_package(zip, limits, b);
    return *read_core_properties(*pkg, limits, b);
  };
  auto p = props(core_xml("\n  Annual &amp; Report \n", "Li Lei"));
  // White space around the value is trimmed, and the entity is decoded.
  EXPECT_EQ(p.title, "Annual & Report");
  EXPECT_EQ(p.author, "Li Lei");
  // A blank title counts as no title, the same result as having no properties part at all.
  EXPECT_EQ(props(core_xml("   ", "")).title, std::nullopt);
  EXPECT_EQ(props("").title, std::nullopt);
  // A later element replaces an earlier one; a later blank one clears it.
  auto later = props("<c><title>One</title><creator>A</creator><title>Two</title><creator> </creator></c>");
  EXPECT_EQ(later.title, "Two");
  EXPECT_EQ(later.author, std::nullopt);
  // With the characters already used up nothing is captured.
  auto spent = props(core_xml("Title", "Author"), 0);
  EXPECT_EQ(spent.title, std::nullopt);
  EXPECT_EQ(spent.author, std::nullopt);
}

}  // namespace
}  // namespace qv::parser::test
