// Indexing one parsed message into the mail index with the real parsers, the
// real library and keyword index, AI off: what each kind of part becomes, the
// read and write budgets, hostile attachment names, the temporary area's
// guards, and mail parts found beside library files.
#include <sys/stat.h>

#include <fstream>

#include "qv-core/ai/search_run.h"
#include "qv-core/mail/mail_import.h"
#include "qv-core/tests/mail/mail_b_fixture.h"
#include "qv-parser/reader_process.h"
#include "qv-parser/tests/support.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using parser::test::make_docx;
using parser::test::make_pdf;

// Without a type given, only the name and the bytes can decide what the part becomes.
mail::ParsedAttachment att(std::string name, std::string data, std::optional<std::string> mime = std::nullopt) {
  return {std::move(name), std::move(data), std::move(mime), false};
}

// The text goes into the XML unescaped, so it must not hold characters such as & or <.
std::string docx_text(std::string_view text) {
  return make_docx("<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>");
}

struct PartCase {
  std::string what;
  mail::ParsedAttachment attachment;
  std::string ext, state, error;  // error "" for none
  std::string page1;              // text of the first stored page, "" for no pages
};

class MailBIndexTest : public MailBTest {
 protected:
  // The stored row of one part: "ext|state|error|pages".
  std::string part_row(std::string_view part) {
    // COALESCE is needed because one NULL error would turn the whole joined text into NULL. The
    // part is found by its id alone, so this suits tests with one indexed message.
    return one_text("SELECT ext||'|'||state||'|'||COALESCE(error,'')||'|'||pages FROM mail_b_target WHERE part_id=?1",
                    {part});
  }
};

