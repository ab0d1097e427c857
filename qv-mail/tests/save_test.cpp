// Saving a message as files, in temporary folders made by the tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "mail_test_support.h"
#include "qv-mail/save.h"
#include "qv-mail/zone_mark.h"

namespace qv::mail {
namespace {

using test::read_file;
using test::zone_mark_of;
using test::TempDir;

// Collects the path of each file and folder under `root`, relative to it. Folders are entries of
// their own, and the set makes two snapshots comparable whatever order the directory is read in.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Builds a message whose parts run into the rules of saving. The subject holds a bar and a line
// break and the body has blank edges. Of the eight attachments four are saved (two of one name, a
// reserved device name, a climbing path) and four refused (an extension, two MIME types, no
// extension).
ParsedMail sample_mail() {
  ParsedMail m;
  m.subject = "合同|签署\r\n请查收";
  m.from_name = "张三";
  m.from_addr = "zhang@example.test";
  m.to = "me@example.test";
  m.body = "  请查收合同。\n  ";
  m.at_ms = 1709598600123;  // 2024-03-05 00:30:00.123 UTC
  m.forwarded = true;
  auto att = [](std::string name, std::string data, std::optional<std::string> mime = std::nullopt) {
    return ParsedAttachment{std::move(name), std::move(data), std::move(mime), false};
  };
  m.attachments = {att("合同.pdf", "%PDF-1"),
                   att("合同.pdf", "%PDF-2"),
                   att("CON.txt", "device"),
                   att("setup.exe", "MZ"),
                   att("a.txt", "x", "Application/X-MSDownload; name=a.txt"),
                   att("sheet.xlsx", "x", "application/vnd.ms-excel.sheet.macroEnabled.12"),
                   att("../../../escape.txt", "up"),
                   att("noext", "n")};
  return m;
}

// The offset of eight hours moves the sample's 00:30 UTC to 08:30, the time that both the folder
// name and the summary must show.
SaveMailContext context(const fs::path& root) {
  SaveMailContext ctx;
  ctx.save_root = root;
  ctx.mailbox = "me@example.test";
  ctx.score.level = MailLevel::High;
  ctx.score.reasons = {"重要词：合同", "带附件：合同.pdf"};
  ctx.summary_line = "请查收合同。";
  ctx.utc_offset_seconds = 8 * 3600;
  return ctx;
}

TEST(SaveMail, WritesTheFolderAndFindsItAgain) {
  TempDir dir;
  const fs::path root = dir.path() / "mail";
  const std::string raw = "Subject: x\r\n\r\nraw bytes\r\n";
  auto saved = save_mail(sample_mail(), raw, context(root), "tok-1_A");
  ASSERT_TRUE(saved) << saved.error().message;

  // Each forbidden character becomes one underscore: the bar gives one, CR and LF give two, hence
  // the double one before the last part.
  EXPECT_EQ(saved->folder, root / "2024-03" / "2024-03-05_0830_张三_合同_签署__请查收");
  // The second file of one name gets `_2` before its extension and the reserved name CON a leading
  // underscore. The slashes of the climbing path turn to underscores, which leaves a plain file
  // name.
  EXPECT_EQ(saved->saved_attachments, (std::vector<std::string>{"合同.pdf", "合同_2.pdf", "_CON.txt", ".._.._.._escape.txt"}));
  ASSERT_EQ(saved->skipped.size(), 4u);
  EXPECT_EQ(saved->skipped[0].label, "setup.exe");
  EXPECT_EQ(saved->skipped[0].reason, "文件类型不在安全允许清单中，不自动保存");
  // The .txt extension is allowed, as `_CON.txt` shows, so the MIME type alone refuses this file.
  // It is matched without regard to case or to the parameter after the semicolon.
  EXPECT_EQ(saved->skipped[1].reason, "附件 MIME 类型是主动内容，为了安全不保存");
  EXPECT_EQ(saved->skipped[2].reason, "附件 MIME 类型是主动内容，为了安全不保存");
  EXPECT_EQ(saved->skipped[3].label, "noext");

  const fs::path f = saved->folder;
  EXPECT_EQ(read_file(f / "原邮件.eml"), raw);
  EXPECT_EQ(read_file(f / "附件" / "合同_2.pdf"), "%PDF-2");
  EXPECT_EQ(read_file(f / ".qv-mail-save-token"), "complete:tok-1_A\n");
  for (const fs::path& p : {f / "原邮件.eml", f / "摘要与正文.md", f / "附件" / "合同.pdf", f / "附件" / ".._.._.._escape.txt"}) {
    EXPECT_EQ(zone_mark_of(p), "[ZoneTransfer]\r\nZoneId=3\r\n") << p;
  }
  EXPECT_EQ(zone_mark_of(f / ".qv-mail-save-token"), "");
  // Nothing else anywhere under the root: no temporaries, no staging, no escape.
  EXPECT_EQ(tree(root).size(), 10u);
  // Three steps up from the message folder is the test's own folder, outside `root`, where the
  // count above would not see a file. Three steps up from the attachment folder is `root` itself,
  // which the count does cover.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));

  // Here the bar becomes a full-width slash and CR and LF one space each, unlike the underscores
  // of the folder name. Saved attachments come first under their names on disk, then the refused
  // ones with their reasons, and the body loses its blank edges.
  EXPECT_EQ(read_file(f / "摘要与正文.md"),
            "# 合同／签署  请查收\n\n"
            "| 项目 | 内容 |\n|---|---|\n"
            "| 发件人 | 张三 <zhang@example.test> |\n"
            "| 收件人 | me@example.test |\n"
            "| 时间 | 2024-03-05 08:30 |\n"
            "| 邮箱 | me@example.test |\n"
            "| 转发 | 从 别的邮箱 转发来的 |\n"
            "| 重要程度 | 高（重要词：合同；带附件：合同.pdf） |\n"
            "| 本机摘要 | 请查收合同。 |\n"
            "| 附件 | 合同.pdf、合同_2.pdf、_CON.txt、.._.._.._escape.txt、setup.exe（没存：文件类型不在安全允许清单中，不自动保存）、"
            "a.txt（没存：附件 MIME 类型是主动内容，为了安全不保存）、sheet.xlsx（没存：附件 MIME 类型是主动内容，为了安全不保存）、"
            "noext（没存：文件类型不在安全允许清单中，不自动保存） |\n"
            "\n> 这是览匣从邮箱里只读下载的副本。原邮件留在邮箱里，已读状态没有改变。\n\n## 正文\n\n请查收合同。\n");

  // The same token again: the same folder, nothing written.
  const auto before = tree(root);
  auto again = save_mail(sample_mail(), "different", context(root), "tok-1_A");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->folder, f);
  // A repeat lists the files in byte order, not in message order: `.` sorts before `_`, and both
  // before the Chinese names.
  EXPECT_EQ(again->saved_attachments, (std::vector<std::string>{".._.._.._escape.txt", "_CON.txt", "合同.pdf", "合同_2.pdf"}));
  EXPECT_TRUE(again->skipped.empty());
  EXPECT_EQ(tree(root), before);

