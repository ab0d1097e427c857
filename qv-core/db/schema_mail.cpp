// Migration scripts of the smart-folder and mail tables (scripts 5 to 10 and 13).
//
// Scripts 9 and 10 carry data over from the first mail design: each stored
// message gets an index entry and each old save folder a "historical" saved
// copy. Their ids are derived from the rows they come from, and both inserts
// ignore rows that exist already, so running them again adds nothing and never
// overwrites what the program wrote later.
#include "qv-core/db/schema_scripts.h"

namespace qv::schema {

// The three tables below smart_folder are keyed by workspace, folder and file, so a file is in a
// folder at most once and a plain second INSERT fails. No foreign key ties them to smart_folder:
// removing a folder row leaves theirs behind. last_opened_at starts at 0, so members added at 100
// and 200 both count as new; after an opening at 150 just the second does. smart_member_added
// serves that range read, which the triggers in smart_member_counts.cpp repeat at each opening.
// idx_file_deleted holds just the rows with deleted_at set, and needs the file table to exist
// before this script runs.
const std::string_view kScript5 = R"sql(
CREATE TABLE IF NOT EXISTS smart_folder(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT 'blue',
  rule TEXT NOT NULL,
  rule_ver INTEGER NOT NULL DEFAULT 1,
  sort INTEGER NOT NULL DEFAULT 0,
  last_opened_at INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS smart_exclude(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  by_user TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, folder_id, file_id)
);
CREATE TABLE IF NOT EXISTS smart_pin(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  by_user TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, folder_id, file_id)
);
CREATE TABLE IF NOT EXISTS smart_member(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  why TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, folder_id, file_id)
);
CREATE INDEX IF NOT EXISTS smart_member_file ON smart_member(workspace_id, file_id);
CREATE INDEX IF NOT EXISTS smart_member_added ON smart_member(workspace_id, folder_id, added_at);
CREATE INDEX IF NOT EXISTS idx_file_deleted ON file(workspace_id, id) WHERE deleted_at IS NOT NULL;
)sql";

// In IMAP a uid has meaning only under its folder's uid_validity, so mail_cursor keeps both:
// last_uid 200 under validity 7 says nothing about uid 200 under validity 8. Messages are keyed by
// msg_key instead, so a message that returns with a new uid but the same key meets its old row.
// idx_mail_message_uid is not unique and will not stop two keys from sharing a uid. Later scripts
// read this table: a nonzero sensitive makes a trigger of script 8 drop the locator and saved-file
// rows and keeps the message out of the back-fill of script 9, which copies saved_path, NULL
// included.
const std::string_view kScript6 = R"sql(
CREATE TABLE IF NOT EXISTS mail_account(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  address TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  ai INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'never',
  last_check INTEGER,
  err TEXT,
  source_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS mail_cursor(
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  last_uid INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, account_id, folder)
);
CREATE TABLE IF NOT EXISTS mail_message(
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  msg_key TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  at INTEGER NOT NULL,
  from_addr TEXT NOT NULL,
  from_name TEXT NOT NULL,
  to_addr TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL,
  level TEXT NOT NULL,
  score INTEGER NOT NULL,
  reasons TEXT NOT NULL,
  summary TEXT NOT NULL,
  forwarded INTEGER NOT NULL DEFAULT 0,
  via TEXT,
  attachments TEXT NOT NULL DEFAULT '[]',
  saved_path TEXT,
  sensitive INTEGER NOT NULL DEFAULT 0,
  first_seen_at INTEGER NOT NULL,
  check_id TEXT NOT NULL,
  PRIMARY KEY(workspace_id, account_id, msg_key)
);
CREATE INDEX IF NOT EXISTS idx_mail_message_uid ON mail_message(workspace_id, account_id, folder, uid_validity, uid);
CREATE INDEX IF NOT EXISTS idx_mail_message_at ON mail_message(workspace_id, at);
CREATE TABLE IF NOT EXISTS mail_check(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  address TEXT NOT NULL,
  at INTEGER NOT NULL,
  manual INTEGER NOT NULL,
  days INTEGER NOT NULL,
  found INTEGER NOT NULL DEFAULT 0,
  fresh INTEGER NOT NULL DEFAULT 0,
  saved INTEGER NOT NULL DEFAULT 0,
  err TEXT,
  fix TEXT
);
CREATE INDEX IF NOT EXISTS idx_mail_check_at ON mail_check(workspace_id, at);
)sql";

