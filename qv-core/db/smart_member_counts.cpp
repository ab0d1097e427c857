// The kept member counts of the smart folders.
//
// The folder list is part of every snapshot, and a folder can hold every file
// of the library (the preset one does after a first indexing): counting its
// members each time walked hundreds of thousands of rows under the library
// lock. So each folder's members are counted, and of them those added after
// the folder was last opened, by triggers in the transaction of every member
// change, whichever connection makes it; a folder's "new" count is worked out
// again when it is opened (only the members added since are read then). The
// members whose file is deleted are taken off at read time, walking the
// deleted files (few) rather than the members.
//
// The table and its triggers are made, and filled from the members, in one
// transaction by the open, after the migrations and before any other
// connection of the program writes; an earlier program that opens the
// library keeps them too, since triggers live in the file. A member row
// replaced by INSERT OR REPLACE is deleted without its trigger: nothing here
// writes members that way.
#include "qv-core/db/smart_member_counts.h"

#include <sqlite3.h>

#include <string_view>

namespace qv {
namespace {

constexpr std::string_view kCreateCounts = R"sql(
CREATE TABLE smart_member_count(
  workspace_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  fresh INTEGER NOT NULL,
  PRIMARY KEY(workspace_id, folder_id)
) WITHOUT ROWID;
CREATE TRIGGER smart_member_count_insert AFTER INSERT ON smart_member BEGIN
  INSERT INTO smart_member_count(workspace_id,folder_id,n,fresh)
    VALUES(new.workspace_id,new.folder_id,1,ifnull(new.added_at>(SELECT last_opened_at FROM smart_folder
      WHERE id=new.folder_id AND workspace_id=new.workspace_id),0))
    ON CONFLICT(workspace_id,folder_id) DO UPDATE SET n=n+1, fresh=fresh+excluded.fresh;
END;
CREATE TRIGGER smart_member_count_delete AFTER DELETE ON smart_member BEGIN
  UPDATE smart_member_count SET n=n-1, fresh=fresh-ifnull(old.added_at>(SELECT last_opened_at FROM smart_folder
      WHERE id=old.folder_id AND workspace_id=old.workspace_id),0)
    WHERE workspace_id=old.workspace_id AND folder_id=old.folder_id;
END;
CREATE TRIGGER smart_member_count_update AFTER UPDATE OF workspace_id,folder_id,added_at ON smart_member BEGIN
  UPDATE smart_member_count SET n=n-1, fresh=fresh-ifnull(old.added_at>(SELECT last_opened_at FROM smart_folder
      WHERE id=old.folder_id AND workspace_id=old.workspace_id),0)
    WHERE workspace_id=old.workspace_id AND folder_id=old.folder_id;
  INSERT INTO smart_member_count(workspace_id,folder_id,n,fresh)
    VALUES(new.workspace_id,new.folder_id,1,ifnull(new.added_at>(SELECT last_opened_at FROM smart_folder
      WHERE id=new.folder_id AND workspace_id=new.workspace_id),0))
    ON CONFLICT(workspace_id,folder_id) DO UPDATE SET n=n+1, fresh=fresh+excluded.fresh;
END;
CREATE TRIGGER smart_member_count_folder_insert AFTER INSERT ON smart_folder BEGIN
  UPDATE smart_member_count SET fresh=(SELECT count(*) FROM smart_member m WHERE m.workspace_id=new.workspace_id
      AND m.folder_id=new.id AND m.added_at>new.last_opened_at)
    WHERE workspace_id=new.workspace_id AND folder_id=new.id;
END;
CREATE TRIGGER smart_member_count_folder_opened AFTER UPDATE OF id,workspace_id,last_opened_at ON smart_folder BEGIN
  -- The row of the id it leaves, only when it leaves one; the same row is counted next.
  UPDATE smart_member_count SET fresh=(SELECT count(*) FROM smart_member m WHERE m.workspace_id=old.workspace_id
      AND m.folder_id=old.id AND m.added_at>(SELECT last_opened_at FROM smart_folder
        WHERE id=old.id AND workspace_id=old.workspace_id))
    WHERE (old.id IS NOT new.id OR old.workspace_id IS NOT new.workspace_id)
      AND workspace_id=old.workspace_id AND folder_id=old.id;
  UPDATE smart_member_count SET fresh=(SELECT count(*) FROM smart_member m WHERE m.workspace_id=new.workspace_id
      AND m.folder_id=new.id AND m.added_at>new.last_opened_at)
    WHERE workspace_id=new.workspace_id AND folder_id=new.id;
END;
INSERT INTO smart_member_count(workspace_id,folder_id,n,fresh)
  SELECT m.workspace_id, m.folder_id, count(*),
         sum(ifnull(m.added_at>(SELECT last_opened_at FROM smart_folder s
           WHERE s.id=m.folder_id AND s.workspace_id=m.workspace_id),0))
    FROM smart_member m GROUP BY m.workspace_id, m.folder_id;
)sql";

constexpr const char* kCountsReadyMark = "qv.smart_member_counts";
constexpr int64_t kCountTriggers = 5;
constexpr std::string_view kCountTriggersPresent =
    "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'smart\\_member\\_count\\_%' ESCAPE '\\'";

char ready_mark;

bool marked_ready(Db& db) { return sqlite3_get_clientdata(db.handle(), kCountsReadyMark) == &ready_mark; }
void mark_ready(Db& db) { sqlite3_set_clientdata(db.handle(), kCountsReadyMark, &ready_mark, nullptr); }

DbResult<void> make_counts(Db& db) {
  // Looked at again inside the write lock: another connection may have made them meanwhile.
  auto present = query_count_dynamic(db, kCountTriggersPresent, {});
  if (!present) return std::unexpected(present.error());
  if (*present >= kCountTriggers) return {};
  // A half-made set (none is ever committed, but a file is what it is) is made again whole.
  for (std::string_view drop :
       {"DROP TRIGGER IF EXISTS smart_member_count_insert", "DROP TRIGGER IF EXISTS smart_member_count_delete",
        "DROP TRIGGER IF EXISTS smart_member_count_update", "DROP TRIGGER IF EXISTS smart_member_count_folder_insert",
        "DROP TRIGGER IF EXISTS smart_member_count_folder_opened", "DROP TABLE IF EXISTS smart_member_count"}) {
    if (auto d = db_execute(db, drop); !d) return std::unexpected(d.error());
  }
  return db_execute_batch(db, kCreateCounts);
}

}  // namespace

DbResult<void> ensure_smart_member_counts(Db& db) {
  if (marked_ready(db)) return {};
  auto present = query_count_dynamic(db, kCountTriggersPresent, {});
  if (!present) return std::unexpected(present.error());
  if (*present < kCountTriggers) {
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    if (auto m = make_counts(db); !m) {
      db_rollback_quietly(db);
      return std::unexpected(m.error());
    }
    if (auto c = db_commit(db); !c) {
      db_rollback_quietly(db);
      return std::unexpected(c.error());
    }
  }
  mark_ready(db);
  return {};
}

DbResult<bool> smart_member_counts_kept(Db& db) {
  if (marked_ready(db)) return true;
  // A connection the open did not prepare reads them when they are there.
  auto present = query_count_dynamic(db, kCountTriggersPresent, {});
  if (!present) return std::unexpected(present.error());
  if (*present < kCountTriggers) return false;
  mark_ready(db);
  return true;
}

}  // namespace qv
