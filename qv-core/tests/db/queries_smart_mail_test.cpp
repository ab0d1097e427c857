// The named queries of the smart-folder and mail tables, and the triggers that
// keep a stored message's side rows from outliving it.
#include <gtest/gtest.h>

#include <functional>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/db/queries_smart_mail.h"

namespace qv {
namespace {

using testing::exec;
using testing::scalar_int;
using testing::ScratchDir;

// Runs the named smart-folder and mail queries on a database that is migrated anew for each test.
// The add_ helpers and raw SQL put rows in place, some complete and some with a deleted or absent
// partner, and the tests then compare what the queries return. The odd values the helpers store
// are picked up again by the assertions, so changing one means changing the other. The last two
// tests look past the queries at the schema itself: a constraint on pending runs, and what a
// change to a message does to its locator and saved-file rows.
class SmartMailQueries : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::open_migrated(dir_.db_path()); }

  // The id doubles as the address, so "g" is stored as g@x. A deleted account keeps its row and
  // gets deleted_at 5; a live one gets NULL.
  void add_account(const char* id, const char* kind, bool deleted = false) {
    // The port is stored as 65536+993 = 66529, too large for 16 bits. Its low 16 bits are 993,
    // which is what a reader of this row is expected to return.
    exec(db_,
         "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,last_check,err,"
         "created_at,updated_at,deleted_at) VALUES(?1,'ws_personal','local_user',?2,?1||'@x','imap.x',65536+993,1,"
         "'error',77,'登录失败',1,1,?3)",
         {id, kind, deleted ? DbValue(5) : DbValue()});
  }
  // The account is stored by id only and need not have a row, which lets a test build a source
  // that belongs to nobody. A null message_id is stored as SQL NULL, not as empty text.
  void add_source(const char* id, const char* account, const char* message_id = nullptr, bool deleted = false) {
    // msg_key is derived as 'k-' plus the id, so s1 gets k-s1. uid_validity is 2^32+7, one step
    // beyond the 32-bit range, and its low 32 bits are 7.
    exec(db_,
         "INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,"
         "from_addr,at,message_id,created_at,updated_at,deleted_at) VALUES(?1,'ws_personal','local_user',?2,'k-'||?1,"
         "'INBOX',4294967296+7,42,'主题','f@x',100,?3,1,1,?4)",
         {id, account, message_id ? DbValue(message_id) : DbValue(), deleted ? DbValue(5) : DbValue()});
  }
  // Stores a message together with one locator row and one saved-file row under the same key, so
  // side_rows starts at 2 for it. The account is fixed to 'a', and no mail_account row is made for
  // it.
  void add_message(const char* key, int sensitive = 0) {
    exec(db_,
         "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,from_name,"
         "subject,level,score,reasons,summary,sensitive,first_seen_at,check_id) VALUES('ws_personal','a',?1,'INBOX',1,1,"
         "1,'f','F','s','low',0,'[]','s',?2,1,'c')",
         {key, sensitive});
    exec(db_, "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) VALUES('ws_personal','a',?1,'<'||?1||'>')", {key});
    exec(db_, "INSERT INTO mail_saved_file(workspace_id,account_id,msg_key,path) VALUES('ws_personal','a',?1,'/s/'||?1)", {key});
  }
  // Adds the counts of both side tables: 2 means both rows survived, 0 that both are gone, and 1
  // that only one table was cleaned. It matches on msg_key alone, so keys must be unique within a
  // test.
  int64_t side_rows(const char* key) {
    return scalar_int(db_, "SELECT (SELECT COUNT(*) FROM mail_gmail_locator WHERE msg_key=?1)+(SELECT COUNT(*) FROM mail_saved_file WHERE msg_key=?1)", {key});
  }

  // Must stay declared before db_: members are destroyed in reverse order, so the connection goes
  // before the directory whose path it was opened on.
  ScratchDir dir_;
  Db db_;
};

