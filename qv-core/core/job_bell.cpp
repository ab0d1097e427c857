#include "qv-core/core/job_bell.h"

#include <sqlite3.h>

#include <cstring>

#include "qv-core/core/stop_flag.h"

namespace qv {

void JobBell::attach(sqlite3* db) noexcept {
  // A connection put in after the one listened to was closed may have its
  // address; only the hook tells them apart (setting it again is no change).
  if (db && db == attached_ && sqlite3_commit_hook(db, &JobBell::on_commit, this) == this) return;
  attach_anew(db);
}

void JobBell::attach_anew(sqlite3* db) noexcept {
  attached_ = db;
  written_ = false;
  if (!db) return;
  sqlite3_update_hook(db, &JobBell::on_write, this);
  sqlite3_commit_hook(db, &JobBell::on_commit, this);
  sqlite3_rollback_hook(db, &JobBell::on_rollback, this);
}

void JobBell::on_write(void* self, int, const char*, const char* table, long long) {
  auto* b = static_cast<JobBell*>(self);
  if (b->written_) return;
  b->written_ = std::strcmp(table, "job") == 0 || std::strcmp(table, "mail_b_target") == 0;
}

int JobBell::on_commit(void* self) {
  auto* b = static_cast<JobBell*>(self);
  // Rung before the commit ends, with the library still held: a worker it
  // wakes takes the lock after the holder and finds the row.
  if (b->written_) b->bell_.ring(kWakeOnJob);
  b->written_ = false;
  return 0;  // the commit goes on
}

void JobBell::on_rollback(void* self) { static_cast<JobBell*>(self)->written_ = false; }

}  // namespace qv
