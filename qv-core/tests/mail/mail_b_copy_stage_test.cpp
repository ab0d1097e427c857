// Staging folders of saved mail copies and the checks of copied parts, on real
// folders, files and links made by each test.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "qv-core/mail/mail_b_copy_stage.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Works through three stages of saving a copy: turning text into paths, making and clearing a
// staging folder, and checking copied parts against a manifest. The write helper creates parent
// folders first, so a test can name a deep path directly, and key_of joins an error's code and key
// for one comparison. The staging test depends on its order, since it swaps the root for a link
// and later puts it back. The manifest cases each change a fresh copy of one good manifest, so a
// single change decides each refusal.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string key_of(const ApiError& e) { return e.code + " " + e.key.value_or(""); }

TEST(MailCopyStage, RelativePathsAndCopyIds) {
  // "-" stands for a refusal. Doubled slashes and an inner "./" are tidied away, but a leading
  // "./" is refused, as are a backslash, a parent step, and a drive letter in any part, as in
  // "a/C:x".
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"原邮件.eml", "原邮件.eml"},     {"附件/a.pdf", "附件/a.pdf"}, {"附件//a.pdf", "附件/a.pdf"},
      {"附件/./a.pdf", "附件/a.pdf"},   {"", "-"},                     {"../x", "-"},
      {"附件/../x", "-"},               {"/etc/passwd", "-"},          {"C:/x", "-"},
      {"附件\\x", "-"},                 {"./x", "-"},                  {"..", "-"},
      {"a/C:x", "-"},                   {"//", "-"},
  };
  for (const auto& [text, expect] : paths) {
    auto r = safe_relative_path(text);
    EXPECT_EQ(r ? r->string() : "-", expect) << text;
  }
  // 129 characters is one too many, since 128 is accepted below. A dot, a slash, a space or a
  // non-ASCII letter is refused as well, so an id is always a single plain folder name.
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                               std::string("a b"), std::string("甲")}) {
    auto r = copy_stage_path("/data", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(key_of(r.error()), "E_BAD_COPY err.mailcopy.unsafeSaveCopyId");
  }
  EXPECT_EQ(copy_stage_path("/data", std::string(128, 'a') + "")->string(), "/data/mail-b-copy-stage/" + std::string(128, 'a'));
}

TEST(MailCopyStage, StagingFolderIsMadeFreshAndNeverThroughALink) {
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // A leftover from an earlier run under the same id; preparing the stage must empty it, or old
  // files would mix with new ones.
  write(data / "mail-b-copy-stage" / "c1" / "old.txt", "leftover");
  {
    auto stage = prepare_copy_stage(data, "c1");
    ASSERT_TRUE(stage) << stage.error().msg;
    EXPECT_TRUE(fs::is_empty(stage->path()));
    write(stage->path() / "x", "y");
  }  // dropped: removed
  EXPECT_FALSE(fs::exists(data / "mail-b-copy-stage" / "c1"));

  // A plain file where the folder should be is refused, not replaced.
  write(data / "mail-b-copy-stage" / "c2", "a file");
  auto file = prepare_copy_stage(data, "c2");
  ASSERT_FALSE(file);
  EXPECT_EQ(key_of(file.error()), "E_IO err.mailcopy.unsafeMailTempDirectoryPath");

  // The root swapped for a link while a copy runs: nothing is removed through it.
  const fs::path elsewhere = dir.path() / "elsewhere";
  {
    auto stage = prepare_copy_stage(data, "c3");
    ASSERT_TRUE(stage);
    // The same name is made behind the link, so a removal that went by path alone would delete
    // keep.txt.
    fs::create_directories(elsewhere / "c3");
    write(elsewhere / "c3" / "keep.txt", "keep");
    fs::rename(data / "mail-b-copy-stage", dir.path() / "moved-root");
    fs::create_directory_symlink(elsewhere, data / "mail-b-copy-stage");
    // Finishing has to notice that the root is no longer the folder the stage was made in, and
    // report it instead of succeeding quietly.
    auto done = finish_copy_stage(std::move(*stage));
    ASSERT_FALSE(done);
    EXPECT_EQ(key_of(done.error()), "E_IO err.mailcopy.saveCopyTempFolderReplaced");
  }
  EXPECT_TRUE(fs::exists(elsewhere / "c3" / "keep.txt"));
  // A root that is a link is refused before anything is made in it.
  auto linked = prepare_copy_stage(data, "c4");
  ASSERT_FALSE(linked);
  EXPECT_EQ(key_of(linked.error()), "E_IO err.mailcopy.unsafeMailTempFolderPath");
  EXPECT_FALSE(fs::exists(elsewhere / "c4"));
  // Removal by id gives no result to check, so the surviving file is the proof that it did not go
  // through the link either.
  remove_copy_stage_dir(data, "c3");
  EXPECT_TRUE(fs::exists(elsewhere / "c3" / "keep.txt"));

  // Removes the link itself, not the folder behind it; the real root can then go back to its
  // place.
  fs::remove(data / "mail-b-copy-stage");
  fs::rename(dir.path() / "moved-root", data / "mail-b-copy-stage");
  auto stage = prepare_copy_stage(data, "c5");
  ASSERT_TRUE(stage);
  // The ordinary end: finishing reports success and the folder is gone, where dropping the stage,
  // as with c1, removes it without a result.
  ASSERT_TRUE(finish_copy_stage(std::move(*stage)));
  EXPECT_FALSE(fs::exists(data / "mail-b-copy-stage" / "c5"));
}