TEST_F(SmartMailQueries, EveryQueryRunsOnAnEmptyLibrary) {
  // In the r && !*r checks the first half demands that the query ran and the second that it found
  // no row, so an SQL error is not mistaken for an empty result. read_interrupted_mail_copy
  // returns a list, so there an empty list stands for no rows.
  std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"find_smart_folder_by_name", [&] { auto r = find_smart_folder_by_name(db_, "n"); return r && !*r; }},
      {"count_smart_folders", [&] { return count_smart_folders(db_) == 0; }},
      {"next_smart_folder_sort", [&] { return next_smart_folder_sort(db_) == 0; }},
      {"read_file_name_ext", [&] { auto r = read_file_name_ext(db_, "f"); return r && !*r; }},
      {"read_file_mtime", [&] { auto r = read_file_mtime(db_, "f"); return r && !*r; }},
      {"read_mail_account_status", [&] { auto r = read_mail_account_status(db_, "a"); return r && !*r; }},
      {"count_mail_account_by_id", [&] { return count_mail_account_by_id(db_, "a") == 0; }},
      {"count_mail_accounts_with_address", [&] { return count_mail_accounts_with_address(db_, "a") == 0; }},
      {"count_mail_accounts", [&] { return count_mail_accounts(db_) == 0; }},
      {"read_llm_provider", [&] { auto r = read_llm_provider(db_); return r && !*r; }},
      {"count_messages_saved_at", [&] { return count_messages_saved_at(db_, "/p") == 0; }},
      {"read_live_file_path", [&] { auto r = read_live_file_path(db_, "f"); return r && !*r; }},
      {"read_mail_cursor_uid_validity", [&] { auto r = read_mail_cursor_uid_validity(db_, "a", "INBOX"); return r && !*r; }},
      {"read_gmail_locator", [&] { auto r = read_gmail_locator(db_, "a", "k"); return r && !*r; }},
      {"has_orphan_gmail_locators", [&] { return has_orphan_gmail_locators(db_) == false; }},
      {"read_mail_run", [&] { auto r = read_mail_run(db_, "r"); return r && !*r; }},
      {"find_pending_mail_run", [&] { auto r = find_pending_mail_run(db_, "a", "INBOX"); return r && !*r; }},
      {"count_unfinished_run_items", [&] { return count_unfinished_run_items(db_, "r") == 0; }},
      {"read_max_run_item_uid", [&] { return read_max_run_item_uid(db_, "r") == 0; }},
      {"read_mail_source_detail", [&] { auto r = read_mail_source_detail(db_, "s"); return r && !*r; }},
      {"read_mail_source_with_account", [&] { auto r = read_mail_source_with_account(db_, "s"); return r && !*r; }},
      {"find_mail_source_by_key", [&] { auto r = find_mail_source_by_key(db_, "a", "k"); return r && !*r; }},
      {"find_mail_target_by_part", [&] { auto r = find_mail_target_by_part(db_, "s", "body"); return r && !*r; }},
      {"read_mail_target_open_info", [&] { auto r = read_mail_target_open_info(db_, "t"); return r && !*r; }},
      {"read_gmail_source_locator", [&] { auto r = read_gmail_source_locator(db_, "s"); return r && !*r; }},
      {"mail_source_exists", [&] { return mail_source_exists(db_, "s") == false; }},
      {"has_targets_needing_ocr", [&] { return has_targets_needing_ocr(db_, "s") == false; }},
      {"count_mail_source_targets", [&] { return count_mail_source_targets(db_, "s") == 0; }},
      {"count_mail_source_indexed_targets", [&] { return count_mail_source_indexed_targets(db_, "s") == 0; }},
      {"count_mail_sources", [&] { return count_mail_sources(db_, false) == 0; }},
      {"count_mail_sources(task view)", [&] { return count_mail_sources(db_, true) == 0; }},
      {"count_mail_targets", [&] { return count_mail_targets(db_) == 0; }},
      {"count_indexed_mail_targets", [&] { return count_indexed_mail_targets(db_) == 0; }},
      {"count_mail_targets_needing_ocr", [&] { return count_mail_targets_needing_ocr(db_) == 0; }},
      {"read_mail_copy_job", [&] { auto r = read_mail_copy_job(db_, "c"); return r && !*r; }},
      {"read_copy_job_location", [&] { auto r = read_copy_job_location(db_, "l"); return r && !*r; }},
      {"read_new_copy_location", [&] { auto r = read_new_copy_location(db_, "l"); return r && !*r; }},
      {"read_mail_copy_with_location", [&] { auto r = read_mail_copy_with_location(db_, "c"); return r && !*r; }},
      {"read_mail_copy", [&] { auto r = read_mail_copy(db_, "c"); return r && !*r; }},
      {"find_mail_copy_for_location", [&] { auto r = find_mail_copy_for_location(db_, "s", "l"); return r && !*r; }},
      {"read_mail_copy_source_location", [&] { auto r = read_mail_copy_source_location(db_, "c"); return r && !*r; }},
      {"read_mail_copy_status", [&] { auto r = read_mail_copy_status(db_, "c"); return r && !*r; }},
      {"read_interrupted_mail_copy", [&] { auto r = read_interrupted_mail_copy(db_, true); return r && r->empty(); }},
      {"count_completed_mail_copies", [&] { return count_completed_mail_copies(db_) == 0; }},
      {"count_mail_copies", [&] { return count_mail_copies(db_) == 0; }},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, and the streamed name tells
  // which query broke.
  for (auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
  // Kept out of the table because its contract differs: a missing folder is an error of kind
  // NoRow, not a successful result with nothing in it.
  auto last = read_smart_folder_last_opened_by_id(db_, "missing");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, DbErrorKind::NoRow);
}

