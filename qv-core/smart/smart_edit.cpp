/*
 * Creates, changes, deletes and orders smart folders, and builds the folder list with its counts.
 * Edits validate their input first, write the folder row and a change record under the library
 * lock, and release it before working out members, which happens on creation and when a rule
 * changes. The time a folder was last opened decides which members count as new, so creation sets
 * it only after the first members are in. Seeding the preset goes through the same creation path
 * as a user's folder.
 */
#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/db/smart_member_counts.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_eval.h"
#include "qv-core/smart/smart_members.h"

namespace qv {

namespace {

constexpr std::string_view kPresetName = "最近 7 天新加入";

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }
// Clamped so that a clock set before 1970 stores 0 and not a negative time.
int64_t clock_ms() { return std::max<int64_t>(now_ms(), 0); }

ApiError condition_required_error() {
  return api_error("E_BAD_REQUEST", "err.smart.smartFolderConditionRequired",
                   "至少设一个条件：有这些词、文件类型、来源文件夹或时间");
}

}  // namespace

// Returns the trimmed text, which callers must store in place of their input, since that is the
// form checked for length and duplicates. It takes the library lock itself, so call it without
// holding one.
std::expected<std::string, ApiError> validate_smart_folder_name(CoreState& core, std::string_view name,
                                                                std::optional<std::string_view> own_id) {
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.smart.smartFolderNameRequired", "请给智能文件夹起个名字"));
  }
  // Length is counted in characters, not bytes: 30 Chinese characters take 90 bytes in UTF-8 and
  // still pass.
  if (utf8_length(trimmed) > kMaxSmartFolderName) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.smart.smartFolderNameTooLong", "名字最多 30 个字"));
  }
  LibraryLock lk(core);
  auto found = find_smart_folder_by_name(lk.db(), trimmed);
  if (!found) return std::unexpected(db_fail(found.error()));
  // A match is a conflict unless it is the folder being edited, so saving a folder under its
  // current name works. With no own_id, as on creation, any match is refused.
  if (*found && (!own_id || **found != *own_id)) {
    return std::unexpected(api_error("E_DUP_NAME", "err.smart.smartFolderNameTaken",
                                     fill_template("已经有一个叫「{}」的智能文件夹了，换个名字吧", {trimmed}),
                                     Json::object({{"name", trimmed}})));
  }
  return trimmed;
}

// Works in three steps with the lock released between them: insert the row, fill the members, then
// stamp the opening time. A failure in the later steps does not undo the insert.
std::expected<std::string, ApiError> create_smart_folder(CoreState& core, std::string_view name,
                                                         std::string_view color, const Rule& rule) {
  if (!rule_has_condition(rule)) return std::unexpected(condition_required_error());
  auto trimmed = validate_smart_folder_name(core, name, std::nullopt);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const std::string id = new_id();
  const int64_t now = clock_ms();
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    // Counting, choosing the sort position and inserting share one lock, so two creations cannot
    // both take the last place: with 49 folders one succeeds and the next sees 50 and is refused.
    auto count = count_smart_folders(db);
    if (!count) return std::unexpected(db_fail(count.error()));
    if (*count >= kMaxSmartFolders) {
      return std::unexpected(api_error("E_LIMIT", "err.smart.smartFolderLimitReached",
                                       fill_template("智能文件夹最多 {} 个，先删掉不用的再新建", {"50"}),
                                       Json::object({{"max_folders", "50"}})));
    }
    auto sort = next_smart_folder_sort(db);
    if (!sort) return std::unexpected(db_fail(sort.error()));
    // last_opened_at starts at 0 and is set after the sync; ?9 fills both the creation and the
    // update time.
    auto ins = db_execute(db,
                          "INSERT INTO smart_folder(id,workspace_id,name,color,rule,rule_ver,sort,last_opened_at,"
                          "created_by,created_at,updated_at)\n"
                          "             VALUES(?1,?2,?3,?4,?5,?6,?7,0,?8,?9,?9)",
                          {id, kWorkspaceId, *trimmed, color, rule_to_json(rule), 1, *sort, kLocalUserId, now});
    if (!ins) return std::unexpected(db_fail(ins.error()));
    record_change(db, "smart_folder", id, "create", *trimmed);
  }
  if (auto s = sync_smart_folder(core, id); !s) {
    // The folder is committed; a close that cut its members' work short
    // leaves them to the next start, which works out every folder not
    // current. Answering a failure would deny a folder the page then shows.
    if (core.stop.load()) return id;
    return std::unexpected(std::move(s.error()));
  }
  {
    LibraryLock lk(core);
    // New means added_at later than last_opened_at. Stamping after the sync puts the first members
    // at or before that time, so a fresh folder does not open with all its files marked new. The
    // clock is read again because the time taken before the insert would be too early.
    auto u = db_execute(lk.db(), "UPDATE smart_folder SET last_opened_at=?2 WHERE id=?1", {id, clock_ms()});
    if (!u) return std::unexpected(db_fail(u.error()));
  }
  log_activity(core, "info", "smart", std::nullopt,
               bilingual_text(fill_template("新建智能文件夹「{}」", {*trimmed}),
                              fill_template("Created smart folder \"{}\"", {*trimmed})));
  return id;
}

