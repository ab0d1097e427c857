// Checking the kept live-file counts against a full count.
#include "qv-core/db/file_counts.h"

#include <tuple>
#include <vector>

namespace qv {
namespace {

using CountRow = std::tuple<std::string, std::string, std::string, int64_t, int64_t>;

// Rows at 0 are left out because the full count has no group for them: a state whose last file
// moved on would otherwise look like a difference. Both reads sort by the same four columns, so
// the two lists can be compared element by element.
constexpr std::string_view kKeptSql =
    "SELECT workspace_id,source_id,state,retried,n FROM file_count WHERE n<>0 ORDER BY 1,2,3,4";
constexpr std::string_view kFullSql =
    "SELECT workspace_id,source_id,state,retries>0,COUNT(*) FROM file WHERE deleted_at IS NULL "
    "GROUP BY 1,2,3,4 ORDER BY 1,2,3,4";
// Counts the files afresh instead of storing the list already read, so changes committed between
// the comparison and the write lock are included.
constexpr std::string_view kRewriteSql =
    "DELETE FROM file_count;\n"
    "INSERT INTO file_count(workspace_id,source_id,state,retried,n)\n"
    "  SELECT workspace_id,source_id,state,retries>0,COUNT(*) FROM file WHERE deleted_at IS NULL GROUP BY 1,2,3,4;";

DbResult<std::vector<CountRow>> read_counts(Db& db, std::string_view sql) {
  return db_query_list(db, sql, {}, [](DbRow& r) {
    return CountRow{r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4)};
  });
}

}  // namespace

DbResult<bool> verify_file_counts(Db& db) {
  auto kept = read_counts(db, kKeptSql);
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto full = read_counts(db, kFullSql);
  if (!full) return std::unexpected(std::move(full.error()));
  if (*kept == *full) return false;
  if (auto r = db_execute_batch(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  // A failure here may come after the DELETE; the rollback brings the old counts back.
  if (auto r = db_execute_batch(db, kRewriteSql); !r) {
    db_rollback_quietly(db);
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = db_commit(db); !r) {
    db_rollback_quietly(db);
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

}  // namespace qv
