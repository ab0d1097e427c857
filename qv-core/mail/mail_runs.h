// Import runs as stored objects: a `mail_run` row fixes which part of an
// account's INBOX is being imported and counts what happened; a `mail_run_item`
// row per listed message records how far that message got. Every state change
// is written when it happens, so a run survives lost connections, pauses and
// program exits and is continued by the next check.
//
// Every function runs with the caller holding the library lock. Failures are the
// database's own error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/records/mail_records.h"

namespace qv {

struct MailRunItem {
  int64_t received_ms = 0;
  uint32_t uid = 0;
  uint32_t size = 0;
  bool flagged = false;
};

struct MailRunSummary {
  std::string id;
  std::optional<MailIssue> issue;
  uint32_t days = 0, found = 0, fresh = 0, saved = 0;
  uint32_t uid_validity = 0;
  uint32_t last_uid = 0;  // highest UID among all the run's items
  bool manual = false;
  bool paused = false;
};

// A new pending run with its items, in one transaction; a second pending run of
// the same account fails and leaves nothing behind.
DbResult<MailRun> create_mail_run(Db& db, std::string_view account_id, uint32_t uid_validity, int64_t since_ms,
                                  bool manual, uint32_t days, bool uid_reset, const std::vector<MailRunItem>& items,
                                  int64_t now);
DbResult<void> mark_run_item_done(Db& db, std::string_view run_id, uint32_t uid, int64_t now);
// Done, and counted bad in the run.
DbResult<void> mark_run_item_bad(Db& db, std::string_view run_id, uint32_t uid, int64_t now);
// Moves a message stored under either key to the item's place (and its mail
// index entry with it); true when one was stored.
DbResult<bool> relocate_stored_message(Db& db, std::string_view account_id, uint32_t uid_validity, uint32_t uid,
                                       std::string_view stored_key, std::string_view raw_key, int64_t now);
DbResult<int64_t> count_run_items_left(Db& db, std::string_view run_id);
DbResult<MailRunSummary> build_run_summary(Db& db, std::string_view run_id, bool paused);
// Refuses while an item is open ("err.mail.unfinishedEmailUids").
std::expected<MailRunSummary, ApiError> complete_mail_run(Db& db, std::string_view run_id, int64_t now);

}  // namespace qv
