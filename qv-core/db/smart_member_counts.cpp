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

#include <string_view>

#include "qv-core/db/kept_counts.h"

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

constexpr std::string_view kDrops[] = {
    "DROP TRIGGER IF EXISTS smart_member_count_insert", "DROP TRIGGER IF EXISTS smart_member_count_delete",
    "DROP TRIGGER IF EXISTS smart_member_count_update", "DROP TRIGGER IF EXISTS smart_member_count_folder_insert",
    "DROP TRIGGER IF EXISTS smart_member_count_folder_opened", "DROP TABLE IF EXISTS smart_member_count"};

const KeptCounts kCounts{
    "qv.smart_member_counts",
    "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'smart\\_member\\_count\\_%' ESCAPE '\\'",
    5, kDrops, kCreateCounts};

}  // namespace

DbResult<void> ensure_smart_member_counts(Db& db) { return ensure_kept_counts(db, kCounts); }

DbResult<bool> smart_member_counts_kept(Db& db) { return kept_counts_present(db, kCounts); }

}  // namespace qv
