// Migration scripts of the core tables: workspace, user, sources, files, jobs,
// batches, storage locations, copies, the LLM profile, settings, the change log
// and the vectors (scripts 1, 2, 3, 4, 11 and 12), the file and source
// generations (script 14), the index of file names (script 15), the live-file
// counts (script 16) and the change count smart folders rely on (script 17).
//
// Scripts never change once shipped: a library remembers only the number of the
// last script it ran, so an edited script would leave old and new libraries
// with different schemas under the same version. Every CREATE carries IF NOT
// EXISTS so that a script run again over its own tables passes over them.
#include "qv-core/db/schema_scripts.h"

namespace qv::schema {

const std::string_view kScript1 = R"sql(
CREATE TABLE IF NOT EXISTS workspace(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_user(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'owner',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS source(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  label TEXT NOT NULL,
  path TEXT NOT NULL,
  removable INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'scanning',
  discovered INTEGER NOT NULL DEFAULT 0,
  ignored INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS file(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  sha256 TEXT,
  pages INTEGER NOT NULL DEFAULT 0,
  needs_ocr INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued',
  err_code TEXT,
  error TEXT,
  retries INTEGER NOT NULL DEFAULT 0,
  indexed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER,
  UNIQUE(workspace_id, path)
);
CREATE INDEX IF NOT EXISTS idx_file_source ON file(workspace_id, source_id);
CREATE TABLE IF NOT EXISTS job(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  batch TEXT NOT NULL,
  kind TEXT NOT NULL,
  file_id TEXT,
  source_id TEXT,
  location_id TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_job_status ON job(workspace_id, status, next_at);
CREATE INDEX IF NOT EXISTS idx_job_batch ON job(batch);
CREATE TABLE IF NOT EXISTS batch(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  source_id TEXT,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS storage_location(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  target TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'ok',
  account TEXT,
  note TEXT,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS file_copy(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  location_id TEXT NOT NULL,
  status TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  dest_path TEXT,
  saved_at INTEGER,
  UNIQUE(workspace_id, file_id, location_id)
);
CREATE TABLE IF NOT EXISTS llm_profile(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  key_hint TEXT,
  max_snippets INTEGER NOT NULL DEFAULT 5,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS setting(
  workspace_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(workspace_id, key)
);
CREATE TABLE IF NOT EXISTS change_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL
);
)sql";

const std::string_view kScript2 = R"sql(
CREATE TABLE IF NOT EXISTS vec_chunk(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  page INTEGER NOT NULL,
  ord INTEGER NOT NULL,
  content TEXT NOT NULL,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vec BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS vec_chunk_file ON vec_chunk(workspace_id, file_id);
)sql";

// Office documents became readable: switch the "office" file-type rule on in a
// stored rules value. Text that is not JSON is left as it is, and without a
// stored value the defaults (all rules on) already apply.
const std::string_view kScript3 = R"sql(
UPDATE setting SET value = json_set(value, '$.office', json('true'))
 WHERE key = 'rules' AND json_valid(value);
)sql";

const std::string_view kScript4 = R"sql(
ALTER TABLE source ADD COLUMN cloud_body INTEGER NOT NULL DEFAULT 0;
)sql";

const std::string_view kScript11 = R"sql(
ALTER TABLE batch ADD COLUMN title_key TEXT;
ALTER TABLE batch ADD COLUMN title_args TEXT;
ALTER TABLE job ADD COLUMN error_key TEXT;
ALTER TABLE job ADD COLUMN error_args TEXT;
ALTER TABLE file ADD COLUMN error_key TEXT;
ALTER TABLE file ADD COLUMN error_args TEXT;
ALTER TABLE file_copy ADD COLUMN error_key TEXT;
ALTER TABLE file_copy ADD COLUMN error_args TEXT;
)sql";

const std::string_view kScript12 = R"sql(
CREATE INDEX IF NOT EXISTS idx_job_file ON job(file_id, kind, status);
)sql";

// Change counters: a file's rises whenever its row takes a new size or time or
// a new text is committed for it, a source's when it is removed. Work started
// from a row commits only while the counter it read still stands.
const std::string_view kScript14 = R"sql(
ALTER TABLE file ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE source ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
)sql";

// The file names by their three-character pieces (trigrams), so that a name
// search reads only the files whose names hold every piece of the text sought
// instead of every file. Each row is the file's rowid and its name with its
// extension, kept with the row by the triggers. The index folds case as
// SQLite's trigram tokenizer does, which leaves "İ" alone where the full
// lower-casing of a search turns it into "i" and a combining dot, so the
// indexed text has it as "i" already. It keeps row ids only (detail none):
// whoever searches it tests each file it finds exactly as before. Each text
// ends with two U+0001 characters, so that every place a text of one or two
// characters occurs begins a trigram; the vocabulary of the index
// (file_name_terms) lists the trigrams such a text begins. The fill starts
// from an empty index, so the script can run again on a library that already
// has it (a stored version older than the tables) without a row twice.
const std::string_view kScript15 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS file_name_index USING fts5(name, tokenize='trigram case_sensitive 0',
  content='', contentless_delete=1, detail='none');
CREATE TRIGGER IF NOT EXISTS file_name_index_insert AFTER INSERT ON file BEGIN
  INSERT INTO file_name_index(rowid,name) VALUES(new.rowid, replace(new.name||'.'||new.ext,'İ','i')||char(1,1));
END;
CREATE TRIGGER IF NOT EXISTS file_name_index_update AFTER UPDATE OF name,ext ON file BEGIN
  DELETE FROM file_name_index WHERE rowid=old.rowid;
  INSERT INTO file_name_index(rowid,name) VALUES(new.rowid, replace(new.name||'.'||new.ext,'İ','i')||char(1,1));
END;
CREATE TRIGGER IF NOT EXISTS file_name_index_delete AFTER DELETE ON file BEGIN
  DELETE FROM file_name_index WHERE rowid=old.rowid;
END;
INSERT INTO file_name_index(file_name_index) VALUES('delete-all');
INSERT INTO file_name_index(rowid,name) SELECT rowid, replace(name||'.'||ext,'İ','i')||char(1,1) FROM file;
CREATE VIRTUAL TABLE IF NOT EXISTS file_name_terms USING fts5vocab(file_name_index, 'row');
)sql";