// The rule is parsed before anything is stored, and a missing color becomes the default; name and
// condition checks are left to create_smart_folder.
std::expected<Json, ApiError> smart_create(CoreState& core, const Json& args) {
  auto rule = parse_smart_rule(arg_member(args, "rule"));
  if (!rule) return std::unexpected(std::move(rule.error()));
  const std::string color = arg_opt_str(args, "color").value_or(std::string(kDefaultSmartColor));
  auto id = create_smart_folder(core, arg_str(args, "name"), color, *rule);
  if (!id) return std::unexpected(std::move(id.error()));
  return Json::object({{"id", *id}});
}

// A partial update: an argument that is absent leaves its column alone. Name and rule are both
// checked before the first write, so a bad rule sent with a good name changes neither.
std::expected<Json, ApiError> smart_update(CoreState& core, const Json& args, const std::string& id) {
  if (auto f = load_smart_folder(core, id); !f) return std::unexpected(std::move(f.error()));
  std::optional<std::string> name;
  if (auto given = arg_opt_str(args, "name")) {
    auto v = validate_smart_folder_name(core, *given, id);
    if (!v) return std::unexpected(std::move(v.error()));
    name = std::move(*v);
  }
  std::optional<Rule> rule;
  if (const Json* r = arg_member(args, "rule")) {
    auto parsed = parse_smart_rule(r);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Parsing alone does not ensure a condition, so the same requirement as on creation is applied
    // here; otherwise an edit could empty a folder's rule.
    if (!rule_has_condition(*parsed)) return std::unexpected(condition_required_error());
    rule = std::move(*parsed);
  }
  const auto color = arg_opt_str(args, "color");
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    // Read once so that name, color and rule changed in one request carry the same update time.
    const int64_t now = clock_ms();
    if (name) {
      auto u = db_execute(db, "UPDATE smart_folder SET name=?2, updated_at=?3 WHERE id=?1", {id, *name, now});
      if (!u) return std::unexpected(db_fail(u.error()));
    }
    if (color) {
      auto u = db_execute(db, "UPDATE smart_folder SET color=?2, updated_at=?3 WHERE id=?1", {id, *color, now});
      if (!u) return std::unexpected(db_fail(u.error()));
    }
    if (rule) {
      auto u = db_execute(db, "UPDATE smart_folder SET rule=?2, rule_ver=?3, updated_at=?4 WHERE id=?1",
                          {id, rule_to_json(*rule), 1, now});
      if (!u) return std::unexpected(db_fail(u.error()));
    }
    record_change(db, "smart_folder", id, "update", json_write(args));
  }
  // Only the rule decides here whether members are worked out again; a new name or color leaves
  // them as they are. The sync must follow the write, as it is given just the id and not the new
  // rule.
  if (rule) {
    if (auto s = sync_smart_folder(core, id); !s) return std::unexpected(std::move(s.error()));
  }
  mark_state_changed(core);
  return Json();
}

