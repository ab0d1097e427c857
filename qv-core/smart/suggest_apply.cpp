// Turning the "Sort for me" groups the user ticked into smart folders: one
// folder per group, its rule the group's words, the group's other files pinned.
#include <set>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_members.h"
#include "qv-core/smart/suggest.h"

namespace qv {

namespace {

// The fallback when a group brings no accepted colour, picked by its position among the ticked
// groups. The modulo 6 below relies on the length.
constexpr std::string_view kCycle[] = {"blue", "green", "orange", "purple", "red", "gray"};
constexpr std::string_view kAccepted[] = {"red", "blue", "gray", "green", "orange", "purple"};

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// Counts characters, not bytes, so a name in Chinese gets as many characters as one in Latin
// letters and is not cut in the middle of one.
std::string first_chars(std::string_view s, size_t max_chars) {
  size_t pos = 0, chars = 0;
  while (pos < s.size() && chars < max_chars) {
    utf8_next(s, pos);
    ++chars;
  }
  return std::string(s.substr(0, pos));
}

// Lenient by design of the loop: a missing list or one that is not an array reads as empty, and
// elements that are not strings are skipped without an error.
std::vector<std::string> text_elements(const Json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list->as_array()) {
    if (const std::string* s = v.as_string()) out.push_back(*s);
  }
  return out;
}

bool has_usable_word(const Json& group) {
  if (!group.is_object()) return false;
  for (const auto& w : text_elements(group.find("words"))) {
    if (!trim_white_space(w).empty()) return true;
  }
  return false;
}

}  // namespace

// The folder limit and the words of every group are checked before the first folder is created, so
// a request refused for either reason leaves nothing behind. After that each group is handled
// fully in turn: name, folder, pins, then a sync.
std::expected<Json, ApiError> apply_suggestions(CoreState& core, const Json& args) {
  const Json* groups = arg_member(args, "groups");
  if (!groups || !groups->is_array() || groups->empty()) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.suggest.groupSelectionRequired", "请至少勾选一组"));
  }
  const auto& list = *groups->as_array();
  {
    LibraryLock lk(core);
    auto have = count_smart_folders(lk.db());
    if (!have) return std::unexpected(db_fail(have.error()));
    // The whole request is refused instead of being filled up to the limit. With a limit of 50 and
    // 48 folders present, 3 groups are too many and the message says 2 are left; the clamp keeps
    // that number from going negative.
    if (*have + static_cast<int64_t>(list.size()) > kMaxSmartFolders) {
      const int64_t left = std::max<int64_t>(kMaxSmartFolders - *have, 0);
      return std::unexpected(api_error(
          "E_LIMIT", "err.suggest.smartFolderLimitForGroups",
          fill_template("智能文件夹最多 {} 个，现在已有 {} 个，这次只能再建 {} 个。少勾几组，或先删掉不用的",
                        {"50", std::to_string(*have), std::to_string(left)}),
          Json::object({{"have", std::to_string(*have)}, {"left", std::to_string(left)}, {"max_folders", "50"}})));
    }
  }
  for (const auto& g : list) {
    if (!has_usable_word(g)) {
      return std::unexpected(
          api_error("E_BAD_REQUEST", "err.suggest.groupWordRequired", "每一组至少要有一个词作条件"));
    }
  }

  Json created = Json::array();
  // Names handed out during this call, so two ticked groups with the same name get different
  // folders.
  std::set<std::string> given;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& g = list[i];
    const std::string* raw_name = g.find("name") ? g.find("name")->as_string() : nullptr;
    // Trimmed before the cut, so leading blanks don't use up the length. A name that is missing or
    // not a string ends up empty and is refused below.
    const std::string name = first_chars(trim_white_space(raw_name ? *raw_name : ""), kMaxSmartFolderName);
    if (name.empty()) {
      return std::unexpected(api_error("E_BAD_REQUEST", "err.suggest.groupNamesRequired", "请给每一组起个名字"));
    }
    std::string candidate = name;
    // Tries "Tax", then "Tax（2）", "Tax（3）" and so on until neither this call nor the library has
    // the name. Each attempt numbers the original name, not the last candidate, so suffixes don't
    // pile up. The lock is held for one lookup at a time.
    for (uint64_t number = 1;;) {
      bool taken = given.contains(candidate);
      if (!taken) {
        LibraryLock lk(core);
        auto found = find_smart_folder_by_name(lk.db(), candidate);
        if (!found) return std::unexpected(db_fail(found.error()));
        taken = found->has_value();
      }
      if (!taken) break;
      // The base is cut so that the numbered name still fits a folder name.
      candidate = numbered_name(name, ++number, kMaxSmartFolderName);
    }
    given.insert(candidate);
    const std::string* asked = g.find("color") ? g.find("color")->as_string() : nullptr;
    std::string color(kCycle[i % 6]);
    if (asked && std::find(std::begin(kAccepted), std::end(kAccepted), *asked) != std::end(kAccepted)) color = *asked;
    Rule rule;
    rule.words = text_elements(g.find("words"));
    auto id = create_smart_folder(core, candidate, color, rule);
    if (!id) return std::unexpected(std::move(id.error()));
    // Read once the folder exists, so that files it already holds get no needless pin.
    auto members = read_folder_file_set(core, FolderTable::Member, *id);
    if (!members) return std::unexpected(std::move(members.error()));
    FileIdSet wanted;
    for (auto& f : text_elements(g.find("files"))) wanted.insert(std::move(f));
    // The file list comes from the page and may be older than the library; files deleted since the
    // suggestion are dropped here.
    auto live = filter_live_file_ids(core, wanted);
    if (!live) return std::unexpected(std::move(live.error()));
    int64_t pinned = 0;
    {
      LibraryLock lk(core);
      Db& db = lk.db();
      const int64_t now = std::max<int64_t>(now_ms(), 0);
      for (const auto& f : *live) {
        if (members->contains(f)) continue;
        // Replacing instead of plain inserting means a pin row that is already there does not make
        // the statement fail.
        auto w = db_execute(db,
                            "INSERT OR REPLACE INTO smart_pin(workspace_id,folder_id,file_id,by_user,at) "
                            "VALUES(?1,?2,?3,?4,?5)",
                            {kWorkspaceId, *id, f, kLocalUserId, now});
        if (!w) return std::unexpected(db_fail(w.error()));
        ++pinned;
      }
      record_change(db, "smart_folder", *id, "suggest_apply", fill_template("手动加入 {} 个", {std::to_string(pinned)}));
    }
    // A pin counts only once the folder's members are worked out again, so the sync has to follow
    // the inserts. It runs after the block above because `sync_smart_folder` must be called with
    // no core lock held. Without new pins nothing has changed and it is skipped.
    if (pinned > 0) {
      if (auto s = sync_smart_folder(core, *id); !s) return std::unexpected(std::move(s.error()));
    }
    // Returns the name actually given, which may be numbered or shortened compared with the one
    // asked for.
    created.push(Json::object({{"id", *id}, {"name", candidate}, {"pinned", pinned}}));
  }
  const uint64_t n = created.size();
  log_activity(core, "info", "smart", std::nullopt,
               bilingual_text(fill_template("帮我分类：按建议新建了 {} 个智能文件夹", {std::to_string(n)}),
                              fill_template("Sort for me: created {} from the suggestions",
                                            {count_phrase(n, "smart folder", "smart folders")})));
  mark_state_changed(core);
  return Json::object({{"created", std::move(created)}});
}

}  // namespace qv