// The live files counted by workspace, source, state and whether they were
// retried, kept by triggers in the transaction of every row change, so that a
// total is a sum over a few rows instead of a walk over every file. A row
// whose count went to 0 stays; readers skip it. An INSERT OR REPLACE that
// replaces a file deletes the old row without its trigger: nothing here
// writes files that way, and the counts are checked against a full count at
// every open after an unclean exit. The counts are made afresh, so running the
// script again over a library that has them gives the same counts.
const std::string_view kScript16 = R"sql(
CREATE TABLE IF NOT EXISTS file_count(
  workspace_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  state TEXT NOT NULL,
  retried INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, source_id, state, retried)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS file_count_insert AFTER INSERT ON file WHEN new.deleted_at IS NULL BEGIN
  INSERT INTO file_count(workspace_id,source_id,state,retried,n)
    VALUES(new.workspace_id,new.source_id,new.state,new.retries>0,1)
    ON CONFLICT(workspace_id,source_id,state,retried) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER IF NOT EXISTS file_count_delete AFTER DELETE ON file WHEN old.deleted_at IS NULL BEGIN
  UPDATE file_count SET n=n-1 WHERE workspace_id=old.workspace_id AND source_id=old.source_id
    AND state=old.state AND retried=(old.retries>0);
END;
CREATE TRIGGER IF NOT EXISTS file_count_update AFTER UPDATE OF workspace_id,source_id,state,retries,deleted_at ON file
  WHEN (old.deleted_at IS NULL) <> (new.deleted_at IS NULL)
    OR (new.deleted_at IS NULL AND (old.workspace_id IS NOT new.workspace_id OR old.source_id IS NOT new.source_id
      OR old.state IS NOT new.state OR (old.retries>0) IS NOT (new.retries>0)))
BEGIN
  UPDATE file_count SET n=n-1 WHERE old.deleted_at IS NULL AND workspace_id=old.workspace_id
    AND source_id=old.source_id AND state=old.state AND retried=(old.retries>0);
  INSERT INTO file_count(workspace_id,source_id,state,retried,n)
    SELECT new.workspace_id,new.source_id,new.state,new.retries>0,1 WHERE new.deleted_at IS NULL
    ON CONFLICT(workspace_id,source_id,state,retried) DO UPDATE SET n=n+1;
END;
DELETE FROM file_count;
INSERT INTO file_count(workspace_id,source_id,state,retried,n)
  SELECT workspace_id,source_id,state,retries>0,COUNT(*) FROM file WHERE deleted_at IS NULL GROUP BY 1,2,3,4;
)sql";

