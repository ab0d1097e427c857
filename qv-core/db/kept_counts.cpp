#include "qv-core/db/kept_counts.h"

#include <sqlite3.h>

namespace qv {
namespace {

// The address the mark points at; its value is never read.
char ready_mark;

bool marked_ready(Db& db, const KeptCounts& k) { return sqlite3_get_clientdata(db.handle(), k.mark) == &ready_mark; }
void mark_ready(Db& db, const KeptCounts& k) { sqlite3_set_clientdata(db.handle(), k.mark, &ready_mark, nullptr); }

DbResult<void> make_counts(Db& db, const KeptCounts& k) {
  // Looked at again inside the write lock: another connection may have made them meanwhile.
  auto present = query_count_dynamic(db, k.triggers_present, {});
  if (!present) return std::unexpected(present.error());
  if (*present >= k.triggers) return {};
  // A half-made set (none is ever committed, but a file is what it is) is made again whole.
  for (std::string_view drop : k.drops) {
    if (auto d = db_execute(db, drop); !d) return std::unexpected(d.error());
  }
  return db_execute_batch(db, k.create);
}

}  // namespace

DbResult<void> ensure_kept_counts(Db& db, const KeptCounts& k) {
  if (marked_ready(db, k)) return {};
  auto present = query_count_dynamic(db, k.triggers_present, {});
  if (!present) return std::unexpected(present.error());
  if (*present < k.triggers) {
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    if (auto m = make_counts(db, k); !m) {
      db_rollback_quietly(db);
      return std::unexpected(m.error());
    }
    if (auto c = db_commit(db); !c) {
      db_rollback_quietly(db);
      return std::unexpected(c.error());
    }
  }
  mark_ready(db, k);
  return {};
}

DbResult<bool> kept_counts_present(Db& db, const KeptCounts& k) {
  if (marked_ready(db, k)) return true;
  // A connection the open did not prepare reads them when they are there.
  auto present = query_count_dynamic(db, k.triggers_present, {});
  if (!present) return std::unexpected(present.error());
  if (*present < k.triggers) return false;
  mark_ready(db, k);
  return true;
}

}  // namespace qv
