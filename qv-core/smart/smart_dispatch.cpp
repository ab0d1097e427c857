/*
 * Routes a command name to its handler after reading the id and fileId texts that several handlers
 * share; a name that matches nothing is answered with an error carrying that name.
 */
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/texts.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/suggest.h"

namespace qv {

std::expected<Json, ApiError> handle_smart_command(CoreState& core, const std::string& name, const Json& args) {
  const std::string id = arg_str(args, "id");
  const std::string file_id = arg_str(args, "fileId");
  if (name == "smart.create") return smart_create(core, args);
  if (name == "smart.update") return smart_update(core, args, id);
  if (name == "smart.delete") return smart_delete(core, id);
  if (name == "smart.reorder") return smart_reorder(core, args);
  if (name == "smart.files") return smart_files(core, args, id);
  for (std::string_view action : {"pin", "unpin", "exclude", "unexclude"}) {
    // The length test makes the match exact: "smart.unpin" also ends with "pin", but has 11
    // characters where 6 + 3 = 9 are needed, so it goes on to the "unpin" entry.
    if (name.size() == 6 + action.size() && name.ends_with(action) && name.starts_with("smart.")) {
      return smart_pin_family(core, action, id, file_id);
    }
  }
  if (name == "smart.preview") return smart_preview(core, args);
  if (name == "smart.suggest") return suggest_groups(core, args);
  if (name == "smart.suggest_apply") return apply_suggestions(core, args);
  return std::unexpected(api_error("E_UNKNOWN_CMD", "err.smart.commandUnknown",
                                   fill_template("不认识的命令：{}", {name}), Json::object({{"cmd", name}})));
}

}  // namespace qv
