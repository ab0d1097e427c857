#include "qv-core/jobs/copy_target.h"

namespace qv {

Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id) {
  auto row = db_query_row(db, "SELECT kind, target FROM storage_location WHERE id=?1", {location_id},
                          [](DbRow& r) { return CopyTarget{r.text(1), r.text(0)}; });
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(db_error_to_api_error(db_no_row_error()));
  if ((*row)->kind != "local" && (*row)->kind != "removable")
    return std::unexpected(api_error("E_UNSUPPORTED", "err.worker.cloudLater", "云盘放在 2.0 版"));
  return **row;
}

}  // namespace qv
