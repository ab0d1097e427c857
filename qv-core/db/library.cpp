// The change log: an append-only record of what the user changed.
#include "qv-core/db/library.h"

#include "qv-base/clock.h"

namespace qv {

void record_change(Db& db, std::string_view entity, std::string_view entity_id, std::string_view action,
                   std::string_view detail) {
  static constexpr std::string_view kSql =
      "INSERT INTO change_log(workspace_id,user_id,entity,entity_id,action,detail,at) VALUES(?1,?2,?3,?4,?5,?6,?7)";
  (void)db_execute(db, kSql, {kWorkspaceId, kLocalUserId, entity, entity_id, action, detail, now_ms()});
}

}  // namespace qv