TEST_F(SmartMailQueries, SmartFoldersCountOnlyLiveRows) {
  // The deleted folder has the higher sort, 9 against 3, and its own last_opened_at, so a query
  // that wrongly mixes live and deleted rows gives a visibly different number.
  exec(db_, R"sql(
    INSERT INTO smart_folder(id,workspace_id,name,rule,sort,last_opened_at,created_by,created_at,updated_at,deleted_at) VALUES
      ('live','ws_personal','报告','{}',3,50,'local_user',1,1,NULL),
      ('dead','ws_personal','旧','{}',9,60,'local_user',1,1,2);
    INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('s','ws_personal','s','/s','local_user',1);
    INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at,deleted_at) VALUES
      ('f1','ws_personal','s','/s/1','Q3 Report.PDF','pdf',1,1,1,1,NULL),
      ('f2','ws_personal','s','/s/2','notes','md',1,1,1,1,NULL),
      ('f3','ws_personal','s','/s/3','old.pdf','pdf',1,1,1,1,9);
    INSERT INTO smart_member(workspace_id,folder_id,file_id,why,added_at) VALUES
      ('ws_personal','live','f1','{}',1),('ws_personal','live','f2','{}',1),('ws_personal','live','f3','{}',1);
  )sql");
  // The arrow looks through the query result to the optional inside it, which tells whether a row
  // matched.
  EXPECT_EQ(find_smart_folder_by_name(db_, "旧")->has_value(), false) << "a deleted folder's name is free";
  EXPECT_EQ(find_smart_folder_by_name(db_, "报告")->value_or(""), "live");
  // One past the highest live sort: 3 + 1 = 4. Counting the deleted folder would give 10. The
  // fallback -1 is no valid answer, so a failed query shows up as a mismatch.
  EXPECT_EQ(next_smart_folder_sort(db_).value_or(-1), 4);
  EXPECT_EQ(count_smart_folders(db_).value_or(-1), 1);
  // This lookup goes by id and ignores deletion, unlike the lookup by name above.
  EXPECT_EQ(read_smart_folder_last_opened_by_id(db_, "dead").value_or(-1), 60);
  EXPECT_EQ(read_file_mtime(db_, "f3")->value_or(-1), 1) << "deleted files too";
  EXPECT_FALSE(read_file_name_ext(db_, "f3")->has_value());
}