TEST_F(MailBIndexTest, EachKindOfAttachmentBecomesTheStateItsContentAllows) {
  // The two big.bin cases fix both the limit and the order of the checks. At 26,214,400 bytes (25
  // MiB) the part is refused for its type; with one byte more the same name fails for its size, so
  // size is judged before type.
  const std::vector<PartCase> cases = {
      {"pdf by its upper-case name", att("Report.PDF", make_pdf({{"quarterly revenue figures"}, "", "", false})), "pdf",
       "keyword", "", "quarterly revenue figures"},
      {"docx sent as generic bytes", att("plan.docx", docx_text("budget plan"), "application/octet-stream"), "docx",
       "keyword", "", "budget plan"},
      {"markdown", att("notes.md", "# 会议\n\n讨论预算"), "md", "keyword", "", ""},
      {"two dots: the last extension counts", att("archive.tar.gz", "x"), "gz", "unsupported", "", ""},
      {"html with a charset is refused", att("page.txt", "hello", "Text/HTML; charset=utf-8"), "txt", "unsupported",
       "", ""},
      {"macro-enabled type is refused", att("book.xlsm", "x", "application/vnd.ms-excel.sheet.macroEnabled.12"),
       "xlsm", "unsupported", "", ""},
      {"no dot", att("README", "x"), "", "unsupported", "", ""},
      {"trailing dot", att("name.", "x"), "", "unsupported", "", ""},
      {"17-character extension", att("a.abcdefghijklmnopq", "x"), "", "unsupported", "", ""},
      {"exactly the largest size is read", att("big.bin", std::string(26'214'400, 'a')), "bin", "unsupported", "", ""},
      {"one byte more is not", att("big.bin", std::string(26'214'401, 'a')), "bin", "failed", "附件超过本次读取预算", ""},
      {"an image waits for recognition", att("scan.PNG", "\x89PNG fake"), "png", "needs_ocr", "", ""},
      {"a blank docx", att("blank.docx", docx_text("   ")), "docx", "failed", "附件没有可解析文字", ""},
      {"a corrupt docx", att("broken.docx", "PK not really"), "docx", "failed", "附件未能解析", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const uint64_t before = total;
    // Each case is its own message with an empty body. All of them have a part called
    // attachment:0, so the queries below must go through the source id.
    auto m = message("mid:case" + std::to_string(i), "主题", "", {cases[i].attachment});
    ASSERT_TRUE(index(m, static_cast<uint32_t>(i + 1)));
    const std::string src = one_text("SELECT id FROM mail_b_source WHERE msg_key=?1", {m.key});
    const std::string row = one_text(
        "SELECT ext||'|'||state||'|'||COALESCE(error,'')||'|'||label FROM mail_b_target WHERE source_id=?1 AND "
        "part_id='attachment:0'",
        {src});
    EXPECT_EQ(row, cases[i].ext + "|" + cases[i].state + "|" + cases[i].error + "|" + cases[i].attachment.name);
    const std::string pages =
        one_text("SELECT pages FROM mail_b_target WHERE source_id=?1 AND part_id='attachment:0'", {src});
    const auto stored = read_pages_json(pages);
    if (cases[i].state == "keyword") {
      ASSERT_FALSE(stored.empty());
      // An empty page1 on a searchable case, as for the markdown, leaves the text unchecked; the
      // part then only has to have at least one page.
      if (!cases[i].page1.empty()) {
        EXPECT_NE(stored[0].text.find(cases[i].page1), std::string::npos) << pages;
      }
    } else {
      EXPECT_EQ(pages, "[]");
    }
    // Only what was written to the temporary area counts against the budget.
    const bool written = cases[i].state == "keyword" || cases[i].what.starts_with("a blank") ||
                         cases[i].what.starts_with("a corrupt");
    EXPECT_EQ(total - before, written ? cases[i].attachment.data.size() : 0u);
    // A blank body gives no body part.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target WHERE source_id=?1 AND part_id='body'", {src}), 0);
  }
  // Every call removed its own folder.
  EXPECT_TRUE(listing(dir.path() / "mail-b-tmp").empty());
}

// A document attachment is read in a reader process, as a library file is, so
// the reader's limits hold for it too.
TEST_F(MailBIndexTest, ADocumentAttachmentIsReadInAReaderProcess) {
  parser::DocumentReaders* readers = parser::process_document_readers();
  ASSERT_NE(readers, nullptr) << "no reader program beside the PDF library";
  // None left idle by an earlier reading: this one starts its own.
  readers->end_idle();
  const uint64_t before = readers->started();
  auto m = message("mid:reader", "主题", "",
                   {att("minutes.pdf", make_pdf({{"minutes of the board meeting"}, "", "", false}))});
  ASSERT_TRUE(index(m, 1));
  EXPECT_EQ(readers->started(), before + 1);
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='attachment:0'"), "keyword");
  EXPECT_NE(one_text("SELECT pages FROM mail_b_target WHERE part_id='attachment:0'").find("minutes of the board"),
            std::string::npos);
}

TEST_F(MailBIndexTest, BodyIsSearchableBesideLibraryFilesAndHitsResolveToTheMessage) {
  exec(db(),
       "INSERT INTO source(id,workspace_id,label,path,created_by,created_at,status) VALUES "
       "('s1','ws_personal','Docs','/d','local_user',1,'ok');"
       "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES "
       "('f1','ws_personal','s1','/d/contract.txt','contract.txt','txt',1,1,1,1);");
  // The library file, the mail body and terms.txt all hold the word 违约金, so one query has to bring
  // back all three. The photo has no text yet and must stay out.
  search::DocumentInput doc{"ws_personal", "f1", "contract.txt", {{"违约金按月计算", 1}}};
  ASSERT_TRUE(search::index_document(*core->keyword_index, doc));

  auto m = message("mid:pay", "付款通知", "违约金请在月底前付清。",
                   {att("terms.txt", "附件里的违约金条款"), att("photo.jpg", "jpeg")});
  ASSERT_TRUE(index(m));
  const std::string body = target_id("body");
  const std::string terms = target_id("attachment:0");
  EXPECT_EQ(part_row("body"), "txt|keyword||[{\"no\":1,\"text\":\"违约金请在月底前付清。\"}]");

  auto found = run_search(*core, *svc, "违约金", "keyword");
  ASSERT_TRUE(found) << found.error().msg;
  std::vector<std::string> names;
  for (const auto& h : found->hits) {
    names.push_back(h.name);
    if (h.file_id == body) {
      ASSERT_TRUE(h.mail.has_value());
      EXPECT_EQ(h.mail->source_id, one_text("SELECT id FROM mail_b_source"));
    }
  }
  // Sorted so that the check does not depend on ranking. The order is by UTF-8 bytes, which puts
  // contract.txt first and 正文 before 附件.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"contract.txt", "邮件正文：付款通知", "邮件附件：terms.txt（付款通知）"}));

  // The lookup search uses tells files and unsearchable parts apart.
  auto hit = lookup_mail_hit_target(db(), terms);
  // Two layers are checked: the outer one says the lookup itself worked, the inner one that the id
  // is a searchable mail part. In the two checks that expect false, the star opens the outer layer
  // and the inner one is empty.
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->display_name, "邮件附件：terms.txt（付款通知）");
  EXPECT_FALSE(*lookup_mail_hit_target(db(), "f1"));
  EXPECT_FALSE(*lookup_mail_hit_target(db(), target_id("attachment:1")));  // needs_ocr
  // AI off: no vector was asked for or kept.
  EXPECT_EQ(embeds, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunk"), 0);
}

TEST_F(MailBIndexTest, IndexingAgainKeepsIdsAndARemovedMessageIsOnlyRefreshed) {
  auto m = message("mid:again", "", "第一版正文", {att("a.txt", "附件一"), att("a.txt", "附件二")});
  ASSERT_TRUE(index(m, 1));
  EXPECT_EQ(one_text("SELECT subject FROM mail_b_source"), "（无主题）");
  // Ids, part ids and creation times of all parts in one string, in a fixed order, so a row that
  // was replaced, added or lost would change it.
  const std::string ids = one_text("SELECT group_concat(id||part_id||created_at,',') FROM (SELECT * FROM mail_b_target "
                                   "ORDER BY part_id)");
  const std::string src = one_text("SELECT id||created_at FROM mail_b_source");
  // Two attachments of one name are two parts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target WHERE label='a.txt'"), 2);

  m.body = "   ";  // the body went blank: its part stays as it was
  // Two spaces are not an empty subject: they are stored as they are, while the empty subject of
  // the first call was replaced by （无主题）.
  m.subject = "  ";
  ASSERT_TRUE(index(m, 2));
  EXPECT_EQ(one_text("SELECT group_concat(id||part_id||created_at,',') FROM (SELECT * FROM mail_b_target ORDER BY "
                     "part_id)"),
            ids);
  EXPECT_EQ(one_text("SELECT id||created_at FROM mail_b_source"), src);
  EXPECT_EQ(one_text("SELECT subject||'|'||uid FROM mail_b_source"), "  |2");
  EXPECT_EQ(read_pages_json(one_text("SELECT pages FROM mail_b_target WHERE part_id='body'"))[0].text, "第一版正文");

  // Puts the source and its parts into the removed state by hand, with 5 as a deletion time that
  // is easy to recognise afterwards.
  exec(db(), "UPDATE mail_b_source SET deleted_at=5");
  exec(db(), "UPDATE mail_b_target SET state='deleted',pages='[]',deleted_at=5");
  m.body = "再次出现的紫罗兰";
  m.attachments.push_back(att("c.txt", "第三个"));
  ASSERT_TRUE(index(m, 3));
  // Only the uid moves on to 3. The deletion mark stays, the new c.txt gets no fourth row, and the
  // new body text does not reach the keyword index, yet the call reports success.
  EXPECT_EQ(one_text("SELECT uid||'|'||deleted_at FROM mail_b_source"), "3|5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target WHERE state<>'deleted'"), 0);
  EXPECT_TRUE(keyword_ids("紫罗兰").empty());
  // A security mail writes nothing at all.
  auto secret = message("mid:secret", "验证码", "123456");
  // Called directly because the index helper passes false for the flag that is true here. The call
  // succeeds, but no source row is left behind.
  ASSERT_TRUE(index_mail_message(*core, account, secret.key, 7, 9, secret, true, total));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_source WHERE msg_key='mid:secret'"), 0);
}