// A count of the changes to what a smart folder's rule reads of the files
// (which files are live, their source, extension and times) and to the pins
// and exclusions, kept by triggers in the transaction of each change; and per
// folder, the rule, time bounds and counts its members were last worked out
// from. Together with the keyword index's own count of changes they tell that
// a folder's members are still what its rule gives, so the start-up
// recompute can pass it over.
const std::string_view kScript17 = R"sql(
CREATE TABLE IF NOT EXISTS smart_changes(id INTEGER PRIMARY KEY CHECK(id=1), n INTEGER NOT NULL);
INSERT OR IGNORE INTO smart_changes(id,n) VALUES(1,0);
CREATE TABLE IF NOT EXISTS smart_folder_basis(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  basis TEXT NOT NULL,
  PRIMARY KEY(workspace_id, folder_id)
);
CREATE TRIGGER IF NOT EXISTS smart_changes_file_insert AFTER INSERT ON file BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_file_delete AFTER DELETE ON file BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_file_update
  AFTER UPDATE OF id,workspace_id,source_id,ext,mtime,created_at,deleted_at ON file
  WHEN old.id IS NOT new.id OR old.workspace_id IS NOT new.workspace_id OR old.source_id IS NOT new.source_id
    OR old.ext IS NOT new.ext OR old.mtime IS NOT new.mtime OR old.created_at IS NOT new.created_at
    OR old.deleted_at IS NOT new.deleted_at
BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_pin_insert AFTER INSERT ON smart_pin BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_pin_delete AFTER DELETE ON smart_pin BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_exclude_insert AFTER INSERT ON smart_exclude BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS smart_changes_exclude_delete AFTER DELETE ON smart_exclude BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
END;
)sql";

// Which files changed since a smart folder's members were worked out, so the
// start-up recompute can match only those files against a folder whose rule
// is unchanged. The triggers of script 17 are replaced by ones that, in the
// same transaction, raise the count and keep per file the count of its latest
// change (one row per file, however often it changes). A pin or exclusion
// counts as a change of its file. Each folder's basis now keeps its rule text
// apart from the counts it was worked out at (files_at, and index_at for the
// keyword index's own count); -1 marks a basis written without them (by an
// earlier program, which may still open the library), which counts as none.
const std::string_view kScript18 = R"sql(
CREATE TABLE IF NOT EXISTS smart_changed_file(
  workspace_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, file_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_smart_changed_file_seq ON smart_changed_file(seq);
DROP TABLE IF EXISTS smart_folder_basis;
CREATE TABLE smart_folder_basis(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  basis TEXT NOT NULL,
  files_at INTEGER NOT NULL DEFAULT -1,
  index_at INTEGER NOT NULL DEFAULT -1,
  PRIMARY KEY(workspace_id, folder_id)
);
DROP TRIGGER IF EXISTS smart_changes_file_insert;
DROP TRIGGER IF EXISTS smart_changes_file_delete;
DROP TRIGGER IF EXISTS smart_changes_file_update;
DROP TRIGGER IF EXISTS smart_changes_pin_insert;
DROP TRIGGER IF EXISTS smart_changes_pin_delete;
DROP TRIGGER IF EXISTS smart_changes_exclude_insert;
DROP TRIGGER IF EXISTS smart_changes_exclude_delete;
CREATE TRIGGER smart_changes_file_insert AFTER INSERT ON file BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT new.workspace_id,new.id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_file_delete AFTER DELETE ON file BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT old.workspace_id,old.id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_file_update
  AFTER UPDATE OF id,workspace_id,source_id,ext,mtime,created_at,deleted_at ON file
  WHEN old.id IS NOT new.id OR old.workspace_id IS NOT new.workspace_id OR old.source_id IS NOT new.source_id
    OR old.ext IS NOT new.ext OR old.mtime IS NOT new.mtime OR old.created_at IS NOT new.created_at
    OR old.deleted_at IS NOT new.deleted_at
BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT new.workspace_id,new.id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT old.workspace_id,old.id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_pin_insert AFTER INSERT ON smart_pin BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT new.workspace_id,new.file_id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_pin_delete AFTER DELETE ON smart_pin BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT old.workspace_id,old.file_id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_exclude_insert AFTER INSERT ON smart_exclude BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT new.workspace_id,new.file_id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
CREATE TRIGGER smart_changes_exclude_delete AFTER DELETE ON smart_exclude BEGIN
  UPDATE smart_changes SET n=n+1 WHERE id=1;
  INSERT INTO smart_changed_file(workspace_id,file_id,seq) SELECT old.workspace_id,old.file_id,n FROM smart_changes WHERE id=1
    ON CONFLICT(workspace_id,file_id) DO UPDATE SET seq=excluded.seq;
END;
)sql";

// A file's identity beside its stamp: its number and the time of its last
// change on drives that keep both across mounts; NULL where the drive does not
// (FAT, network shares) and for rows not yet walked since.
const std::string_view kScript19 = R"sql(
ALTER TABLE file ADD COLUMN ino INTEGER;
ALTER TABLE file ADD COLUMN ctime INTEGER;
)sql";

}  // namespace qv::schema

