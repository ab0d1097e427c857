/*
 * Pins the stored form of two records: the manifest of a copy, with its parts and skipped items,
 * and the update feed. A manifest's stored text holds more than the record does, namely two lists
 * of names worked out from the parts; reading ignores them and writing makes them anew. The tests
 * compare whole texts and whole messages, so a change in key order, in an optional key or in a
 * reported column fails them.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-core/records/copy_manifest.h"
#include "qv-core/records/update_feed.h"

namespace qv {
namespace {

// Parentheses matter: braces would make a two-character string. The length is that of a SHA-256 in
// hex, and the two differ so that a lookup can tell parts apart by hash.
const std::string kSha1(64, 'a');
const std::string kSha2(64, 'b');

// One part has a destPath and the other has none, which is what puts them into different lists
// when the manifest is stored.
Manifest two_parts() {
  Manifest m;
  m.parts = {ManifestPart{"原邮件.eml", kSha1, 10, "D:/c/原邮件.eml"}, ManifestPart{"附件/a.pdf", kSha2, 0, std::nullopt}};
  m.skipped = {ManifestSkip{"big.zip", "太大"}};
  return m;
}

TEST(CopyManifest, StoredTextAndRoundTrip) {
  // completedParts names the part that has a destPath and pendingParts the one that has not. Keys
  // are in byte order, and the second part has no destPath key.
  const std::string stored = R"j({"completedParts":["原邮件.eml"],"parts":[{"bytes":10,"destPath":"D:/c/原邮件.eml","relative":"原邮件.eml","sha256":")j" +
                             kSha1 + R"j("},{"bytes":0,"relative":"附件/a.pdf","sha256":")j" + kSha2 +
                             R"j("}],"pendingParts":["附件/a.pdf"],"skipped":[{"label":"big.zip","reason":"太大"}],"version":1})j";
  EXPECT_EQ(manifest_stored_text(two_parts()), stored);
  auto back = manifest_from_json(stored);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, two_parts());
  // Neither list is a field of the record, so getting the same text again shows that both were
  // rebuilt from the parts.
  EXPECT_EQ(manifest_stored_text(*back), stored);

  // No skipped parts: no "skipped" key at all.
  EXPECT_EQ(manifest_stored_text(Manifest{}), R"j({"completedParts":[],"parts":[],"pendingParts":[],"version":1})j");
  // The plain value leaves out completedParts and pendingParts; only the stored text adds them. A
  // default manifest has version 1.
  EXPECT_EQ(json_write(serialize_manifest(Manifest{})), R"j({"parts":[],"version":1})j");
}

TEST(CopyManifest, Reading) {
  // The manifest written once for copies taken over from the earlier storage.
  auto legacy = manifest_from_json(R"j({"version":1,"parts":[],"completedParts":[],"pendingParts":[]})j");
  ASSERT_TRUE(legacy) << legacy.error().message;
  // Equal to a default manifest: the two lists of names leave no trace in the record.
  EXPECT_EQ(*legacy, Manifest{});

  // A null destPath counts as absent in both forms, but the array form must still spell it out as
  // the fourth element. Version 2 is read without complaint.
  auto null_dest = manifest_from_json(
      R"j({"version":2,"parts":[{"relative":"a","sha256":"h","bytes":5,"destPath":null},["b","h",6,null]]})j");
  ASSERT_TRUE(null_dest) << null_dest.error().message;
  EXPECT_EQ(null_dest->version, 2);
  EXPECT_EQ(null_dest->parts, (std::vector<ManifestPart>{{"a", "h", 5, std::nullopt}, {"b", "h", 6, std::nullopt}}));
  // A null that was read is not written back: the key disappears from the stored text.
  EXPECT_EQ(manifest_stored_text(*null_dest).find("destPath"), std::string::npos);

  // By position: version, parts, skipped.
  auto array_form = manifest_from_json(R"j([1,[],[["x","y"]]])j");
  ASSERT_TRUE(array_form) << array_form.error().message;
  EXPECT_EQ(array_form->skipped, (std::vector<ManifestSkip>{{"x", "y"}}));

  // A version is a u8, so 256 is one too many; it ends at column 14, and -1 at column 13. In the
  // third row the missing bytes show at the part's own closing brace, column 51, not at the end of
  // the text.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"j({"version":256,"parts":[]})j", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"j({"version":-1,"parts":[]})j", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"j({"version":1,"parts":[{"relative":"a","sha256":"b"}]})j", "missing field `bytes` at line 1 column 51"},
      {R"j({"version":1,"parts":[["a","b",5]]})j",
       "invalid length 3, expected struct ManifestPart with 4 elements at line 1 column 33"},
      {R"j({"parts":[]})j", "missing field `version` at line 1 column 12"},
      {R"j([1])j", "invalid length 1, expected struct Manifest with 3 elements at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& b : bad) {
    auto r = manifest_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

TEST(CopyManifest, FindingParts) {
  Manifest m = two_parts();
  // The result points into the list given, so the addresses are compared; it is good only while
  // m.parts is left unchanged. Without its first part the list holds no match, and the answer is
  // null.
  EXPECT_EQ(find_original_eml(m.parts), &m.parts[0]);
  EXPECT_EQ(find_original_eml(std::span<const ManifestPart>(m.parts).subspan(1)), nullptr);

  // Parts that differ only in destPath are the same part.
  EXPECT_EQ(find_manifest_part(m.parts, ManifestPart{"附件/a.pdf", kSha2, 0, "elsewhere"}), &m.parts[1]);
  // The relative name alone is not enough: a byte count of 1 in place of 0, or on the next line
  // another hash, finds nothing.
  EXPECT_EQ(find_manifest_part(m.parts, ManifestPart{"附件/a.pdf", kSha2, 1, std::nullopt}), nullptr);
  EXPECT_EQ(find_manifest_part(m.parts, ManifestPart{"附件/a.pdf", kSha1, 0, std::nullopt}), nullptr);
}

TEST(UpdateFeed, Reading) {
  // The size is the largest u64 and must survive exactly. Reading checks only the shape, so the
  // short sha256 and sig are kept as given. The unknown "channel" is skipped, and the order of
  // keys inside notes makes no difference to equality.
  const Feed expect{"1.9.2", "https://x/setup.exe", "ab12", 18446744073709551615u,
                    Json::object({{"zh", "修复"}, {"list", Json(JsonArray{Json(1), Json()})}}), "5e"};
  struct Good {
    const char* text;
  } good[] = {
      {"{\"version\":\"1.9.2\",\"url\":\"https://x/setup.exe\",\"sha256\":\"ab12\",\"size\":18446744073709551615,"
       "\"notes\":{\"zh\":\"修复\",\"list\":[1,null]},\"sig\":\"5e\",\"channel\":{\"x\":[true]}}\n"},
      {R"j(["1.9.2","https://x/setup.exe","ab12",18446744073709551615,{"list":[1,null],"zh":"修复"},"5e"])j"},
  };
  for (const auto& g : good) {
    auto r = feed_from_json(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error().message;
    EXPECT_EQ(*r, expect) << g.text;
  }
  // notes is the one field left out here, and it becomes an empty object, not null.
  auto no_notes = feed_from_json(R"j({"version":"1","url":"u","sha256":"h","size":0,"sig":"s"})j");
  ASSERT_TRUE(no_notes) << no_notes.error().message;
  EXPECT_EQ(no_notes->notes, Json::object());

  // The last but one row also lacks sha256, size and sig, but the second "url" ends the reading at
  // column 30, before missing fields are looked for. A second value after the feed is refused at
  // its first byte, 58.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"j({"version":"1","url":"u","sha256":"h","size":1,"notes":"x","sig":"s"})j",
       "invalid type: string \"x\", expected a map at line 1 column 58"},
      {R"j({"version":"1","url":"u","sha256":"h","size":1.5,"sig":"s"})j",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"j({"version":"1","url":"u","sha256":"h","size":-1,"sig":"s"})j",
       "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {R"j({"version":"1","url":"u","sha256":"h","size":1})j", "missing field `sig` at line 1 column 47"},
      {R"j(["1","u","h",1,{}])j", "invalid length 5, expected struct Feed with 6 elements at line 1 column 18"},
      {R"j({"version":"1","url":"u","sha256":"h","size":1,"sig":"s"}{})j", "trailing characters at line 1 column 58"},
      {R"j({"version":"1","url":"u","url":"v"})j", "duplicate field `url` at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected struct Feed at line 1 column 1"},
  };
  for (const auto& b : bad) {
    auto r = feed_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

}  // namespace
}  // namespace qv
