// File-system calls here are direct: it touches only the data folder (the library file's birth time).
#include "qv-core/core/backup_wait.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "qv-base/clock.h"
#include "qv-core/core/backup.h"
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
      // A failed open, prepare or step leaves at_work false, so a fault gives the same answer as
      // an empty queue.
      at_work = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
    }
    sqlite3_finalize(st);
  }
  // Stands outside the success branch because a failed sqlite3_open_v2 can still hand back a
  // handle that must be released; closing null does nothing.
  sqlite3_close_v2(db);
  return at_work;
}

std::optional<std::chrono::milliseconds> backup_due_for(const std::filesystem::path& data_dir) {
  int64_t since_ms = 0;
  const std::vector<BackupEntry> backups = list_backups(data_dir);
  if (!backups.empty()) {
    since_ms = backups.front().mtime_ms;
  } else {
    struct statx stx {};
    const std::filesystem::path library = data_dir / "library.db";
    // statx can succeed without supplying a birth time, so the returned mask has to be checked as
    // well as the result.
    if (statx(AT_FDCWD, library.c_str(), 0, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0)
      return std::nullopt;
    since_ms = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000 + stx.stx_btime.tv_nsec / 1'000'000;
  }
  const int64_t now = now_ms();
  // A time in the future is not trusted to say how long the backup waited.
  if (since_ms > now) return std::nullopt;
  // A newest backup 25 hours old gives 90,000,000 - 86,400,000 = 3,600,000 ms, due for one hour;
  // one 23 hours old gives -3,600,000.
  return std::chrono::milliseconds(now - since_ms - kBackupMinAgeSeconds * 1000);
}

bool BackupQuietWait::should_wait(TimePoint now, bool at_work, std::optional<std::chrono::milliseconds> due_for) {
  if (!due_since_) due_since_ = now;
  // Either measure is enough to end the wait. With due_for at three hours, the first call returns
  // false even while work goes on, although the steady clock has counted nothing yet.
  const bool waited_enough = now - *due_since_ >= kBackupWorkWaitMax || (due_for && *due_for >= kBackupWorkWaitMax);
  if (at_work && !waited_enough) return true;
  due_since_.reset();
  return false;
}

}  // namespace qv