  // Another token: the name is taken, so a counter is added (never 1).
  auto other = save_mail(sample_mail(), raw, context(root), "tok-2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->folder.filename().string(), f.filename().string() + "_2");
}

// Names from outside are shown cleaned in the summary (a right-to-left
// override cannot turn a script's name into a text file's), a body cut at its
// bound says so, and what a save writes is the owner's alone.
TEST(SaveMail, OutsideNamesAreCleanedAndTheFilesArePrivate) {
  TempDir dir;
  const fs::path root = dir.path() / "mail";
  ParsedMail m;
  m.subject = "发票\u202E\x07";
  // Only the escape byte itself is replaced. The printable rest of the sequence, `[31m`, stays as
  // text.
  m.from_name = "Eve\u2066\x1B[31m";
  m.from_addr = "eve@example.test";
  m.to = "me@example.test\u200F";
  m.body = "正文";
  m.body_cut = true;
  m.at_ms = 1709598600123;
  m.attachments = {ParsedAttachment{"invoice\u202Etxt.sh", "#!/bin/sh", std::nullopt, false},
                   ParsedAttachment{"a\u202E.txt", "x", std::nullopt, false}};
  auto saved = save_mail(m, "Subject: x\r\n\r\n", context(root), "tok-9");
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string md = read_file(saved->folder / "摘要与正文.md");
  for (std::string_view bad : {"\u202E", "\u2066", "\u200F", "\x07", "\x1B"}) {
    EXPECT_EQ(md.find(bad), std::string::npos) << md;
  }
  EXPECT_NE(md.find("# 发票__\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| 发件人 | Eve__[31m <eve@example.test> |"), std::string::npos) << md;
  EXPECT_NE(md.find("a_.txt、invoice_txt.sh（没存："), std::string::npos) << md;
  EXPECT_NE(md.find("正文\n\n（正文太长，览匣只读了前面的部分。"), std::string::npos) << md;

  struct stat st{};
  for (auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (e.path().parent_path() == root) continue;  // the month's folder is the saving folder's own
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
  }
}

// A save is staged in a folder named `.qv-mail-stage-` plus the token, beside the finished ones of
// its month. The state in the token file decides what a later save with that token does:
// `complete` is published as it stands, `writing` is thrown away and built anew.
TEST(SaveMail, ResumesInterruptedSaves) {
  TempDir dir;
  ParsedMail m = sample_mail();
  // With no attachments in the message, `kept.pdf` below can only have come from the staged
  // folder.
  m.attachments.clear();
  const fs::path month = dir.path() / "2024-03";
  fs::create_directories(month / ".qv-mail-stage-done" / "附件");
  test::write_file(month / ".qv-mail-stage-done" / "附件" / "kept.pdf", "k");
  ASSERT_TRUE(write_save_token(month / ".qv-mail-stage-done", "complete", "done"));
  auto published = save_mail(m, "raw", context(dir.path()), "done");
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->saved_attachments, std::vector<std::string>{"kept.pdf"});
  EXPECT_TRUE(published->skipped.empty());
  EXPECT_FALSE(fs::exists(month / ".qv-mail-stage-done"));
  EXPECT_FALSE(fs::exists(published->folder / "原邮件.eml"));  // published as it was, not rewritten