TEST(MailCopyStage, CopiedPartsVerifyOnlyWhileUnchangedAndInPlace) {
  ScratchDir dir;
  const fs::path target = dir.path() / "loc";
  const fs::path base = dir.path() / "msg";
  write(target / "原邮件.eml", "raw message");
  write(target / "摘要与正文.md", "summary");
  write(target / "a.pdf", "pdf bytes");
  write(base / "附件" / "a.pdf", "pdf bytes");
  // Digest and size are taken from the file in the location, while rel is the path inside the
  // message, so 附件/a.pdf can stand for a file stored as a.pdf.
  auto part = [&](std::string rel, const std::string& file) {
    ManifestPart p{std::move(rel), *file_sha256_hex((target / file).string()), fs::file_size(target / file),
                   (target / file).string()};
    return p;
  };
  Manifest m{1, {part("原邮件.eml", "原邮件.eml"), part("摘要与正文.md", "摘要与正文.md"), part("附件/a.pdf", "a.pdf")}, {}};
  EXPECT_TRUE(verify_complete_copy(target, m));
  EXPECT_TRUE(resolve_staged_file(base, "附件/a.pdf"));
  EXPECT_FALSE(resolve_staged_file(base, "附件"));       // a folder
  EXPECT_FALSE(resolve_staged_file(base, "../loc/a.pdf"));

  struct Case {
    std::string what;
    std::function<void(Manifest&)> change;
  };
  // The files stay untouched here; only the manifest is wrong. A digest must be 64 lowercase hex
  // digits, and a path may appear only once.
  const std::vector<Case> refused = {
      {"one part", [](Manifest& x) { x.parts.resize(1); }},
      {"one level too deep", [](Manifest& x) { x.parts[2].relative = "附件/sub/a.pdf"; }},
      {"other top-level name", [](Manifest& x) { x.parts[2].relative = "other.pdf"; }},
      {"same path twice", [](Manifest& x) { x.parts[2].relative = "摘要与正文.md"; }},
      {"a second original", [](Manifest& x) { x.parts.push_back(x.parts[0]); }},
      {"63-digit digest", [](Manifest& x) { x.parts[2].sha256.pop_back(); }},
      {"digest in capitals", [](Manifest& x) {
         for (char& c : x.parts[2].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"no destination", [](Manifest& x) { x.parts[2].dest_path.reset(); }},
      {"relative destination", [](Manifest& x) { x.parts[2].dest_path = "a.pdf"; }},
  };
  for (const auto& c : refused) {
    Manifest x = m;
    c.change(x);
    EXPECT_FALSE(verify_complete_copy(target, x)) << c.what;
  }

  // Changes in the location after completion.
  const std::vector<Case> tampered = {
      {"edited", [&](Manifest&) { write(target / "a.pdf", "pdf bytez"); }},
      {"shortened", [&](Manifest&) { write(target / "a.pdf", "pdf"); }},
      {"moved into a sub-folder",
       [&](Manifest& x) {
         // The bytes are right and the manifest points at them, so the refusal comes from the
         // place alone: a part has to lie directly in the location.
         write(target / "sub" / "a.pdf", "pdf bytes");
         x.parts[2].dest_path = (target / "sub" / "a.pdf").string();
       }},
      {"made a link",
       [&](Manifest&) {
         // The target has the same bytes, so only the link itself can be the reason for the
         // refusal.
         write(dir.path() / "real.pdf", "pdf bytes");
         fs::remove(target / "a.pdf");
         fs::create_symlink(dir.path() / "real.pdf", target / "a.pdf");
       }},
      {"removed", [&](Manifest&) { fs::remove(target / "a.pdf"); }},
  };
  // The edited text has the same length as the original, 9 bytes, so only the digest can catch it.
  for (const auto& c : tampered) {
    Manifest x = m;
    c.change(x);
    EXPECT_FALSE(verify_copied_part(target, x.parts[2])) << c.what;
    EXPECT_FALSE(verify_complete_copy(target, x)) << c.what;
    // Removed before rewriting because writing to a link would change real.pdf and leave the link
    // in place for the next case. A file already gone is no error here.
    fs::remove(target / "a.pdf");
    write(target / "a.pdf", "pdf bytes");
  }
  // With the file restored the manifest holds again, even though sub/a.pdf is still lying in the
  // location.
  EXPECT_TRUE(verify_complete_copy(target, m));
}

}  // namespace
}  // namespace qv::testing
