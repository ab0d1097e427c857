// Upgrading libraries of every earlier version, the legacy mail back-fills, the
// duplicate-column fallback, failed scripts, version texts and the verdicts on
// libraries written by newer programs.
#include <gtest/gtest.h>

#include <set>

#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::column_texts;
using testing::exec;
using testing::scalar_int;
using testing::scalar_text;
using testing::ScratchDir;

// Writes two lower-case digits for each byte, to build the ids the back-fills are expected to
// produce. The letter m is 0x6d, so it gives d[6] and d[13], which is "6d". Text outside ASCII is
// taken byte by byte in UTF-8, not by character.
std::string hex_lower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned. With a signed char a UTF-8 byte such as 0xe4 would be negative,
  // and the shift would index before the start of the digit table; as unsigned it gives 14 and 4,
  // so "e4".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Compared as plain text with the stored manifest, so key order and spacing count, not just the
// JSON meaning.
const char* kManifest = R"({"version":1,"parts":[],"completedParts":[],"pendingParts":[]})";

// Sample rows of everything a library at version `v` can hold.
void add_sample_rows(Db& db, int v) {
  // The blocks add up: a library at version 8 gets the rows of versions 1, 2, 5, 6 and 8. Version
  // 0 has no tables yet and gets nothing. Later blocks refer to ids made by earlier ones, such as
  // file f1 and account a1, so their order must stay.
  if (v >= 1) {
    // Each INSERT names its columns, which lets the same text run on older and newer tables alike:
    // a column added by a later script takes its default. The rules value has office set to false
    // because the upgrade test looks at whether a script switched it on.
    exec(db, R"sql(
      INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES('s1','ws_personal','Docs','/d','local_user',1);
      INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at)
        VALUES('f1','ws_personal','s1','/d/a.pdf','a.pdf','pdf',10,5,1,1);
      INSERT INTO batch(id,workspace_id,kind,title,created_at) VALUES('b1','ws_personal','parse','解析',1);
      INSERT INTO job(id,workspace_id,batch,kind,file_id,created_at,updated_at) VALUES('j1','ws_personal','b1','parse','f1',1,1);
      INSERT INTO storage_location(id,workspace_id,kind,label,target,created_at) VALUES('l1','ws_personal','local','本机','/keep',1);
      INSERT INTO file_copy(id,workspace_id,file_id,location_id,status) VALUES('c1','ws_personal','f1','l1','saved');
      INSERT INTO llm_profile(id,workspace_id,provider,updated_at) VALUES('default','ws_personal','deepseek',1);
      INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','rules','{"docs":true,"office":false,"images":false}');
      INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','paused','false');
      INSERT INTO change_log(workspace_id,user_id,entity,entity_id,action,detail,at) VALUES('ws_personal','local_user','source','s1','add','/d',1);
    )sql");
  }
  if (v >= 2) exec(db, "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) VALUES('ws_personal','f1',1,0,'t','m',1,x'00000000')");
  if (v >= 5) {
    exec(db, "INSERT INTO smart_folder(id,workspace_id,name,rule,created_by,created_at,updated_at) VALUES('sf1','ws_personal','n','{}','local_user',1,1)");
  }
  // The four messages cover the cases of the mail back-fills: one with a real save folder, one
  // with a folder of spaces only and a key outside ASCII, one with no folder, and one marked
  // sensitive, which must not be indexed at all.
  if (v >= 6) {
    exec(db, R"sql(
      INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,created_at,updated_at)
        VALUES('a1','ws_personal','local_user','gmail','u@x','imap.x',993,1,1);
      INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,from_name,subject,level,score,reasons,summary,saved_path,sensitive,first_seen_at,check_id)
        VALUES('ws_personal','a1','mid:abc@x','INBOX',7,101,1000,'p@x','P','Hello','high',5,'[]','s','/saved/m1',0,2000,'k1'),
              ('ws_personal','a1','mid:中文','INBOX',7,102,1001,'q@x','Q','你好','mid',3,'[]','s','   ',0,2001,'k1'),
              ('ws_personal','a1','h:0123','INBOX',7,103,1002,'r@x','R','Hi','low',1,'[]','s',NULL,0,2002,'k1'),
              ('ws_personal','a1','sensitive:ff','INBOX',7,104,1003,'s@x','S','（安全类邮件，标题已隐藏）','high',9,'[]','s',NULL,1,2003,'k1');
      INSERT INTO mail_check(id,workspace_id,account_id,address,at,manual,days) VALUES('k1','ws_personal','a1','u@x',1,1,5);
    )sql");
  }
  // Only the first message gets a locator row, so after the back-fill its message_id is set while
  // that of the others stays NULL.
  if (v >= 8) exec(db, "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) VALUES('ws_personal','a1','mid:abc@x','<abc@x>')");
  // created_at is 3000 and updated_at 3001, so a historical copy that took one time for both would
  // be noticed by the check on the two times.
  if (v >= 9) {
    // Written by the mail index after the upgrade, but carrying an old save folder.
    exec(db, R"sql(INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,from_addr,at,legacy_saved_path,created_at,updated_at)
                   VALUES('src-new','ws_personal','local_user','a1','mid:new','INBOX',7,200,'N','n@x',5,'/saved/new',3000,3001))sql");
  }
}