TEST_F(SmartMailQueries, MailIndexEntryWithAndWithoutItsAccount) {
  add_account("g", "gmail");
  add_account("gone", "gmail", /*deleted=*/true);
  add_source("s1", "g", "<m1@x>");
  add_source("s2", "gone", "<m2@x>", /*deleted=*/true);
  // No account row called "nobody" is ever added, so s3 stands for a source whose account is
  // absent, next to s2, whose account is only marked deleted.
  add_source("s3", "nobody");

  auto d1 = read_mail_source_detail(db_, "s1");
  ASSERT_TRUE(d1 && *d1);
  // Compares the whole text, so a field added, renamed, retyped or put out of alphabetical order
  // fails here, as does a null that is left out instead of written.
  EXPECT_EQ(json_write(**d1),
            R"({"accountId":"g","at":100,"connected":true,"deleted":false,"fromAddr":"f@x","id":"s1","legacySavedPath":null,"originalAvailable":true,"subject":"主题"})");
  auto d2 = read_mail_source_detail(db_, "s2");
  ASSERT_TRUE(d2 && *d2);
  // s2 has a message id just as s1 does, so the lack of one is not why its original counts as
  // unavailable.
  EXPECT_EQ(*(*d2)->find("connected"), Json(false));
  EXPECT_EQ(*(*d2)->find("originalAvailable"), Json(false));
  EXPECT_EQ(*(*d2)->find("deleted"), Json(true));
  EXPECT_TRUE(mail_source_exists(db_, "s2").value_or(false)) << "deleted entries exist";
  // With false the count takes in s2, which is deleted, and s3, which has no account.
  EXPECT_EQ(count_mail_sources(db_, false).value_or(-1), 3);

  auto w1 = read_mail_source_with_account(db_, "s1");
  // Three levels are checked before the reference is taken: the query ran, the source was found,
  // and its account was found.
  ASSERT_TRUE(w1 && *w1 && (*w1)->account);
  const MailAccount& a = *(*w1)->account;
  EXPECT_EQ(a.id, "g");
  EXPECT_EQ(a.port, 993) << "16-bit fields keep the low bits";
  EXPECT_TRUE(a.ai);
  EXPECT_EQ(a.last_check, 77);
  EXPECT_EQ(a.err, "登录失败");
  EXPECT_EQ((*w1)->uid_validity, 7u) << "32-bit fields keep the low bits";
  EXPECT_EQ((*w1)->uid, 42u);
  // The source itself still comes back in both cases, only with an empty account. Callers thus
  // cannot tell a removed account from one that never existed.
  for (const char* id : {"s2", "s3"}) {
    auto w = read_mail_source_with_account(db_, id);
    ASSERT_TRUE(w && *w) << id;
    EXPECT_FALSE((*w)->account.has_value()) << id;
  }

  exec(db_, R"sql(INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,created_at,updated_at) VALUES
      ('t-body','ws_personal','local_user','s1','body','body','邮件正文','txt','keyword',1,1),
      ('t-att','ws_personal','local_user','s1','attachment','attachment:0','合同.pdf','pdf','needs_ocr',1,1))sql");
  auto open = read_mail_target_open_info(db_, "t-body");
  ASSERT_TRUE(open && *open);
  // The source's subject, 主题, is joined on after a full-width colon.
  EXPECT_EQ((*open)->display_name, "邮件正文：主题");
  EXPECT_TRUE((*open)->original_available);
  EXPECT_FALSE(read_mail_target_open_info(db_, "t-att")->has_value()) << "not searchable yet";
  // Called directly because the attachment t-att gives no open info while its state is needs_ocr.
  // An attachment puts the subject in full-width brackets after the label.
  EXPECT_EQ(format_mail_target_name("attachment", "合同.pdf", "主题"), "邮件附件：合同.pdf（主题）");
  EXPECT_TRUE(has_targets_needing_ocr(db_, "s1").value_or(false));
  // Of the two targets only t-body, in state keyword, counts as indexed.
  EXPECT_EQ(count_mail_source_indexed_targets(db_, "s1").value_or(-1), 1);
}

TEST_F(SmartMailQueries, SavedCopiesAndLegacyCopies) {
  add_account("g", "imap");
  add_source("s1", "g");
  // Only s1 has a source row and only 'loc' has a location row; the other copies point at ids that
  // do not exist. Each status and progress pair is there for one of the counts below.
  exec(db_, R"sql(
    INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES('loc','ws_personal','local','本机','/keep',1);
    INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,created_at,updated_at) VALUES
      ('c-run','ws_personal','local_user','s1','loc','running',40,'{}',1,1),
      ('c-q','ws_personal','local_user','s2','loc','queued',0,'{}',1,1),
      ('c-done','ws_personal','local_user','s3','loc','complete',100,'{}',1,1),
      ('c-hist0','ws_personal','local_user','s4','legacy-location:x','historical',0,'{}',1,1),
      ('c-hist100','ws_personal','local_user','s5','legacy-location:y','historical',100,'{}',1,1);
  )sql");
  // These are c-done and c-hist100. A historical copy counts as completed at progress 100 but not
  // at 0, so c-hist0 is left out.
  EXPECT_EQ(count_completed_mail_copies(db_).value_or(-1), 2);
  EXPECT_EQ(count_mail_copies(db_).value_or(-1), 5);
  auto with = read_mail_copy_with_location(db_, "c-run");
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((*with)->status, "running");
  EXPECT_EQ((*with)->manifest, "{}");
  EXPECT_EQ((*with)->location_target, "/keep");
  EXPECT_FALSE(read_mail_copy_with_location(db_, "c-hist0")->has_value()) << "a legacy copy has no location";
  auto job = read_mail_copy_job(db_, "c-run");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->account.id, "g");
  // The job draws on the copy, its source and the source's account; this key comes from the source
  // row, where add_source built it from the id.
  EXPECT_EQ((*job)->msg_key, "k-s1");
  exec(db_, "UPDATE mail_account SET deleted_at=3");
  EXPECT_FALSE(read_mail_copy_job(db_, "c-run")->has_value()) << "no job once the account is removed";

  // The account is already marked deleted here, yet the interrupted copy is still listed, so this
  // query does not depend on a live account.
  auto running = read_interrupted_mail_copy(db_, false);
  ASSERT_TRUE(running.has_value());
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].id, "c-run");
  // Passing true adds the queued copy c-q to the running one.
  EXPECT_EQ(read_interrupted_mail_copy(db_, true)->size(), 2u);
  EXPECT_EQ(count_mail_sources(db_, true).value_or(-1), 1) << "only s1 exists and has an unfinished copy";
}

