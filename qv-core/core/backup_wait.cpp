#include "qv-core/core/backup_wait.h"

#include <sqlite3.h>

#include "qv-base/clock.h"
#include "qv-core/db/library.h"

namespace qv {

bool library_at_work(CoreState& core) {
  if (core.paused.load()) return false;
  // The job queue's status index answers both at a seek.
  static constexpr const char* kSql =
      "SELECT EXISTS(SELECT 1 FROM job WHERE workspace_id=?1 AND status='running') OR "
      "EXISTS(SELECT 1 FROM job WHERE workspace_id=?1 AND status='queued' AND next_at<=?2)";
  const std::filesystem::path library = core.data_dir / "library.db";
  sqlite3* db = nullptr;
  bool at_work = false;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kSql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kWorkspaceId.data(), static_cast<int>(kWorkspaceId.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, now_ms());
      at_work = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return at_work;
}

bool BackupQuietWait::should_wait(TimePoint now, bool at_work) {
  if (!due_since_) due_since_ = now;
  if (at_work && now - *due_since_ < kBackupWorkWaitMax) return true;
  due_since_.reset();
  return false;
}

}  // namespace qv