TEST_F(MailBIndexTest, AHeaderOnlyMessageIsOneFailedBodyAndItsAttachmentsAreIgnored) {
  auto m = message("mid:big", "大邮件", "正文", {att("a.txt", "x")});
  m.header_only = true;
  ASSERT_TRUE(index(m));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target"), 1);
  EXPECT_EQ(part_row("body"), "txt|failed|邮件超过单封读取预算|[]");
  // The folder is absent, not merely empty: a message without its content ends before the
  // temporary area is set up.
  EXPECT_FALSE(fs::exists(dir.path() / "mail-b-tmp"));
  EXPECT_EQ(total, 0u);
}

TEST_F(MailBIndexTest, TheWriteBudgetEndsExactlyAtItsLimitForTheRestOfTheCall) {
  // Starting near the limit saves building several large attachments, since a single one may not
  // exceed 26,214,400 bytes.
  total = 100'000'000;
  // "刚好 " takes 7 bytes in UTF-8 (3 + 3 + 1), so the first attachment has exactly 4,857,600 bytes
  // and brings the total to 104,857,600, which still fits. The single byte of next.txt is then one
  // too many.
  auto m = message("mid:budget", "预算", "",
                   {att("fits.txt", "刚好 " + std::string(4'857'600 - 7, 'a')), att("next.txt", "x"),
                    att("scan.png", "img"), att("later.md", "y")});
  ASSERT_TRUE(index(m));
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='attachment:0'"), "keyword");
  EXPECT_EQ(part_row("attachment:1"), "txt|failed|附件超过本次临时写入预算|[]");
  EXPECT_EQ(part_row("attachment:2"), "png|needs_ocr||[]");  // decided without the disk
  EXPECT_EQ(part_row("attachment:3"), "md|failed|附件超过本次临时写入预算|[]");
  // The refused next.txt and later.md still add their one byte each, so the total stays above the
  // limit and later writes in the call are refused too. The image adds nothing.
  EXPECT_EQ(total, 104'857'600u + 1 + 1);
}