TEST_F(SmartMailQueries, PendingRunsAndTheirItems) {
  // Both runs share account, folder and uid_validity, but differ in since_ms, found and manual, so
  // picking the completed run would show in each field checked below.
  exec(db_, R"sql(
    INSERT INTO mail_run(id,workspace_id,account_id,folder,uid_validity,since_ms,manual,days,found,status,created_at,updated_at) VALUES
      ('r-done','ws_personal','a','INBOX',5,0,1,10,3,'completed',1,1),
      ('r-pend','ws_personal','a','INBOX',5,7,0,5,2,'pending',2,2);
    INSERT INTO mail_run_item(run_id,uid,size,flagged,received_ms,state,save_token,updated_at) VALUES
      ('r-pend',10,1,0,1,'done','t',1),('r-pend',12,1,0,1,'pending','t',1);
  )sql");
  auto run = find_pending_mail_run(db_, "a", "INBOX");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->id, "r-pend");
  EXPECT_EQ((*run)->since_ms, 7);
  EXPECT_EQ((*run)->found, 2u);
  EXPECT_FALSE((*run)->manual);
  EXPECT_EQ(count_unfinished_run_items(db_, "r-pend").value_or(-1), 1);
  // The highest uid in the run, not the number of items, which is 2. A run without items gives 0,
  // as the empty-library test expects.
  EXPECT_EQ(read_max_run_item_uid(db_, "r-pend").value_or(-1), 12);
  // A second pending run of the same folder is refused by the schema itself.
  auto second = db_execute(db_,
                           "INSERT INTO mail_run(id,workspace_id,account_id,folder,uid_validity,since_ms,manual,days,"
                           "created_at,updated_at) VALUES('r2','ws_personal','a','INBOX',5,0,1,1,3,3)",
                           {});
  // db_execute hands the error back for inspection. The insert names no status, so r2 is a pending
  // run only through the column's default.
  ASSERT_FALSE(second.has_value());
  // SQLite keeps the primary code in the low 8 bits of an extended one: a unique violation is
  // 2067, and 2067 & 255 = 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(second.error().primary_code(), SQLITE_CONSTRAINT);
}

TEST_F(SmartMailQueries, MessageSideRowsGoWithTheirMessage) {
  // One message for each kind of change: deleted, turned sensitive, given a new key, and an
  // ordinary edit.
  for (const char* k : {"del", "sens", "rekey", "keep"}) add_message(k);
  exec(db_, "DELETE FROM mail_message WHERE msg_key='del'");
  exec(db_, "UPDATE mail_message SET sensitive=1 WHERE msg_key='sens'");
  exec(db_, "UPDATE mail_message SET msg_key='rekeyed' WHERE msg_key='rekey'");
  // The counterpart to the three changes above: neither a new subject nor a new saved_path may
  // cost a message its side rows.
  exec(db_, "UPDATE mail_message SET subject='new', saved_path='/x' WHERE msg_key='keep'");
  EXPECT_EQ(side_rows("del"), 0);
  EXPECT_EQ(side_rows("sens"), 0);
  // Looks under the old key only. That no locator is left without a message under another key
  // either is covered by the orphan check below.
  EXPECT_EQ(side_rows("rekey"), 0);
  EXPECT_EQ(side_rows("keep"), 2);

  // The fallback is the opposite of the expected answer, here and after the insert, so a failed
  // query fails the test instead of passing for the right result.
  EXPECT_FALSE(has_orphan_gmail_locators(db_).value_or(true));
  // No message 'lost' exists, and the schema accepts the row all the same; this is how the test
  // gets an orphan.
  exec(db_, "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) VALUES('ws_personal','a','lost','<l>')");
  EXPECT_TRUE(has_orphan_gmail_locators(db_).value_or(false));
}

}  // namespace
}  // namespace qv
