// The mail index commands through the dispatcher on seeded rows: the list and
// detail views, page arguments, the re-index tally and the removal.
#include "qv-core/mail/mail_b_commands.h"
#include "qv-core/tests/mail/mail_b_fixture.h"

namespace qv::testing {
namespace {

// Sends JSON commands through the dispatcher and compares the answers, often as exact text, so a
// changed null, count or field shows at once. Three of the tests work on the rows of seed(), which
// must be in place before the first command that reads them; the removal test indexes a message
// instead and goes on from the ids that gives. ok_text turns a success into text, while call and
// outcome serve the refusals. Steps inside a test build on each other: re-indexing fills the
// keyword index that is searched next, and a repeated removal is measured against the first.
class MailBCommandsTest : public MailBTest {
 protected:
  // The rows differ so that the views have to tell them apart. s2 has deleted_at set and names an
  // account without a row, so it must list as deleted and not connected. t3's pages and c3's
  // manifest are not JSON and must list as empty instead of failing the whole answer. c2's
  // manifest parses but names no parts. The at values 300, 200 and 100 fix the order s1, s2, s3
  // that the paging checks rely on.
  void seed() {
    exec(db(), R"sql(
      INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,created_at,updated_at)
        VALUES('g1','ws_personal','local_user','gmail','g@gmail.com','imap.gmail.com',993,0,'ok',2,2);
      INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,from_addr,
          at,message_id,created_at,updated_at,deleted_at) VALUES
        ('s1','ws_personal','local_user','g1','mid:1','INBOX',7,1,'新的','a@x',300,'<1@x>',1,1,NULL),
        ('s2','ws_personal','local_user','gone','mid:2','INBOX',7,2,'已删','b@x',200,NULL,1,1,9),
        ('s3','ws_personal','local_user','g1','mid:3','INBOX',7,3,'旧的','c@x',100,NULL,1,1,NULL);
      INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,pages,error,
          created_at,updated_at) VALUES
        ('t1','ws_personal','local_user','s1','body','body','邮件正文','txt','keyword',
          '[{"no":1,"text":"hello world"},{"no":2,"text":"second"}]',NULL,1,1),
        ('t2','ws_personal','local_user','s1','attachment','attachment:0','scan.png','png','needs_ocr','[]',NULL,2,2),
        ('t3','ws_personal','local_user','s3','attachment','attachment:0','x.txt','txt','keyword','not json',NULL,3,3);
      INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,dest_path,error,
          created_at,updated_at) VALUES
        ('c1','ws_personal','local_user','s1','loc1','complete',100,
          '{"completedParts":["原邮件.eml"],"pendingParts":[]}','/x/y',NULL,1,1),
        ('c2','ws_personal','local_user','s3','legacy-location:1','historical',100,'{"version":1}','/old',NULL,2,2),
        ('c3','ws_personal','local_user','s3','loc1','queued',0,'broken',NULL,NULL,3,3);
    )sql");
  }
  // A refusal is recorded with its error JSON and gives an empty string, so the test runs on; the
  // caller's comparison then fails as well, since no JSON text is empty.
  std::string ok_text(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    EXPECT_TRUE(r) << cmd << " " << args << ": " << (r ? "" : json_write(r.error().to_json()));
    return r ? json_write(*r) : "";
  }
};