TEST_F(MailBIndexTest, HostileAttachmentNamesNeverReachTheFileSystem) {
  const fs::path outside = dir.path().parent_path();
  // The parent folder is not this test's own and may already hold an x.txt, so the state before
  // and after is compared instead of expecting none.
  const auto before_outside = fs::exists(outside / "x.txt");
  std::vector<mail::ParsedAttachment> atts;
  // The name of 296 letters plus ".txt" has 300 bytes, more than the 255 that common file systems
  // allow for one name. It can be indexed only because the name is not used on disk.
  const std::vector<std::string> names = {"../../x.txt", "/etc/passwd.txt", "..", "a/b.txt", "C:\\x.txt",
                                          "附件/../x.txt", "ctl\x01\x1f.txt", std::string(296, 'n') + ".txt",
                                          "CON.txt", "x.txt/"};
  for (const auto& n : names) atts.push_back(att(n, "敌意名字的附件内容"));
  const auto data_before = listing(dir.path());
  ASSERT_TRUE(index(message("mid:hostile", "恶意", "", atts)));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string part = "attachment:" + std::to_string(i);
    // The label keeps the name exactly as it was sent, control characters and path parts included;
    // it is stored as text and not used as a path.
    EXPECT_EQ(one_text("SELECT label FROM mail_b_target WHERE part_id=?1", {part}), names[i]);
    const bool txt = mail_attachment_ext(names[i]) == "txt";
    // Those with a text extension were written as part-N.txt and read back.
    EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id=?1", {part}), txt ? "keyword" : "unsupported");
  }
  EXPECT_EQ(before_outside, fs::exists(outside / "x.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "x.txt"));
  auto after = listing(dir.path());
  std::erase(after, "mail-b-tmp");
  // The database, with its side files, and the logs may change during any indexing, so they are
  // left out of both listings. Whatever else appeared in the data folder would show as a
  // difference.
  std::erase_if(after, [](const std::string& p) { return p.starts_with("library.db") || p.starts_with("logs"); });
  auto expected = data_before;
  std::erase_if(expected, [](const std::string& p) { return p.starts_with("library.db") || p.starts_with("logs"); });
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(listing(dir.path() / "mail-b-tmp").empty());
}

TEST_F(MailBIndexTest, AnUntrustedTemporaryAreaStopsTheCallAfterTheSourceRow) {
  struct AreaCase {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<AreaCase> cases = {
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "nowhere", p); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path area = dir.path() / "mail-b-tmp";
    // remove_all takes away a link itself and does not follow it, so the folder behind it survives
    // from case to case. On the first round there is nothing to remove.
    fs::remove_all(area);
    cases[i].make(area);
    auto m = message("mid:unsafe" + std::to_string(i), "不安全", "正文", {att("a.txt", "x")});
    auto r = index(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + " " + r.error().key.value_or(""), "E_TEMP_UNSAFE err.mailb.mailTempFolderUntrusted");
    // The source row is written before the area is checked and stays after the error. No part
    // follows it, not even the body, which has text of its own to index.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_source WHERE msg_key=?1", {m.key}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_target t JOIN mail_b_source s ON s.id=t.source_id WHERE s.msg_key=?1",
                    {m.key}),
              0);
    fs::remove(area);
  }
  // Nothing was written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MailBIndexTest, FindIndexedMailAsksAgainOnlyForMissingOrWaitingParts) {
  // True means the message should be read and indexed, so a key that is not stored gives true. A
  // part waiting for recognition gives true as well, but a part that failed does not, or a broken
  // file would be read again at each check.
  EXPECT_EQ(find_indexed_mail(*core, account, "mid:unknown"), true);
  ASSERT_TRUE(index(message("mid:ocr", "图", "", {att("a.png", "img")})));
  EXPECT_EQ(find_indexed_mail(*core, account, "mid:ocr"), true);
  ASSERT_TRUE(index(message("mid:bad", "坏", "", {att("b.docx", "garbage")})));
  EXPECT_EQ(find_indexed_mail(*core, account, "mid:bad"), false);
  // The removed source wins over its waiting part: a message taken out of the index is not asked
  // for again.
  exec(db(), "UPDATE mail_b_source SET deleted_at=1 WHERE msg_key='mid:ocr'");
  EXPECT_EQ(find_indexed_mail(*core, account, "mid:ocr"), false);
  // This marks the attachment of both messages. The source of mid:bad is still live but has no
  // live part left, which counts as missing.
  exec(db(), "UPDATE mail_b_target SET deleted_at=1 WHERE part_id='attachment:0'");
  EXPECT_EQ(find_indexed_mail(*core, account, "mid:bad"), true);
}