// The folder row is kept and marked with deleted_at, which takes it out of the list, while its
// member rows are really removed. The files themselves are not touched, nor are the folder's pin
// and exclusion rows.
std::expected<Json, ApiError> smart_delete(CoreState& core, const std::string& id) {
  if (auto f = load_smart_folder(core, id); !f) return std::unexpected(std::move(f.error()));
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    auto u = db_execute(db, "UPDATE smart_folder SET deleted_at=?2 WHERE workspace_id=?1 AND id=?3",
                        {kWorkspaceId, clock_ms(), id});
    if (!u) return std::unexpected(db_fail(u.error()));
    auto d = db_execute(db, "DELETE FROM smart_member WHERE workspace_id=?1 AND folder_id=?2", {kWorkspaceId, id});
    if (!d) return std::unexpected(db_fail(d.error()));
    record_change(db, "smart_folder", id, "delete", "");
  }
  log_activity(core, "info", "smart", std::nullopt,
               bilingual_text("删除了一个智能文件夹（文件不受影响）", "Deleted a smart folder (files are not affected)"));
  mark_state_changed(core);
  return Json();
}

// Each folder's sort becomes its index in ids. Folders not named keep their old value, an unknown
// id updates no row and is no error, and for a repeated id the last position wins: a, b, a leaves
// b at 1 and a at 2. Missing or empty ids change nothing.
std::expected<Json, ApiError> smart_reorder(CoreState& core, const Json& args) {
  std::vector<std::string> ids;
  if (const Json* v = arg_member(args, "ids")) {
    auto list = strings_from_json_value(*v);
    if (!list) return std::unexpected(bad_request_error(list.error()));
    ids = std::move(*list);
  }
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    // One transaction covers the whole list, so a failure halfway cannot leave a mix of old and
    // new positions. IMMEDIATE asks for the write lock up front, before the first update.
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_fail(b.error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      auto u = db_execute(db, "UPDATE smart_folder SET sort=?3 WHERE workspace_id=?1 AND id=?2",
                          {kWorkspaceId, ids[i], static_cast<int64_t>(i)});
      if (!u) {
        // The transaction must be closed before returning, or the connection would stay inside it
        // for its next user.
        db_rollback_quietly(db);
        return std::unexpected(db_fail(u.error()));
      }
    }
    if (auto c = db_commit(db); !c) return std::unexpected(db_fail(c.error()));
  }
  mark_state_changed(core);
  return Json();
}

