// Opening the library at start: its compatibility and what its upgrade needs.
#include <string>

#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"

namespace qv {

// Opens and judges the library but upgrades nothing: the two flags it sets tell
// back_up_before_change whether a backup is due before data is changed.
std::expected<OpenedLibrary, ApiError> open_library_for_start(const std::filesystem::path& library) {
  auto db_error = [](DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); };
  auto opened = open_library_db(library);
  if (!opened) return db_error(opened.error());
  OpenedLibrary out{.db = std::move(*opened)};

  auto compat = check_library_compat(out.db);
  if (!compat) return db_error(compat.error());
  // Only this verdict refuses the library, and it does so before a later step can migrate it. A
  // newer but compatible one goes on, and log_start warns about it.
  if (compat->verdict == CompatVerdict::TooNew) {
    std::string have = std::to_string(compat->schema_version);
    std::string floor = std::to_string(compat->min_reader_version);
    std::string ours = std::to_string(kSupportedSchemaVersion);
    return std::unexpected(api_error(
        "E_DB_TOO_NEW", "err.core.libraryVersionTooNew",
        fill_template("这个资料库是更新版本的览匣建的（数据库结构 v{}，至少要支持到 v{} 的览匣才能读），这个览匣只支持到 "
                      "v{}。为了不弄坏你的资料，这次不打开它。请安装最新版览匣再打开。",
                      {have, floor, ours}),
        Json::object({{"db_version", have}, {"min_reader", floor}, {"schema_version", ours}})));
  }
  out.compat = *compat;

  // A new library (version 0) needs no upgrade and its keyword index is not asked.
  auto before = read_schema_version(out.db);
  if (!before) return db_error(before.error());
  out.version_before = *before;
  if (*before > 0) {
    // Strictly less: if version 12 is supported, a library at 11 needs the upgrade, while 12 and a
    // compatible 13 do not.
    out.schema_upgrade = *before < kSupportedSchemaVersion;
    // Asked apart from the schema, since the index can need a rebuild when the schema is current.
    auto needs = search::search_index_needs_rebuild(out.db.handle());
    if (!needs) return std::unexpected(search_error_to_api_error(std::move(needs.error())));
    out.index_rebuild = *needs;
  }
  return out;
}

}  // namespace qv