// The figures follow from the seeded rows: searchable is 2 for t1 and t3, whose state is keyword,
// although t3 shows 0 pages because its text cannot be read, and sources is 3 because the removed
// s2 still counts. Keys come out sorted by name, which keeps the comparison of whole text stable.
// Previews are null in the list even for t1, which has text.
TEST_F(MailBCommandsTest, ListAndDetailViewsOnSeededRows) {
  seed();
  EXPECT_EQ(
      ok_text("mail.b_state"),
      R"({"copies":[{"completedParts":["原邮件.eml"],"destPath":"/x/y","error":null,"id":"c1","locationId":"loc1",)"
      R"("pendingParts":[],"progress":100,"sourceId":"s1","status":"complete"},)"
      R"({"completedParts":[],"destPath":"/old","error":null,"id":"c2","locationId":"legacy-location:1",)"
      R"("pendingParts":[],"progress":100,"sourceId":"s3","status":"historical"},)"
      R"({"completedParts":[],"destPath":null,"error":null,"id":"c3","locationId":"loc1","pendingParts":[],)"
      R"("progress":0,"sourceId":"s3","status":"queued"}],"mode":"index_only","selected":null,)"
      R"("sources":[{"accountId":"g1","at":300,"connected":true,"deleted":false,"fromAddr":"a@x","id":"s1",)"
      R"("legacySavedPath":null,"originalAvailable":true,"subject":"新的"},)"
      R"({"accountId":"gone","at":200,"connected":false,"deleted":true,"fromAddr":"b@x","id":"s2",)"
      R"("legacySavedPath":null,"originalAvailable":false,"subject":"已删"},)"
      R"({"accountId":"g1","at":100,"connected":true,"deleted":false,"fromAddr":"c@x","id":"s3",)"
      R"("legacySavedPath":null,"originalAvailable":false,"subject":"旧的"}],)"
      R"("summary":{"copies":2,"needsOcr":1,"searchable":2,"sources":3,"targets":3,"totalCopies":3},)"
      R"("targets":[{"error":null,"ext":"txt","id":"t1","kind":"body","label":"邮件正文","pages":2,"partId":"body",)"
      R"("preview":null,"sourceId":"s1","state":"keyword"},)"
      R"({"error":null,"ext":"png","id":"t2","kind":"attachment","label":"scan.png","pages":0,)"
      R"("partId":"attachment:0","preview":null,"sourceId":"s1","state":"needs_ocr"},)"
      R"({"error":null,"ext":"txt","id":"t3","kind":"attachment","label":"x.txt","pages":0,)"
      R"("partId":"attachment:0","preview":null,"sourceId":"s3","state":"keyword"}],"total":3})");

  // Detail: the id is trimmed, previews come from the first page, and
  // `selected` repeats the source and the parts.
  auto detail = call("mail.b_detail", R"({"sourceId":"  s1 ","offset":-5,"taskView":true})");
  // An offset of -5 is refused by the page rules elsewhere, and the task view would drop s1, whose
  // only copy is complete. Success here shows that neither argument counts in the detail view.
  ASSERT_TRUE(detail);
  EXPECT_EQ(json_write(*detail->find("targets")),
            R"([{"error":null,"ext":"txt","id":"t1","kind":"body","label":"邮件正文","pages":2,"partId":"body",)"
            R"("preview":"hello world","sourceId":"s1","state":"keyword"},)"
            R"({"error":null,"ext":"png","id":"t2","kind":"attachment","label":"scan.png","pages":0,)"
            R"("partId":"attachment:0","preview":null,"sourceId":"s1","state":"needs_ocr"}])");
  // Built from the answer's own lists, not from fixed text, so the two places cannot drift apart
  // unnoticed.
  EXPECT_EQ(*detail->find("selected"),
            Json::object({{"source", (*detail->find("sources")->as_array())[0]}, {"targets", *detail->find("targets")}}));
  // Counts the sources that match the named id, not the three in the table.
  EXPECT_EQ(*detail->find("total"), Json(1));

  // The task view keeps sources with an unfinished copy; the summary still counts all.
  auto tasks = call("mail.b_state", R"({"taskView":true})");
  // s1's only copy is complete and s2 has none, which leaves s3 with its queued c3.
  ASSERT_TRUE(tasks);
  EXPECT_EQ(json_write(*tasks->find("sources")->as_array()->at(0).find("id")), R"("s3")");
  EXPECT_EQ(*tasks->find("total"), Json(1));
  EXPECT_EQ(*tasks->find("summary")->find("sources"), Json(3));
  // Ignored when a source is named.
  auto named = call("mail.b_state", R"({"taskView":true,"sourceId":"s1"})");
  // With the filter still on, s1 would drop out and the total would be 0.
  ASSERT_TRUE(named);
  EXPECT_EQ(*named->find("total"), Json(1));
  // A page of one, newest first.
  auto page = call("mail.b_state", R"({"offset":1,"limit":1})");
  // Offset 1 skips s1 (at 300) and limit 1 stops before s3 (at 100). The removed s2 takes up a
  // place in the page like any other source.
  ASSERT_TRUE(page);
  EXPECT_EQ(json_write(*page->find("sources")->as_array()->at(0).find("id")), R"("s2")");
}

