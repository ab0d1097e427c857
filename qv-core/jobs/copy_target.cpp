/*
 * Turns a storage location's row into a copy target, refusing kinds that copies cannot be written
 * to.
 */
#include "qv-core/jobs/copy_target.h"

#include "qv-core/db/queries_core.h"

namespace qv {

Answer<CopyTarget> open_copy_target(Db& db, std::string_view location_id) {
  auto row = read_location_kind_target(db, location_id);
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  // The query succeeded but matched no row; this check must precede the dereferences below.
  if (!*row) return std::unexpected(db_error_to_api_error(db_no_row_error()));
  // An allow-list, so an unknown kind is refused too.
  if ((*row)->kind != "local" && (*row)->kind != "removable")
    return std::unexpected(api_error("E_UNSUPPORTED", "err.worker.cloudLater", "云盘放在 2.0 版"));
  return CopyTarget{.folder = std::move((*row)->target), .kind = std::move((*row)->kind)};
}

}  // namespace qv