// The unique partial index allows one pending run per workspace, account and folder. Since status
// defaults to 'pending', an INSERT that leaves it out takes that place: a second one for the same
// folder fails until the first run's status changes, while finished runs fall outside the index
// and may pile up. Setting a finished run back to 'pending' fails too if another is waiting. The
// index compares the exact text, so a new spelling of the status would escape the rule. Items
// carry no uid_validity; their uid must be read with that of their run. save_token has no default,
// so the insert must supply it, while saved_path may stay NULL.
const std::string_view kScript7 = R"sql(
CREATE TABLE IF NOT EXISTS mail_run(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  since_ms INTEGER NOT NULL,
  manual INTEGER NOT NULL,
  days INTEGER NOT NULL,
  found INTEGER NOT NULL DEFAULT 0,
  fresh INTEGER NOT NULL DEFAULT 0,
  saved INTEGER NOT NULL DEFAULT 0,
  bad INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  uid_reset INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_mail_run_pending
  ON mail_run(workspace_id, account_id, folder) WHERE status='pending';
CREATE INDEX IF NOT EXISTS idx_mail_run_pending_order
  ON mail_run(workspace_id, status, created_at);
CREATE TABLE IF NOT EXISTS mail_run_item(
  run_id TEXT NOT NULL,
  uid INTEGER NOT NULL,
  size INTEGER NOT NULL,
  flagged INTEGER NOT NULL,
  received_ms INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  save_token TEXT NOT NULL,
  saved_path TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(run_id, uid)
);
CREATE INDEX IF NOT EXISTS idx_mail_run_item_pending ON mail_run_item(run_id, state, uid);
)sql";

// The triggers keep a message's locator and saved-file rows from outliving it,
// and drop them when the message turns out to be a security mail or changes key.
const std::string_view kScript8 = R"sql(
CREATE TABLE IF NOT EXISTS mail_gmail_locator(
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  msg_key TEXT NOT NULL,
  message_id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT 'local_user',
  PRIMARY KEY(workspace_id, account_id, msg_key)
);
CREATE TABLE IF NOT EXISTS mail_saved_file(
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT 'local_user',
  account_id TEXT NOT NULL,
  msg_key TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(workspace_id, account_id, msg_key, path)
);
CREATE INDEX IF NOT EXISTS idx_mail_saved_file_lookup
  ON mail_saved_file(workspace_id, path COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_mail_gmail_locator_account
  ON mail_gmail_locator(workspace_id, account_id);
CREATE INDEX IF NOT EXISTS idx_mail_message_saved_path
  ON mail_message(workspace_id, saved_path COLLATE NOCASE);
CREATE TRIGGER IF NOT EXISTS mail_gmail_locator_delete
  AFTER DELETE ON mail_message BEGIN
    DELETE FROM mail_gmail_locator WHERE workspace_id=OLD.workspace_id
      AND account_id=OLD.account_id AND msg_key=OLD.msg_key;
    DELETE FROM mail_saved_file WHERE workspace_id=OLD.workspace_id
      AND account_id=OLD.account_id AND msg_key=OLD.msg_key;
  END;
CREATE TRIGGER IF NOT EXISTS mail_gmail_locator_sensitive
  AFTER UPDATE OF sensitive, msg_key ON mail_message
  WHEN NEW.sensitive<>0 OR NEW.msg_key<>OLD.msg_key BEGIN
    DELETE FROM mail_gmail_locator WHERE workspace_id=OLD.workspace_id
      AND account_id=OLD.account_id AND msg_key=OLD.msg_key;
    DELETE FROM mail_saved_file WHERE workspace_id=OLD.workspace_id
      AND account_id=OLD.account_id AND msg_key=OLD.msg_key;
  END;
)sql";