TEST_F(MailBIndexTest, WithTheEngineRecognitionAndVectorsFollowAndAFailingEmbeddingStopsTheCall) {
  engine = true;
  auto m = message("mid:ai", "识别", "正文关键字", {att("scan.png", "img"), att("doc.txt", "附件关键字")});
  ASSERT_TRUE(index(m));
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='body'"), "semantic");
  EXPECT_EQ(part_row("attachment:0"), "png|semantic||[{\"no\":1,\"text\":\"识别文字 1\"}]");
  ASSERT_EQ(ocr_paths.size(), 1u);
  // With the engine there, the image is written to disk for recognition, under its part number and
  // not under the name scan.png.
  EXPECT_EQ(fs::path(ocr_paths[0]).filename(), "part-0.png");
  EXPECT_EQ(vectors(target_id("body")), 1);

  // Recognition failures keep the part waiting, with the reason by code.
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"E_MODEL_MISSING", "需要已安装的 AI 引擎才能识别"},
           {"E_TOO_LARGE", "附件解析超过资源限制"},
           {"E_OTHER", "附件未能解析"}}) {
    // The same message is indexed again, so a part that was semantic falls back to waiting and
    // loses its pages and vectors. The stored reason is chosen by the code; the "x" sent with the
    // error does not appear, and E_OTHER gets the general text.
    ocr_error = code;
    ASSERT_TRUE(index(m));
    EXPECT_EQ(part_row("attachment:0"), "png|needs_ocr|" + text + "|[]");
    EXPECT_EQ(vectors(target_id("attachment:0")), 0);
  }
  ocr_error.reset();

  // Embeddings failing: the call fails with the engine's error after the
  // first part, which keeps its keyword document and loses its old vectors;
  // the parts after it are left as they were.
  embed_fails = true;
  const int before = embeds;
  auto failed = index(m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E_ENGINE");
  EXPECT_EQ(failed.error().msg, "引擎没有回答");
  EXPECT_EQ(embeds, before + 1);
  // Ordered by part id, the states are those of attachment:0, attachment:1 and body. The body was
  // handled first and fell back to keyword. The image still waits although recognition would work
  // again, which shows the call did not get to it.
  EXPECT_EQ(one_text("SELECT group_concat(state,',') FROM (SELECT state FROM mail_b_target ORDER BY part_id)"),
            "needs_ocr,semantic,keyword");
  EXPECT_EQ(vectors(target_id("body")), 0);
  EXPECT_GT(vectors(target_id("attachment:1")), 0);
  EXPECT_EQ(keyword_ids("正文关键字"), std::vector<std::string>{target_id("body")});
}