// Builds a library at each version below the current one, fills it and upgrades it. The expected
// results branch on v, because a back-fill only sees rows that were there before its script ran.
// The current version itself is left out, as the hook would not be called for it.
TEST(MigrateUpgrade, EveryEarlierVersionReachesTheCurrentOne) {
  for (int v = 0; v < kSupportedSchemaVersion; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    ScratchDir dir;
    Db db = testing::open_db(dir.db_path());
    // For v of 0 the range from 1 to 0 is empty, so no script runs and the file stays as it was
    // opened.
    ASSERT_TRUE(apply_schema_scripts(db, 1, v).has_value());
    // Version 0 is not read here because reading it creates the meta table, and the migration
    // should meet a file that is still empty.
    if (v > 0) {
      EXPECT_EQ(read_schema_version(db).value_or(-1), v);
    }
    add_sample_rows(db, v);

    // Collecting the arguments instead of setting a flag shows two things at once: the hook ran
    // exactly once, not once per script, and it was given the version the library started from.
    std::vector<int64_t> hook_calls;
    auto r = migrate_library(db, [&](int64_t from) -> DbResult<void> {
      hook_calls.push_back(from);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(hook_calls, std::vector<int64_t>{v});
    EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='schema_version'"), std::to_string(kSupportedSchemaVersion));
    EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), "1");
    // Nothing was inserted for version 0, so there are no rows whose survival could be checked.
    if (v == 0) continue;

    // Rows survive.
    for (const char* t : {"source", "file", "batch", "job", "storage_location", "file_copy", "llm_profile", "change_log"})
      EXPECT_EQ(scalar_int(db, std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
    EXPECT_EQ(scalar_int(db, "SELECT cloud_body FROM source"), 0);
    // Columns added by later scripts must be NULL on old rows and not some empty text, so that an
    // old row can be told from one that has a key.
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM job WHERE error_key IS NULL AND error_args IS NULL"), 1);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM batch WHERE title_key IS NULL AND title_args IS NULL"), 1);
    // The "office" rule is switched on only by the script that introduced it.
    EXPECT_EQ(scalar_text(db, "SELECT value FROM setting WHERE key='rules'"),
              v < 3 ? R"({"docs":true,"office":true,"images":false})" : R"({"docs":true,"office":false,"images":false})");
    EXPECT_EQ(scalar_text(db, "SELECT value FROM setting WHERE key='paused'"), "false");
    if (v >= 2) {
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM vec_chunk"), 1);
    }
    if (v >= 5) {
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM smart_folder"), 1);
    }
    // Libraries older than version 6 had no mail tables and so no messages. The back-fill runs on
    // empty tables and must produce nothing.
    if (v < 6) {
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_source"), 0);
      continue;
    }
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_message"), 4);

    // Back-filled index entries: every stored message but the security mail.
    std::set<std::string> want_sources;
    // Below version 9 the index is filled from the three ordinary messages. From version 9 on,
    // that script ran before the sample rows were added, so the messages stay out and only the row
    // inserted by hand is found.
    if (v < 9) {
      for (const char* key : {"mid:abc@x", "mid:中文", "h:0123"}) want_sources.insert("legacy:a1:" + hex_lower(key));
    } else {
      want_sources.insert("src-new");
    }
    auto ids = column_texts(db, "SELECT id FROM mail_b_source");
    // The query has no ORDER BY, so both sides are compared as sets.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want_sources);
    if (v < 9) {
      const std::string m1 = "legacy:a1:" + hex_lower("mid:abc@x");
      // Checks the helper against a value written out in full. Otherwise an error in hex_lower
      // would only show up as a puzzling mismatch in the ids below.
      EXPECT_EQ(m1, "legacy:a1:6d69643a6162634078");
      // Joins thirteen columns into one text, where a NULL in any of them would make the whole
      // value NULL. The message's own time of 1000 goes to at, while created_at and updated_at
      // both take its first_seen_at of 2000.
      EXPECT_EQ(scalar_text(db, "SELECT workspace_id||'|'||user_id||'|'||account_id||'|'||msg_key||'|'||folder||'|'||uid_validity||'|'||uid||'|'||subject||'|'||from_addr||'|'||at||'|'||created_at||'|'||updated_at||'|'||legacy_saved_path FROM mail_b_source WHERE id=?1", {m1}),
                "ws_personal|local_user|a1|mid:abc@x|INBOX|7|101|Hello|p@x|1000|2000|2000|/saved/m1");
      // Only a message with a locator row has a Message-ID.
      EXPECT_EQ(scalar_text(db, "SELECT message_id FROM mail_b_source WHERE id=?1", {m1}),
                v >= 8 ? std::optional<std::string>("<abc@x>") : std::nullopt);
      // scalar_text gives nullopt for a row whose value is NULL and "<no row>" when nothing
      // matches, so this also shows that the entry exists.
      EXPECT_EQ(scalar_text(db, "SELECT message_id FROM mail_b_source WHERE msg_key='h:0123'"), std::nullopt);
      // The two characters are e4b8ad and e69687 in UTF-8, which shows that the id is built from
      // the bytes of the key and not from its characters.
      EXPECT_EQ(scalar_text(db, "SELECT id FROM mail_b_source WHERE msg_key='mid:中文'"),
                "legacy:a1:6d69643ae4b8ade69687");
    }

    // Historical copies: one per index entry with a save folder that is not blank.
    if (v >= 10) {
      // Script 10 makes the historical copies. At these versions it ran before src-new was
      // inserted, so the old save folder of that row is not turned into a copy.
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_copy"), 0);
      continue;
    }
    // Below version 9 both back-fills run in turn: script 9 makes the index entry and script 10
    // makes the copy from it. At version 9 only script 10 is left, and it works from the row
    // inserted by hand.
    const std::string src = v < 9 ? "legacy:a1:" + hex_lower("mid:abc@x") : "src-new";
    const std::string dest = v < 9 ? "/saved/m1" : "/saved/new";
    auto copies = column_texts(db, "SELECT id FROM mail_b_copy");
    // The copy id holds the hex of the whole source id, so for old messages the key is hex-encoded
    // twice. Exactly one copy may exist, as the second message has a folder of spaces and the
    // third has none. The test stops here otherwise, because the queries below read a single row.
    ASSERT_EQ(copies, std::vector<std::string>{"legacy-copy:" + hex_lower(src)});
    // COALESCE turns a missing error into the word NULL. Without it the joined text would be NULL
    // as a whole and say nothing about the other columns.
    EXPECT_EQ(scalar_text(db, "SELECT workspace_id||'|'||user_id||'|'||source_id||'|'||location_id||'|'||status||'|'||progress||'|'||dest_path||'|'||COALESCE(error,'NULL') FROM mail_b_copy"),
              "ws_personal|local_user|" + src + "|legacy-location:" + hex_lower(src) + "|historical|0|" + dest + "|NULL");
    EXPECT_EQ(scalar_text(db, "SELECT manifest FROM mail_b_copy"), kManifest);
    // The copy takes its two times from its index entry, not from the clock at upgrade time. The
    // join counts 1 only if both match.
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_copy c JOIN mail_b_source s ON s.id=c.source_id WHERE c.created_at=s.created_at AND c.updated_at=s.updated_at"), 1);
  }
}