// The back-fill at the end gives every stored message that is not a security
// mail an index entry whose id is "legacy:" + account + ":" + the lower-case
// hexadecimal of the message key's UTF-8 bytes.
const std::string_view kScript9 = R"sql(
CREATE TABLE IF NOT EXISTS mail_b_source(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  msg_key TEXT NOT NULL,
  folder TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  subject TEXT NOT NULL,
  from_addr TEXT NOT NULL,
  at INTEGER NOT NULL,
  message_id TEXT,
  legacy_saved_path TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE(workspace_id, account_id, msg_key)
);
CREATE INDEX IF NOT EXISTS idx_mail_b_source_account ON mail_b_source(workspace_id,account_id,at);
CREATE TABLE IF NOT EXISTS mail_b_target(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  part_id TEXT NOT NULL,
  label TEXT NOT NULL,
  ext TEXT NOT NULL,
  state TEXT NOT NULL,
  pages TEXT NOT NULL DEFAULT '[]',
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE(workspace_id, source_id, part_id)
);
CREATE INDEX IF NOT EXISTS idx_mail_b_target_source ON mail_b_target(workspace_id,source_id);
CREATE INDEX IF NOT EXISTS idx_mail_b_target_state ON mail_b_target(workspace_id,state,deleted_at);
CREATE TABLE IF NOT EXISTS mail_b_copy(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  location_id TEXT NOT NULL,
  status TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  manifest TEXT NOT NULL DEFAULT '{}',
  dest_path TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(workspace_id, source_id, location_id)
);
CREATE INDEX IF NOT EXISTS idx_mail_b_copy_source ON mail_b_copy(workspace_id,source_id);
INSERT OR IGNORE INTO mail_b_source(
  id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,
  subject,from_addr,at,message_id,legacy_saved_path,created_at,updated_at)
SELECT 'legacy:' || account_id || ':' || lower(hex(msg_key)),workspace_id,'local_user',
  account_id,msg_key,folder,uid_validity,uid,subject,from_addr,at,
  (SELECT l.message_id FROM mail_gmail_locator l WHERE l.workspace_id=m.workspace_id
    AND l.account_id=m.account_id AND l.msg_key=m.msg_key),
  saved_path,first_seen_at,first_seen_at
FROM mail_message m WHERE sensitive=0;
)sql";

// Every old save folder that is not blank becomes a saved copy of status
// "historical" whose location id names no storage location.
const std::string_view kScript10 = R"sql(
INSERT OR IGNORE INTO mail_b_copy(
  id,workspace_id,user_id,source_id,location_id,status,progress,manifest,dest_path,error,created_at,updated_at)
SELECT 'legacy-copy:' || lower(hex(s.id)),s.workspace_id,s.user_id,s.id,
  'legacy-location:' || lower(hex(s.id)),'historical',0,
  '{"version":1,"parts":[],"completedParts":[],"pendingParts":[]}',s.legacy_saved_path,
  NULL,s.created_at,s.updated_at
FROM mail_b_source s
WHERE s.legacy_saved_path IS NOT NULL AND trim(s.legacy_saved_path)<>'';
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so unlike the CREATE statements of the earlier
// scripts this text cannot be repeated: a second run stops at its first line with a duplicate
// column error. It also needs both tables of script 6 to exist. The columns have no default, so
// rows written before it read NULL in them while their err and fix texts stay as they were; a
// reader must accept a row with err set and err_key NULL. mail_account gets no fix pair because it
// has no fix column. New columns go at the end, which breaks an INSERT that names no columns.
const std::string_view kScript13 = R"sql(
ALTER TABLE mail_check ADD COLUMN err_key TEXT;
ALTER TABLE mail_check ADD COLUMN err_args TEXT;
ALTER TABLE mail_check ADD COLUMN fix_key TEXT;
ALTER TABLE mail_check ADD COLUMN fix_args TEXT;
ALTER TABLE mail_account ADD COLUMN err_key TEXT;
ALTER TABLE mail_account ADD COLUMN err_args TEXT;
)sql";

}  // namespace qv::schema
