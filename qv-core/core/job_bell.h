// The job bell: what wakes an idle worker. A job is queued, put back, retried,
// held or let go from many places, each with a write to the `job` table on
// the library connection; so the bell listens to the connection itself rather
// than to each place: a transaction that wrote a row of `job` (or of
// `mail_b_target`, whose keyword-only rows a worker's mail pass gives
// vectors) rings kWakeOnJob as it commits. Nothing else rings it, so a change
// the page shows (a drive's free space moving) wakes no worker.
//
// One per core, attached by every hold of the library (`LibraryLock`) to the
// connection it hands out, so a connection put in later is listened to too.
// Used only under the library lock; its hooks run on the holder's thread.
#pragma once

struct sqlite3;

namespace qv {

class StopFlag;

class JobBell {
 public:
  explicit JobBell(StopFlag& bell) noexcept : bell_(bell) {}
  JobBell(const JobBell&) = delete;
  JobBell& operator=(const JobBell&) = delete;

  // Listens to `db` when it is not the connection listened to already.
  // Called with the library lock held.
  void attach(sqlite3* db) noexcept;

 private:
  void attach_anew(sqlite3* db) noexcept;
  static void on_write(void* self, int op, const char* database, const char* table, long long rowid);
  static int on_commit(void* self);
  static void on_rollback(void* self);

  StopFlag& bell_;
  sqlite3* attached_ = nullptr;  // an address only: a later connection may be given the same
  bool written_ = false;  // the open transaction wrote a job row
};

}  // namespace qv