// Indexes kept for speed are not in any script: a library that ran its scripts
// before they existed (an upgraded one, or a current one from before) gets
// them from the step after the migrations.
TEST(MigrateUpgrade, LibrariesWithoutTheSpeedIndexesGetThem) {
  // Must be kept in step with the step after the migrations: an index added there and not listed
  // here is simply ignored by this test, since the lambda below keeps only the names in this set.
  const std::set<std::string> extra = {"idx_batch_kind",     "idx_file_path_lower",  "idx_file_recent",
                                       "idx_file_source_state", "idx_job_batch_status", "idx_job_claim",
                                       "idx_job_kind_status_updated"};
  auto present = [&](Db& db) {
    std::set<std::string> have;
    for (const auto& name : column_texts(db, "SELECT name FROM sqlite_master WHERE type='index'"))
      if (extra.contains(name)) have.insert(name);
    return have;
  };
  // Applying the scripts directly leaves out the step that makes the indexes, so it gives a
  // library as it was before they existed.
  for (int v : {12, 13}) {
    SCOPED_TRACE("library at version " + std::to_string(v));
    ScratchDir dir;
    Db db = testing::open_db(dir.db_path());
    ASSERT_TRUE(apply_schema_scripts(db, 1, v).has_value());
    add_sample_rows(db, v);
    // Shows that the scripts alone make none of these indexes. Without this check the test would
    // pass even if a script had made them.
    EXPECT_EQ(present(db), std::set<std::string>{});
    ASSERT_TRUE(migrate_library(db).has_value());
    EXPECT_EQ(present(db), extra);
    // Running again changes nothing.
    ASSERT_TRUE(migrate_library(db).has_value());
    EXPECT_EQ(present(db), extra);
  }
}