// A check that meets an embedding failure ends unfinished with the index's fix
// and stores nothing; the next check takes the same message up again.
TEST_F(MailBIndexTest, AnEmbeddingFailureLeavesTheCheckUnfinishedAndTheMessageOpen) {
  engine = true;
  embed_fails = true;
  {
    // The sessions made below read the same box, so it is changed under its lock.
    std::lock_guard g(box->mu);
    box->messages[1] = ScriptedMessage{mail_text("v1@x.org", "向量"), std::nullopt, now_ms() - 60'000, false};
  }
  auto import = [&] {
    // Each check gets a fresh session on the same box, so the second one meets the same message on
    // the server side.
    ScriptedSession session(box);
    auto o = run_mail_import(*core, account, session, {}, true, 5);
    session.logout();
    return o;
  };
  auto first = import();
  ASSERT_EQ(first.kind, MailRunOutcome::Kind::Unfinished);
  ASSERT_TRUE(first.issue);
  EXPECT_EQ(first.issue->err.text, "E_ENGINE: 引擎没有回答");
  EXPECT_EQ(first.issue->fix.key, "msg.mail.fix.dbWriteIndex");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_message"), 0);
  // The item stays at processing and no mail_message row exists, so the next check does not take
  // the message for done.
  EXPECT_EQ(one_text("SELECT state FROM mail_run_item"), "processing");
  EXPECT_EQ(one_text("SELECT last_error FROM mail_run"), "邮件读取中断；等待下次继续");

  embed_fails = false;
  auto second = import();
  ASSERT_EQ(second.kind, MailRunOutcome::Kind::Completed);
  // The message counts as new in the second check, because the first one stored nothing for it.
  EXPECT_EQ(second.summary.fresh, 1u);
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE part_id='body'"), "semantic");
}

}  // namespace
}  // namespace qv::testing