TEST_F(MailBCommandsTest, PageArgumentsAndBadInput) {
  struct Case {
    std::string args, expect;
  };
  // A value that cannot be taken as a whole number falls back to its default, as if absent: 2.5,
  // the string "5", 1e30, and 18446744073709551615, which is beyond a signed 64-bit integer. A
  // readable number out of bounds is refused instead: a negative offset, or a limit outside 1 to
  // 100.
  const std::vector<Case> pages = {
      {"{}", "0,100"},
      {R"({"offset":3,"limit":1})", "3,1"},
      {R"({"limit":2.5})", "0,100"},
      {R"({"offset":"5"})", "0,100"},
      {R"({"offset":1e30})", "0,100"},
      {R"({"offset":18446744073709551615})", "0,100"},
      {R"({"offset":-1})", "E_BAD_ARGS err.mailb.invalidOffsetOrLimit"},
      {R"({"limit":0})", "E_BAD_ARGS err.mailb.invalidOffsetOrLimit"},
      {R"({"limit":101})", "E_BAD_ARGS err.mailb.invalidOffsetOrLimit"},
  };
  for (const auto& c : pages) {
    // Called directly, without the dispatcher. The pair is offset, then limit; success and error
    // are folded into one text so that a table row can hold either.
    auto r = read_page_args(J(c.args));
    EXPECT_EQ(r ? std::to_string(r->first) + "," + std::to_string(r->second)
                : r.error().code + " " + r.error().key.value_or(""),
              c.expect)
        << c.args;
  }
  seed();
  const std::string long_id(129, 'a');
  // Missing, blank, of the wrong type or 129 characters long: each gives the same error, which
  // names the argument. An id that is well formed but unknown gets E_NOT_FOUND instead, as checked
  // after the loop.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"mail.b_detail", "{}"},
      {"mail.b_detail", R"({"sourceId":"   "})"},
      {"mail.b_detail", R"({"sourceId":5})"},
      {"mail.b_detail", R"({"sourceId":")" + long_id + R"("})"},
      {"mail.b_delete_index", R"({"sourceId":["s1"]})"},
  };
  for (const auto& [cmd, args] : calls) {
    auto r = call(cmd, args);
    ASSERT_FALSE(r) << cmd << args;
    EXPECT_EQ(r.error().code + " " + r.error().key.value_or("") + " " + json_write(r.error().args),
              R"(E_BAD_ARGS err.mail.validNameRequired {"name":"sourceId"})")
        << cmd << args;
  }
  EXPECT_EQ(outcome("mail.b_detail", R"({"sourceId":"nope"})"), "E_NOT_FOUND err.mailb.emailSourceNotFound");
  // The same code and key that read_page_args gave for this limit, so the command passes the error
  // on unchanged.
  EXPECT_EQ(outcome("mail.b_state", R"({"limit":0})"), "E_BAD_ARGS err.mailb.invalidOffsetOrLimit");
  auto unknown = call("mail.b_nothing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json_write(unknown.error().to_json()),
            R"({"args":{"cmd":"mail.b_nothing"},"code":"E_BAD_CMD","key":"err.mailb.unknownEmailCommand",)"
            R"("msg":"未知邮件索引命令：mail.b_nothing"})");
}