// Starts from version 8, the last one before the two back-fills, so that the first migration runs
// them over real rows and the second run below meets their results.
TEST(MigrateUpgrade, BackFillsRunAgainAddNothingAndOverwriteNothing) {
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  ASSERT_TRUE(apply_schema_scripts(db, 1, 8).has_value());
  add_sample_rows(db, 8);
  ASSERT_TRUE(migrate_library(db).has_value());
  // These edits act as markers. A back-fill that replaced its rows instead of leaving them would
  // bring back the old subject and a progress of 0, with the row counts still right.
  exec(db, "UPDATE mail_b_source SET subject='changed later'");
  exec(db, "UPDATE mail_b_copy SET progress=100");
  const int64_t sources = scalar_int(db, "SELECT COUNT(*) FROM mail_b_source");
  const int64_t copies = scalar_int(db, "SELECT COUNT(*) FROM mail_b_copy");

  // Calls the scripts directly, because migrate_library would see a current version and run none
  // of them.
  ASSERT_TRUE(apply_schema_scripts(db, 9, 10).has_value());
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_source"), sources);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_copy"), copies);
  // Counts rows without the marker, so it catches both an overwritten entry and one that was added
  // again.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM mail_b_source WHERE subject<>'changed later'"), 0);
  EXPECT_EQ(scalar_int(db, "SELECT progress FROM mail_b_copy"), 100);
}

// A stored version can lag behind the scripts that ran (a version write lost
// with its file, a library put back from a copy): every script runs again over
// the tables it made, and what it fills comes out as if it had run once.
TEST(MigrateUpgrade, EveryScriptRunsAgainOverItsOwnTables) {
  // Goes through each possible stored version, including 0, for which every script runs again over
  // a complete library.
  for (int v = 0; v < kSupportedSchemaVersion; ++v) {
    SCOPED_TRACE("stored version " + std::to_string(v) + " over a current library");
    ScratchDir dir;
    Db db = testing::open_migrated(dir.db_path());
    add_sample_rows(db, kSupportedSchemaVersion);
    // Adds two files in state keyword to f1, which has the default state queued. With different
    // numbers per state, a count that was doubled or mixed up can be told from a correct one.
    exec(db, R"sql(
      INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at)
        VALUES('f2','ws_personal','s1','/d/b.txt','b.txt','txt',10,5,'keyword',1,1),
              ('f3','ws_personal','s1','/d/c.txt','c.txt','txt',10,5,'keyword',1,1);
    )sql");
    // Only the stored number is set back; the tables stay at the current version. This is the
    // mismatch the test is about.
    exec(db, "UPDATE meta SET value=?1 WHERE key='schema_version'", {std::to_string(v)});

    auto r = migrate_library(db);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(read_schema_version(db).value_or(-1), kSupportedSchemaVersion);
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM file"), 3);
    // The file triggers already counted these rows when they were inserted. A script that added
    // its own count on top would give keyword=4 and queued=2. Rows with a count of 0 are left out,
    // as they say nothing about the files.
    EXPECT_EQ(scalar_text(db, "SELECT group_concat(source_id||'/'||state||'='||n) FROM "
                              "(SELECT * FROM file_count WHERE n<>0 ORDER BY state)"),
              "s1/keyword=2,s1/queued=1");
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM file_name_index"), 3);
    // "b.t" is a trigram of "b.txt" alone.
    EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM file_name_index WHERE file_name_index MATCH '\"b.t\"'"), 1);
  }
}

