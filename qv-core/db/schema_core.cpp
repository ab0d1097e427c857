// Migration scripts of the core tables: workspace, user, sources, files, jobs,
// batches, storage locations, copies, the LLM profile, settings, the change log
// and the vectors (scripts 1, 2, 3, 4, 11 and 12).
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

}  // namespace qv::schema