  fs::create_directories(month / ".qv-mail-stage-half");
  test::write_file(month / ".qv-mail-stage-half" / "junk", "j");
  ASSERT_TRUE(write_save_token(month / ".qv-mail-stage-half", "writing", "half"));
  auto rebuilt = save_mail(m, "raw", context(dir.path()), "half");
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_FALSE(fs::exists(rebuilt->folder / "junk"));
  EXPECT_EQ(read_file(rebuilt->folder / "原邮件.eml"), "raw");
}

TEST(SaveMail, AnEmptyFolderUnderTheNameIsNeverReplaced) {
  TempDir dir;
  ParsedMail m = sample_mail();
  m.attachments.clear();
  // A rename that may replace would take an empty folder's place silently.
  const fs::path taken = dir.path() / "2024-03" / "2024-03-05_0830_张三_合同_签署__请查收";
  // This is the name the sample gets as its first choice, so it is taken before the save begins.
  fs::create_directories(taken);
  auto saved = save_mail(m, "raw", context(dir.path()), "tok-empty");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->folder.filename().string(), taken.filename().string() + "_2");
  EXPECT_TRUE(fs::is_empty(taken));
  EXPECT_EQ(read_file(saved->folder / "原邮件.eml"), "raw");
}

TEST(SaveMail, RefusalsBeforeAnythingIsWritten) {
  TempDir dir;
  const fs::path root = dir.path() / "never";
  SaveMailContext secure = context(root);
  secure.score.security = true;
  auto s = save_mail(sample_mail(), "raw", secure, "tok");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SaveErrorKind::PermissionDenied);
  EXPECT_EQ(s.error().message, "安全类邮件不保存到磁盘");
  // These are empty, one over the limit of 160, or hold something other than the letters, digits,
  // hyphen and underscore of the accepted tokens. The token becomes part of the staging folder's
  // name, where a slash would split the path.
  for (const std::string& token : {std::string(), std::string(161, 'a'), std::string("a.b"), std::string("a/b"),
                                  std::string("名字")}) {
    auto r = save_mail(sample_mail(), "raw", context(root), token);
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().kind, SaveErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "邮件保存令牌格式不对");
  }
  EXPECT_TRUE(save_mail(sample_mail(), "raw", context(root), std::string(160, 'a')));
  fs::remove_all(root);
  // The explicit length of 8 keeps the zero byte and the `b` after it. System calls read a path
  // only up to its first zero byte, so without the refusal the folder made would be `/tmp/a`.
  SaveMailContext nul = context(std::string("/tmp/a\0b", 8));
  auto n = save_mail(sample_mail(), "raw", nul, "tok");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "目录路径含空字符");
  EXPECT_FALSE(fs::exists("/tmp/a"));
}

TEST(SaveMail, SizeCapOfAttachments) {
  TempDir dir;
  ParsedMail m = sample_mail();
  // A file of exactly the cap is saved; one byte more is refused.
  m.attachments = {ParsedAttachment{"exact.zip", std::string(kMaxSavedAttachmentBytes, 'z'), std::nullopt, false},
                   ParsedAttachment{"over.zip", std::string(kMaxSavedAttachmentBytes + 1, 'z'), std::nullopt, false}};
  auto r = save_mail(m, "raw", context(dir.path()), "big");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->saved_attachments, std::vector<std::string>{"exact.zip"});
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, "超过 25 MB（25.0 MB）");
}