// In each expected tally reindexed, held and skippedDeleted add up to processed, for example 2 + 0
// + 1 = 3 for the whole list. total ignores the page, and hasMore says whether sources remain
// after it: offset 1 with one processed reaches 2 of 3, so true.
TEST_F(MailBCommandsTest, ReindexTalliesListSingleHeldAndRemovedSources) {
  seed();
  core->ai_on = false;
  struct Case {
    std::string args, tally;
  };
  // s1 comes out differently in the two modes: the list re-indexes its stored body and passes over
  // the waiting t2, while naming s1 holds the whole source because of t2. A blank sourceId means
  // list mode.
  const std::vector<Case> cases = {
      // List mode: s1's body and s3's part; s2 is removed; nothing fetched.
      {"{}",
       R"({"downloaded":false,"hasMore":false,"held":0,"processed":3,"reindexed":2,"skippedDeleted":1,"total":3})"},
      {R"({"offset":1,"limit":1})",
       R"({"downloaded":false,"hasMore":true,"held":0,"processed":1,"reindexed":0,"skippedDeleted":1,"total":3})"},
      {R"({"offset":10})",
       R"({"downloaded":false,"hasMore":false,"held":0,"processed":0,"reindexed":0,"skippedDeleted":0,"total":3})"},
      {R"({"sourceId":" "})",
       R"({"downloaded":false,"hasMore":false,"held":0,"processed":3,"reindexed":2,"skippedDeleted":1,"total":3})"},
      // One source waiting for recognition while AI is off: held, no traffic.
      {R"({"sourceId":"s1"})",
       R"({"downloaded":false,"hasMore":false,"held":1,"processed":1,"reindexed":0,"skippedDeleted":0,"total":1})"},
      {R"({"sourceId":"s2"})",
       R"({"downloaded":false,"hasMore":false,"held":0,"processed":1,"reindexed":0,"skippedDeleted":1,"total":1})"},
      // Nothing waiting: re-indexed from stored pages even though nothing is fetched.
      {R"({"sourceId":"s3"})",
       R"({"downloaded":false,"hasMore":false,"held":0,"processed":1,"reindexed":1,"skippedDeleted":0,"total":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok_text("mail.b_reindex", c.args), c.tally) << c.args;
  // Only an all-blank id counts as absent. A padded one is looked up as it stands and not found,
  // unlike in mail.b_detail, which trims.
  EXPECT_EQ(outcome("mail.b_reindex", R"({"sourceId":" s1"})"), "E_NOT_FOUND err.mailb.emailSourceNotFound");
  // Backs up the downloaded:false of the tallies with the fixture's own count of mail sessions.
  EXPECT_EQ(box->sessions, 0);
  // The stored body is searchable again; s3's unreadable pages gave no document.
  EXPECT_EQ(keyword_ids("hello"), std::vector<std::string>{"t1"});
  // Neither passing over t2 nor holding its source changes its state, so it still shows as
  // waiting.
  EXPECT_EQ(one_text("SELECT state FROM mail_b_target WHERE id='t2'"), "needs_ocr");
  // With AI on but no engine, still held.
  core->ai_on = true;
  EXPECT_EQ(*call("mail.b_reindex", R"({"sourceId":"s1"})")->find("held"), Json(1));
}

TEST_F(MailBCommandsTest, RemovingAMessageTakesItsDocumentsAndVectorsAndCanBeRepeated) {
  auto m = message("mid:del", "删除我", "独特正文词", {{"a.txt", "附件独特词", std::nullopt, false}});
  ASSERT_TRUE(index(m));
  const std::string src = one_text("SELECT id FROM mail_b_source");
  // One vector row per target, written by hand, with the target's id as file_id; that id is what
  // ties the vectors to the message being removed.
  exec(db(), "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
             "SELECT 'ws_personal',id,1,0,'t','m',1,x'00' FROM mail_b_target");
  // The word has to be found first, or the empty results after the removal would prove nothing.
  ASSERT_EQ(keyword_ids("独特正文词").size(), 1u);
  const std::string args = R"({"sourceId":")" + src + R"("})";
  EXPECT_EQ(ok_text("mail.b_delete_index", args), "null");
  const std::string first = one_text("SELECT deleted_at FROM mail_b_source");
  EXPECT_TRUE(keyword_ids("独特正文词").empty());
  EXPECT_TRUE(keyword_ids("附件独特词").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_chunk"), 0);
  // One entry for the body and one for the attachment: state deleted, pages emptied to [], and a
  // null error shown as a dash. The target rows themselves stay.
  EXPECT_EQ(one_text("SELECT group_concat(state||pages||COALESCE(error,'-'),',') FROM mail_b_target"),
            "deleted[]-,deleted[]-");
  // Again: harmless, the first removal time stays; documents indexed behind its
  // back are asked out again.
  search::DocumentInput stray{"ws_personal", target_id("body"), "x", {{"独特正文词", 1}}};
  // The target row outlives the removal, so its id can still be looked up and a document put under
  // it straight into the index.
  ASSERT_TRUE(search::index_document(*core->keyword_index, stray));
  EXPECT_EQ(ok_text("mail.b_delete_index", args), "null");
  EXPECT_EQ(one_text("SELECT deleted_at FROM mail_b_source"), first);
  EXPECT_TRUE(keyword_ids("独特正文词").empty());
  // Only an id without a source row is an error; one already removed succeeds, as just shown.
  EXPECT_EQ(outcome("mail.b_delete_index", R"({"sourceId":"missing"})"), "E_NOT_FOUND err.mailb.emailSourceNotFound");
  // A later check meeting the message does not bring it back.
  ASSERT_TRUE(index(m));
  // Indexing the message again reports success, yet its text stays out of the search.
  EXPECT_TRUE(keyword_ids("独特正文词").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_copy"), 0);
}

}  // namespace
}  // namespace qv::testing