// ADD COLUMN fails in SQLite if the column exists, and it has no IF NOT EXISTS form. The migration
// must pass over just that statement and still run the rest of the script, which the three cases
// check with some columns added beforehand.
TEST(MigrateUpgrade, ExistingColumnsAreSkippedStatementByStatement) {
  struct Case {
    const char* name;
    // The last script applied before the columns are added by hand, so the upgrade starts with the
    // script that adds those same columns.
    int version;
    const char* pre_added;
  };
  const Case cases[] = {
      {"script 11 with the batch columns present", 10,
       "ALTER TABLE batch ADD COLUMN title_key TEXT; ALTER TABLE batch ADD COLUMN title_args TEXT;"},
      {"script 13 partly applied", 12, "ALTER TABLE mail_check ADD COLUMN err_key TEXT;"},
      {"script 4 applied but unrecorded", 3, "ALTER TABLE source ADD COLUMN cloud_body INTEGER NOT NULL DEFAULT 0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Db db = testing::open_db(dir.db_path());
    ASSERT_TRUE(apply_schema_scripts(db, 1, c.version).has_value());
    exec(db, c.pre_added);
    auto r = migrate_library(db);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(read_schema_version(db).value_or(-1), kSupportedSchemaVersion);
    // The list goes well beyond the columns added by hand, because the fault to catch is a script
    // that stops at the first existing column and leaves the later ones out.
    for (const char* col : {"batch.title_key", "batch.title_args", "job.error_key", "job.error_args", "file.error_key",
                            "file.error_args", "file_copy.error_key", "file_copy.error_args", "mail_check.err_key",
                            "mail_check.err_args", "mail_check.fix_key", "mail_check.fix_args",
                            "mail_account.err_key", "mail_account.err_args", "source.cloud_body", "file.generation",
                            "source.generation"}) {
      // The part before the dot is the table and the part after it the column, so
      // "batch.title_key" is looked up as title_key in batch. A column that was never added gives
      // 0.
      std::string s(col);
      auto dot = s.find('.');
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2",
                           {s.substr(0, dot), s.substr(dot + 1)}),
                1)
          << col;
    }
  }
}

TEST(MigrateUpgrade, FailedScriptKeepsLastCommittedVersion) {
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  ASSERT_TRUE(apply_schema_scripts(db, 1, 4).has_value());
  // A table in the way of script 5's last index makes the script fail after
  // its tables were created: all of it must go.
  exec(db, "CREATE TABLE idx_file_deleted(x)");
  // The script first creates its tables and fails only at its last index, so there is work to undo
  // when the error arises.
  auto r = migrate_library(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().primary_code(), SQLITE_ERROR);
  // The message must name the object in the way, since the code SQLITE_ERROR alone does not tell
  // what went wrong.
  EXPECT_NE(r.error().msg.find("idx_file_deleted"), std::string::npos) << r.error().msg;
  // A transaction left open would keep the lock and let later writes on this connection join the
  // failed script.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(read_schema_version(db).value_or(-1), 4);
  // smart_folder is created by script 5 before the failing statement. That it is gone shows the
  // script was undone as a whole, in line with the stored version of 4.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='smart_folder'"), 0);

  // The same connection is used again once the obstacle is gone, which shows that a failed upgrade
  // can be repeated without reopening the library.
  exec(db, "DROP TABLE idx_file_deleted");
  ASSERT_TRUE(migrate_library(db).has_value());
  EXPECT_EQ(read_schema_version(db).value_or(-1), kSupportedSchemaVersion);
}

