// The library's stamp on one connection.
#include "qv-core/db/library_stamp.h"

namespace qv {

DbResult<std::optional<LibraryStamp>> library_stamp(Db& db) {
  // The null schema name asks for the highest state among the connection's databases, so a write
  // open in any one of them withholds the stamp.
  if (sqlite3_txn_state(db.handle(), nullptr) == SQLITE_TXN_WRITE) return std::optional<LibraryStamp>{};
  auto version = query_count_dynamic(db, "PRAGMA data_version", {});
  if (!version) return std::unexpected(std::move(version.error()));
  return std::optional<LibraryStamp>(LibraryStamp{sqlite3_total_changes64(db.handle()), *version});
}

}  // namespace qv
