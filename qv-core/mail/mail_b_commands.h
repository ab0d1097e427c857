// The mail index commands ("mail.b_state", "mail.b_detail", "mail.b_reindex",
// "mail.b_delete_index") and the views they answer with: a page of indexed
// messages with their parts and saved copies, or one message with a preview of
// each part. Each runs on a command thread; the views read under one library
// lock so their counts agree with their lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

// The four names; anything else is "E_BAD_CMD".
Answer<Json> dispatch_mail_index_command(CoreState& core, const std::string& name, const Json& args);

// (offset, limit) of a page: integers only, limit 100 by default; offset >= 0
// and 1 <= limit <= 100, else "E_BAD_ARGS".
Answer<std::pair<int64_t, int64_t>> read_page_args(const Json& args);

struct MailSourceSelection {
  std::vector<std::string> ids;
  int64_t total = 0;
};
// One given source (which must exist, removed or not), or a page of all
// sources newest first; with `task_view` only those with an unfinished saved
// copy. Caller holds the library lock.
Answer<MailSourceSelection> select_mail_sources(Db& db, const std::optional<std::string>& source_id, int64_t offset,
                                                int64_t limit, bool task_view);

// The reply of "mail.b_state" (detail off) and "mail.b_detail" (detail on).
Answer<Json> build_mail_index_view(CoreState& core, const Json& args, bool detail);

}  // namespace qv
