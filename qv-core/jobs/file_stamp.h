// The commit rule of the file steps. A parse, OCR or embed step records what
// it read, the file row's size, modification time and change counter when it
// began, and commits its result only while the live row still carries the same
// three. The scan raises the counter whenever it gives a row a new size or
// time (and queues a parse for it), each committed text raises it again (and
// queues the embedding for it), so a result of an older state is dropped and
// the newest state's own job writes in its place. Two steps of one file may
// run side by side; only the one that read the newest state commits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "qv-core/db/db.h"
#include "qv-search/sql.h"

namespace qv {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t generation = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The live row's stamp; nullopt when there is no such live file.
DbResult<std::optional<FileStamp>> read_file_stamp(Db& db, std::string_view file_id);
// Whether the live row still carries the stamp, on the library connection.
DbResult<bool> file_stamp_holds(Db& db, std::string_view file_id, const FileStamp& stamp);
// Marks the job done when the live row no longer carries the stamp, and says
// whether it did: the step's result is of an older state and is dropped, while
// the newer state has its own job queued.
DbResult<bool> drop_stale_result(Db& db, std::string_view job_id, std::string_view file_id, const FileStamp& stamp,
                                 int64_t now);
// A write transaction on the library connection (BEGIN IMMEDIATE), rolled
// back unless committed, whatever way the caller leaves it.
class WriteTransaction {
 public:
  explicit WriteTransaction(Db& db) : db_(db) {}
  DbResult<void> begin();
  DbResult<void> commit();
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

 private:
  Db& db_;
  bool open_ = false;
};

// The same test on another connection to the library file (the keyword
// index's, inside its write transaction).
search::SearchResult<bool> file_stamp_holds(sqlite3* db, std::string_view file_id, const FileStamp& stamp);

}  // namespace qv