// Both queries return the same eight columns in the same order, so one row reader serves them.
// Each count is all members less those whose file is deleted: 12 members with 2 deleted files give
// 10. The new count does the same for members added after the last opening. In the kept form
// coalesce turns an absent count row into 0, and CROSS JOIN makes SQLite start from the deleted
// files. The caller holds the connection, so no lock is taken here.
DbResult<std::vector<Json>> list_smart_folders(Db& db) {
  // The members counted over again; only where the kept counts are not there.
  constexpr std::string_view kCountingSql =
      "SELECT s.id, s.name, s.color, s.rule, s.sort,\n"
      "           (SELECT COUNT(*) FROM smart_member m WHERE m.workspace_id=s.workspace_id AND m.folder_id=s.id)\n"
      "           - (SELECT COUNT(*) FROM file f JOIN smart_member m\n"
      "                ON m.workspace_id=f.workspace_id AND m.folder_id=s.id AND m.file_id=f.id\n"
      "               WHERE f.workspace_id=s.workspace_id AND f.deleted_at IS NOT NULL),\n"
      "           (SELECT COUNT(*) FROM smart_member m\n"
      "             WHERE m.workspace_id=s.workspace_id AND m.folder_id=s.id AND m.added_at > s.last_opened_at)\n"
      "           - (SELECT COUNT(*) FROM file f JOIN smart_member m\n"
      "                ON m.workspace_id=f.workspace_id AND m.folder_id=s.id AND m.file_id=f.id\n"
      "               WHERE f.workspace_id=s.workspace_id AND f.deleted_at IS NOT NULL AND m.added_at > "
      "s.last_opened_at),\n"
      "           (SELECT COUNT(*) FROM smart_exclude e WHERE e.workspace_id=s.workspace_id AND e.folder_id=s.id)\n"
      "         FROM smart_folder s WHERE s.workspace_id=?1 AND s.deleted_at IS NULL ORDER BY s.sort, s.created_at";
  // The kept counts, less the members whose file is deleted: those are found
  // in one pass from the deleted files (the partial index of them), each
  // file's memberships by its own index, never from the members.
  constexpr std::string_view kKeptSql =
      "SELECT s.id, s.name, s.color, s.rule, s.sort,\n"
      "           coalesce(c.n,0) - coalesce(d.n,0), coalesce(c.fresh,0) - coalesce(d.fresh,0),\n"
      "           (SELECT COUNT(*) FROM smart_exclude e WHERE e.workspace_id=s.workspace_id AND e.folder_id=s.id)\n"
      "         FROM smart_folder s LEFT JOIN smart_member_count c ON c.workspace_id=s.workspace_id AND c.folder_id=s.id\n"
      "         LEFT JOIN (SELECT m.folder_id AS folder_id, COUNT(*) AS n,\n"
      "                           SUM(m.added_at > (SELECT o.last_opened_at FROM smart_folder o\n"
      "                                              WHERE o.id=m.folder_id AND o.workspace_id=m.workspace_id)) AS fresh\n"
      "                      FROM file f CROSS JOIN smart_member m ON m.workspace_id=f.workspace_id AND m.file_id=f.id\n"
      "                     WHERE f.workspace_id=?1 AND f.deleted_at IS NOT NULL GROUP BY m.folder_id) d\n"
      "           ON d.folder_id=s.id\n"
      "        WHERE s.workspace_id=?1 AND s.deleted_at IS NULL ORDER BY s.sort, s.created_at";
  auto kept = smart_member_counts_kept(db);
  // A failed check counts as not kept, so the list falls back to the slower query instead of
  // failing.
  const std::string_view kSql = kept && *kept ? kKeptSql : kCountingSql;
  return db_query_list(db, kSql, {kWorkspaceId}, [](DbRow& r) {
    std::string id = r.text(0), name = r.text(1), color = r.text(2), rule = r.text(3);
    const int64_t sort = r.i64(4), count = r.i64(5), fresh = r.i64(6), excluded = r.i64(7);
    // A stored rule that does not parse is shown as an empty object, so one damaged row does not
    // cost the user the whole folder list.
    auto rule_value = json_value_from_str(rule);
    return Json::object({{"color", color},
                         {"count", count},
                         {"excluded", excluded},
                         {"id", id},
                         {"name", name},
                         {"newCount", fresh},
                         {"rule", rule_value ? std::move(*rule_value) : Json::object()},
                         {"sort", sort}});
  });
}

// The flag, not the folder's presence, decides whether to seed, so a user who deletes the preset
// does not get it back at the next call.
std::expected<void, ApiError> seed_preset_smart_folders(CoreState& core) {
  {
    LibraryLock lk(core);
    // Scoped so the lock is released before create_smart_folder takes it again. A setting with no
    // value reads as not seeded.
    if (setting_get_bool(lk.db(), kSettingSmartSeeded).value_or(false)) return {};
  }
  Rule preset;
  preset.time = TimeRule{"added_days", 7, 0, 0};
  auto id = create_smart_folder(core, kPresetName, "green", preset);
  if (!id) return std::unexpected(std::move(id.error()));
  LibraryLock lk(core);
  // Written only after the folder was created, so a failed creation leaves the flag unset and a
  // later call tries again.
  if (auto w = setting_put_bool(lk.db(), kSettingSmartSeeded, true); !w) return std::unexpected(db_fail(w.error()));
  return {};
}

}  // namespace qv