TEST(SaveNames, SafeNamesAndPolicy) {
  struct NameCase {
    std::string in;
    // The limit counts characters, not bytes: ten Chinese characters cut at 4 leave four, which
    // are twelve bytes in UTF-8.
    std::optional<std::size_t> limit;
    std::string out;
  };
  // Control characters, the tab included, become underscores, while runs of spaces shrink to one.
  // Trailing dots and spaces are removed after the cut as well: `abc.   def` at 4 is `abc.`, then
  // `abc`. A name left empty gets the fallback. COM1 is reserved even with an extension, COM10 is
  // not.
  for (const NameCase& c : std::vector<NameCase>{{"a/b\\c:d*e?f\"g<h>i|j", std::nullopt, "a_b_c_d_e_f_g_h_i_j"},
                                                 {"  many   spaces  here\u3000", std::nullopt, "many spaces here"},
                                                 {"tab\there", std::nullopt, "tab_here"},
                                                 {"...", std::nullopt, "无主题"},
                                                 {"   ", std::nullopt, "无主题"},
                                                 {"\x01\x02", std::nullopt, "__"},
                                                 {"ends with dots. . .", std::nullopt, "ends with dots"},
                                                 {"aux", std::nullopt, "_aux"},
                                                 {"COM1.report", std::nullopt, "_COM1.report"},
                                                 {"COM10", std::nullopt, "COM10"},
                                                 {"zero\u200Bwidth\u202Eflip", std::nullopt, "zero_width_flip"},
                                                 {"一二三四五六七八九十", 4, "一二三四"},
                                                 {"abc.   def", 4, "abc"}}) {
    EXPECT_EQ(safe_name(c.in, c.limit), c.out) << c.in;
  }
  // Stem and extension are cut separately: 70 letters shrink to 60 with `.pdf` intact, and an
  // over-long extension keeps 15 characters after its dot.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"CON.txt", "_CON.txt"}, {"Report.PDF", "Report.PDF"}, {".hidden", ".hidden"},
           {"../../x.txt", ".._.._x.txt"}, {std::string(70, 'n') + ".pdf", std::string(60, 'n') + ".pdf"},
           {"a.verylongextension123456", "a.verylongextensi"}}) {
    EXPECT_EQ(attachment_file_name(in), out) << in;
  }
  EXPECT_EQ(markdown_cell("a|b\r\nc"), "a\uFF0Fb  c");

  struct PolicyCase {
    const char* name;
    std::optional<std::string_view> mime;
    std::optional<std::string> refusal;
  };
  // A file has to pass by its name and also by its MIME type, if one is given: `pic.png` is fine
  // by name but refused as SVG. No refusal means it may be saved.
  for (const PolicyCase& c : std::vector<PolicyCase>{{"archive.tar.gz", std::nullopt, std::nullopt},
                                                     {"photo.HEIC", "image/heic", std::nullopt},
                                                     {"report.doc", std::nullopt, kFileTypeRefusal},
                                                     {"noext", std::nullopt, kFileTypeRefusal},
                                                     {"page.html", std::nullopt, kFileTypeRefusal},
                                                     {"a.txt", " text/HTML ; charset=utf-8", kActiveContentRefusal},
                                                     {"pic.png", "image/svg+xml", kActiveContentRefusal}}) {
    EXPECT_EQ(attachment_refusal(c.name, c.mime), c.refusal) << c.name;
  }
}

TEST(SaveNames, FolderNamesAndTimes) {
  ParsedMail m;
  m.from_addr = "boss@example.test";
  m.from_name = " .. ";
  // The name ` .. ` is not empty, so the address is not used. Cleaning strips it to nothing and
  // the fallback stands in, as it does for the missing subject.
  EXPECT_EQ(message_folder_name(m, local_message_secs(1709598600999, 0)), "2024-03-05_0030_无主题_无主题");
  m.from_name = "";
  m.subject = std::string(50, 's');
  // An empty name gives way to the part of the address before the @, and the subject is cut at 40.
  // Times round down: -1 ms is second -1, and one hour later is 00:59:59. Rounding toward zero
  // would give 0100.
  EXPECT_EQ(message_folder_name(m, local_message_secs(-1, 3600)), "1970-01-01_0059_boss_" + std::string(40, 's'));
  // A time beyond the calendar counts as 1970-01-01 00:00 before the offset.
  EXPECT_EQ(message_folder_name(m, local_message_secs(INT64_MAX, -60)).substr(0, 15), "1969-12-31_2359");
}

}  // namespace
}  // namespace qv::mail