TEST(MigrateUpgrade, RefusedBackupStopsTheUpgradeBeforeAnyWrite) {
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  ASSERT_TRUE(apply_schema_scripts(db, 1, 4).has_value());
  const auto schema_before = scalar_text(db, "SELECT group_concat(name) FROM sqlite_master");
  // The hook reports a failure of its own. The migration must hand this error back as it is, which
  // the check on the message text confirms.
  auto r = migrate_library(db, [](int64_t) -> DbResult<void> {
    return std::unexpected(DbError{DbErrorKind::Sqlite, SQLITE_IOERR, "backup failed"});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "backup failed");
  EXPECT_EQ(read_schema_version(db).value_or(-1), 4);
  EXPECT_EQ(scalar_text(db, "SELECT group_concat(name) FROM sqlite_master"), schema_before);
  // The row for the smallest reader version is written by migrate_library, not by the scripts. Its
  // absence shows that not even this small write happens before the backup has succeeded.
  EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), "<no row>");
}

TEST(SchemaVersion, TextReadsAsDecimalOrNothing) {
  // The whole text must be one optional sign and ASCII digits, with a value that fits in 64 bits.
  // Leading zeros are allowed and stay decimal, so "007" is 7. Both limits are accepted and the
  // next number beyond each is refused rather than wrapped. Spaces, a second sign, an exponent and
  // full-width digits give no value.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"13", 13}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"abc", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"+-5", std::nullopt}, {"1e3", std::nullopt}, {"５", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_text(text), want) << '"' << text << '"';
}

TEST(SchemaVersion, StoredTextDecidesTheRun) {
  struct Case {
    const char* stored;
    int built_to;        // scripts applied to the fixture before the text is stored
    int64_t reads_as;
    bool runs_scripts;
  };
  // A negative version is a readable number but starts no upgrade, so "-3" is put on a library
  // that already has all its tables. "+7" matches the seven scripts its library was built with and
  // upgrades like a plain 7.
  const Case cases[] = {
      {"+7", 7, 7, true},
      {"-3", 19, -3, false},
      {"19", 19, 19, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ScratchDir dir;
    Db db = testing::open_db(dir.db_path());
    ASSERT_TRUE(apply_schema_scripts(db, 1, c.built_to).has_value());
    exec(db, "UPDATE meta SET value=?1 WHERE key='schema_version'", {c.stored});
    // The fallback is -999 because a negative number is a valid reading here and must not be
    // confused with a failed read.
    EXPECT_EQ(read_schema_version(db).value_or(-999), c.reads_as);
    bool ran = false;
    ASSERT_TRUE(migrate_library(db, [&](int64_t) -> DbResult<void> {
                  ran = true;
                  return {};
                }).has_value());
    EXPECT_EQ(ran, c.runs_scripts);
    // When no script runs the stored text is left exactly as it was, so "-3" is not tidied into
    // another form. After an upgrade it is the plain current number.
    EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='schema_version'"), c.runs_scripts ? std::to_string(kSupportedSchemaVersion) : std::string(c.stored));
    // The smallest reader version is filled in for all three cases, so this write does not depend
    // on a script having run.
    EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), "1");
  }
}

// An unreadable version on a populated library must not count as a new library:
// re-running every script would, for one, switch the "office" rule back on.
TEST(SchemaVersion, UnreadableTextOnPopulatedLibraryIsDamage) {
  // The last entry is a marker rather than the stored text: it selects the branch that writes a
  // blob of one zero byte, which cannot be passed as a text parameter.
  for (const char* stored : {"abc", " 5", "", "x'00'"}) {
    SCOPED_TRACE(stored);
    ScratchDir dir;
    Db db = testing::open_migrated(dir.db_path());
    exec(db, "INSERT INTO setting(workspace_id,key,value) VALUES('ws_personal','rules','{\"office\":false}')");
    if (std::string_view(stored) == "x'00'") exec(db, "UPDATE meta SET value=x'00' WHERE key='schema_version'");
    else exec(db, "UPDATE meta SET value=?1 WHERE key='schema_version'", {stored});

    auto v = read_schema_version(db);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().primary_code(), SQLITE_CORRUPT);
    // The compatibility check must fail as well and not give a verdict, because a caller could
    // otherwise go on to open a library whose version is unknown.
    EXPECT_FALSE(check_library_compat(db).has_value());
    bool hook = false;
    auto r = migrate_library(db, [&](int64_t) -> DbResult<void> {
      hook = true;
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().primary_code(), SQLITE_CORRUPT);
    // The error comes before the hook, so no backup is made for an upgrade that will not take
    // place.
    EXPECT_FALSE(hook);
    EXPECT_EQ(scalar_text(db, "SELECT value FROM setting WHERE key='rules'"), "{\"office\":false}");
  }
  // With nothing else in the file there is nothing to protect: it reads as new.
  ScratchDir dir;
  Db db = testing::open_db(dir.db_path());
  // This read is needed for its side effect: it creates the meta table, into which the next line
  // inserts.
  ASSERT_TRUE(read_schema_version(db).has_value());
  exec(db, "INSERT INTO meta(key,value) VALUES('schema_version','abc')");
  // The same text "abc" that counts as damage above gives 0 here. What decides is whether the file
  // holds anything besides meta, not the text alone.
  EXPECT_EQ(read_schema_version(db).value_or(-1), 0);
  ASSERT_TRUE(migrate_library(db).has_value());
  EXPECT_EQ(read_schema_version(db).value_or(-1), kSupportedSchemaVersion);
}

