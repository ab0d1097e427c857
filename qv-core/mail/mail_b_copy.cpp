// Recovery of saved mail copies when the core opens.
#include "qv-core/mail/mail_b_copy.h"

#include <filesystem>

#include "qv-base/clock.h"
#include "qv-core/core/log.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_b_copy_stage.h"

namespace qv {
namespace fs = std::filesystem;

std::expected<int64_t, ApiError> recover_interrupted_copies(CoreState& core) {
  // 1. Leftover staging folders of known copies; anything else under the root
  // (other names, links, files) is left alone.
  std::error_code ec;
  const fs::path data_abs = fs::absolute(core.data_dir, ec);
  const fs::path root = core.data_dir / kCopyStageDirName;
  if (!ec && fs::absolute(root, ec) == data_abs / kCopyStageDirName && !ec) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    for (const std::string& name : names) {
      if (!is_stage_safe_copy_id(name)) continue;
      bool known = false;
      {
        LibraryLock lk(core);
        auto row = read_mail_copy_source_location(lk.db(), name);
        if (!row) return std::unexpected(db_error_to_api_error(row.error()));
        known = row->has_value();
      }
      // No copy is in progress while the core opens.
      if (known) remove_copy_stage_dir(core.data_dir, name);
    }
  }

  // 2. Copies whose job ended with the earlier run.
  std::vector<InterruptedCopy> rows;
  {
    LibraryLock lk(core);
    auto r = read_interrupted_mail_copy(lk.db(), true);
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
    rows = std::move(*r);
  }
  int64_t failed = 0;
  for (const InterruptedCopy& c : rows) {
    int64_t changed = 0;
    {
      LibraryLock lk(core);
      auto u = db_execute(lk.db(),
                          "UPDATE mail_b_copy SET status='failed',error=?1,updated_at=?2 WHERE workspace_id=?3 "
                          "AND id=?4 AND (status='running' OR (?5 AND status='queued'))",
                          {kCopyInterruptedText, now_ms(), kWorkspaceId, c.id, 1});
      if (!u) return std::unexpected(db_error_to_api_error(u.error()));
      changed = *u;
    }
    if (changed > 0) {
      remove_copy_stage_dir(core.data_dir, c.id);
      ++failed;
    }
  }
  if (failed > 0) mark_state_changed(core);
  return failed;
}

}  // namespace qv
