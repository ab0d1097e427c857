/*
 * Serves the contents of one smart folder and lets a user force a file into or out of it. Reading
 * a page first refreshes the folder's members, then under one library lock counts the matches,
 * reads the rows with their copies and the exclusions, and moves the last-opened time on. Pin and
 * exclude edits change two side tables and then have the file's memberships worked out again, so
 * the next page reflects them. The member helpers that take the core are called outside the lock's
 * scope.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"

namespace qv {

namespace {

// Equal to the largest limit smart_files accepts, so a request without a usable limit gets a full
// page.
constexpr int64_t kDefaultLimit = 100;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// The root locale keeps the mapping independent of the machine's language: "I" becomes "i" even on
// a Turkish system, where the local rule would give a dotless letter.
std::string lower_full(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// A missing name and a value of the wrong kind look the same to the caller, which applies its
// default to both.
std::optional<int64_t> paging_arg(const Json& args, std::string_view name) {
  const Json* v = args.is_object() ? args.find(name) : nullptr;
  if (!v) return std::nullopt;
  if (v->kind() == Json::Kind::Int) return v->as_i64();
  // An unsigned value must be checked before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 would not fit and yields nothing.
  if (v->kind() == Json::Kind::Uint) {
    auto u = v->as_u64();
    if (u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// Paging arguments are checked after the refresh, so a bad offset or limit is reported only for a
// folder that could be refreshed. Out-of-range integers are refused rather than clamped: limit 101
// is an error, while limit "101" as text falls back to 100.
std::expected<Json, ApiError> smart_files(CoreState& core, const Json& args, const std::string& id) {
  if (auto r = refresh_smart_folder(core, id); !r) return std::unexpected(std::move(r.error()));
  const int64_t offset = paging_arg(args, "offset").value_or(0);
  if (offset < 0) return std::unexpected(api_error("E_BAD_REQUEST", "err.core.offsetBelowZero", "offset 不能小于 0"));
  const int64_t limit = paging_arg(args, "limit").value_or(kDefaultLimit);
  if (limit < 1 || limit > 100) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.limitOutOfRange", "limit 必须在 1 到 100 之间"));
  }
  const std::string q(trim_white_space(arg_str(args, "q")));

  Json out = Json::object();
  {
    // One lock spans the count, the page, the copies, the exclusions and the update, so other
    // holders of the lock cannot change the data between them and total matches the items listed.
    LibraryLock lk(core);
    Db& db = lk.db();
    // Must be read before the UPDATE further down overwrites it, since isNew compares each member
    // with the previous opening.
    auto last_opened = read_smart_folder_last_opened_by_id(db, id);
    if (!last_opened) return std::unexpected(db_fail(last_opened.error()));
    std::vector<DbValue> params{DbValue(kWorkspaceId), DbValue(id)};
    std::string filter;
    // The text is matched anywhere in name plus extension, both sides lowercased: "Report" becomes
    // "%report%" and finds name "Q3-Report" with ext "pdf". An empty or blank q adds neither the
    // filter nor ?3.
    if (!q.empty()) {
      params.emplace_back("%" + lower_full(q) + "%");
      filter = " AND LOWER(f.name || '.' || f.ext) LIKE ?3";
    }
    auto total = query_count_dynamic(db,
                                     "SELECT COUNT(*) FROM smart_member m JOIN file f ON f.id=m.file_id AND "
                                     "f.deleted_at IS NULL\n                     WHERE m.workspace_id=?1 AND "
                                     "m.folder_id=?2" +
                                         filter,
                                     params);
    if (!total) return std::unexpected(db_fail(total.error()));
    // The numbers of the last two placeholders depend on the filter: with a search n is 3, giving
    // LIMIT ?4 OFFSET ?5; without one n is 2, giving ?3 and ?4. The count above had to run before
    // these two values were appended.
    const size_t n = params.size();
    params.emplace_back(limit);
    params.emplace_back(offset);
    const std::string page_sql =
        "SELECT m.file_id, m.why, m.added_at FROM smart_member m JOIN file f ON f.id=m.file_id AND f.deleted_at IS "
        "NULL\n                         WHERE m.workspace_id=?1 AND m.folder_id=?2" +
        filter +
        "\n                         ORDER BY m.added_at DESC, f.mtime DESC, f.name, f.id LIMIT ?" +
        std::to_string(n + 1) + " OFFSET ?" + std::to_string(n + 2);
    const int64_t seen = *last_opened;
    // The sort ends in f.id, so files equal in time and name still have a fixed order and
    // successive offsets do not repeat or drop rows while the data stays the same.
    auto rows = db_query_list(db, page_sql, params, [](DbRow& r) {
      return std::tuple(r.text(0), r.text(1), r.i64(2));
    });
    if (!rows) return std::unexpected(db_fail(rows.error()));
    Json items = Json::array();
    std::vector<std::string> ids;
    for (auto& [file_id, why_text, added_at] : *rows) {
      // A stored reason that does not parse, or is not an object, becomes an empty object; the row
      // is still listed, as not pinned.
      auto why = json_value_from_str(why_text);
      Json reason = why && why->is_object() ? std::move(*why) : Json::object();
      const Json* pin = reason.find("pin");
      // Taken out as a plain bool here because reason is moved into the item below, after which
      // the pin pointer must not be used.
      const bool pinned = pin && pin->is_bool() && *pin->as_bool();
      items.push(Json::object({{"addedAt", added_at},
                               {"id", file_id},
                               {"isNew", added_at > seen},
                               {"pinned", pinned},
                               {"why", std::move(reason)}}));
      ids.push_back(file_id);
    }
    auto copies = core_services(core).command.list_file_copies(db, ids);
    if (!copies) return std::unexpected(std::move(copies.error()));
    Json copy_list = Json::array();
    for (const auto& c : *copies) copy_list.push(serialize_file_copy_item(c));
    // The exclusions are neither paged nor filtered by q: each answer carries the folder's full
    // list, newest first, leaving out deleted files.
    auto excluded = db_query_list(db,
                                  "SELECT e.file_id, e.at FROM smart_exclude e JOIN file f ON f.id=e.file_id AND "
                                  "f.deleted_at IS NULL\n                     WHERE e.workspace_id=?1 AND "
                                  "e.folder_id=?2 ORDER BY e.at DESC",
                                  {kWorkspaceId, id}, [](DbRow& r) {
                                    std::string fid = r.text(0);
                                    const int64_t at = r.i64(1);
                                    return Json::object({{"at", at}, {"id", std::move(fid)}});
                                  });
    if (!excluded) return std::unexpected(db_fail(excluded.error()));
    auto u = db_execute(db, "UPDATE smart_folder SET last_opened_at=?2 WHERE id=?1",
                        {id, std::max<int64_t>(now_ms(), 0)});
    if (!u) return std::unexpected(db_fail(u.error()));
    // For example offset 100 with 40 items gives 140, so a total of 150 reports more and a total
    // of 140 does not.
    const uint64_t shown = static_cast<uint64_t>(offset) + items.size();  // both far below 2^63
    out.set("copies", std::move(copy_list));
    out.set("excluded", Json(std::move(*excluded)));
    out.set("hasMore", shown < static_cast<uint64_t>(*total));
    out.set("items", std::move(items));
    out.set("offset", offset);
    out.set("total", *total);
  }
  mark_state_changed(core);
  return out;
}

// Pin drops an exclusion and writes a pin; exclude drops a pin and writes an exclusion; unpin and
// unexclude only delete their own row. Repeating an action is harmless, since deleting an absent
// row succeeds and the insert replaces an existing one.
std::expected<Json, ApiError> smart_pin_family(CoreState& core, std::string_view action, const std::string& id,
                                               const std::string& file_id) {
  if (auto f = load_smart_folder(core, id); !f) return std::unexpected(std::move(f.error()));
  if (file_id.empty()) return std::unexpected(api_error("E_BAD_REQUEST", "err.smart.fileMissing", "缺少文件"));
  // Pin and exclusion of one file in one folder replace each other.
  const bool pin_side = action == "pin" || action == "unpin";
  const bool writes = action == "pin" || action == "exclude";
  const std::string_view removed = (action == "pin" || action == "unexclude") ? "smart_exclude" : "smart_pin";
  const std::string_view written = pin_side ? "smart_pin" : "smart_exclude";
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    const int64_t now = std::max<int64_t>(now_ms(), 0);
    auto d = db_execute(db,
                        "DELETE FROM " + std::string(removed) + " WHERE workspace_id=?1 AND folder_id=?2 AND file_id=?3",
                        {kWorkspaceId, id, file_id});
    if (!d) return std::unexpected(db_fail(d.error()));
    if (writes) {
      auto w = db_execute(db,
                          "INSERT OR REPLACE INTO " + std::string(written) +
                              "(workspace_id,folder_id,file_id,by_user,at) VALUES(?1,?2,?3,?4,?5)",
                          {kWorkspaceId, id, file_id, kLocalUserId, now});
      if (!w) return std::unexpected(db_fail(w.error()));
    }
    record_change(db, "smart_folder", id, action, file_id);
  }
  // Runs after the lock's scope has ended and after the rows are written, because the membership
  // is derived from them.
  if (auto s = sync_file_memberships(core, file_id); !s) return std::unexpected(std::move(s.error()));
  return Json();
}

}  // namespace qv