TEST(SchemaVersion, VerdictsOnLibrariesOfNewerPrograms) {
  struct Case {
    const char* schema;
    std::optional<const char*> min_reader;
    CompatVerdict verdict;
    int64_t schema_version;
    int64_t min_reader_version;
    const char* floor_after;  // stored min_reader_version after a migration run; nullptr: refused
  };
  // The smallest reader version decides first: above the supported 19 the library is too new, even
  // if its schema version is 19. Otherwise a schema version above 19 is newer but compatible. A
  // missing or unreadable reader version counts as 0. A migration raises values below 1 to 1 and
  // leaves higher ones alone, so "3" stays "3".
  const Case cases[] = {
      {"20", std::nullopt, CompatVerdict::NewerCompatible, 20, 0, "1"},
      {"21", "3", CompatVerdict::NewerCompatible, 21, 3, "3"},
      {"19", "22", CompatVerdict::TooNew, 19, 22, nullptr},
      {"19", "20", CompatVerdict::TooNew, 19, 20, nullptr},
      {"21", "20", CompatVerdict::TooNew, 21, 20, nullptr},
      {"19", "19", CompatVerdict::Compatible, 19, 19, "19"},
      {"19", "0", CompatVerdict::Compatible, 19, 0, "1"},
      {"19", "x", CompatVerdict::Compatible, 19, 0, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.min_reader.value_or("none"));
    ScratchDir dir;
    Db db = testing::open_migrated(dir.db_path());
    exec(db, "UPDATE meta SET value=?1 WHERE key='schema_version'", {c.schema});
    // open_migrated has already written this row. Removing it gives the case without a value, and
    // lets the others insert theirs without a key conflict.
    exec(db, "DELETE FROM meta WHERE key='min_reader_version'");
    if (c.min_reader) exec(db, "INSERT INTO meta(key,value) VALUES('min_reader_version',?1)", {*c.min_reader});
    // The missing user serves as a probe: a migration that is allowed to write puts the row back,
    // while a refused one must leave the table empty.
    exec(db, "DELETE FROM app_user");

    auto compat = check_library_compat(db);
    ASSERT_TRUE(compat.has_value());
    EXPECT_EQ(compat->verdict, c.verdict);
    EXPECT_EQ(compat->schema_version, c.schema_version);
    EXPECT_EQ(compat->min_reader_version, c.min_reader_version);

    auto r = migrate_library(db);
    // Holds for every case, including the refused ones: a version at or above the supported one is
    // never rewritten, and above all not lowered.
    EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='schema_version'"), c.schema) << "a script ran";
    if (c.floor_after) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), c.floor_after);
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM app_user"), 1);
    } else {
      ASSERT_FALSE(r.has_value());
      // Refusal is reported as SQLITE_READONLY, which sets it apart from the SQLITE_CORRUPT given
      // for an unreadable version.
      EXPECT_EQ(r.error().primary_code(), SQLITE_READONLY);
      EXPECT_EQ(scalar_text(db, "SELECT value FROM meta WHERE key='min_reader_version'"), *c.min_reader);
      EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM app_user"), 0) << "a protected library was written";
    }
  }
}

}  // namespace
}  // namespace qv
