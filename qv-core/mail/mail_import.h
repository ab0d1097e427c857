// The import run of one account: opens the INBOX read-only, settles on one
// stored run (resumed, or newly listed), and works through at most one batch of
// its open messages: fetch, parse, summarise and score locally, index, store.
// Called by the check pass with a fresh, unopened session, which the caller logs
// out afterwards. Never writes to the mailbox, the activity log or a notice.
//
// Runs on its caller's thread; takes the library lock around each database
// step and never across a network step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/mail/mail_runs.h"
#include "qv-mail/imap.h"

namespace qv {

// A message above this is fetched as its header only: the library keeps
// summaries, not archives, and a single huge message must not stall a check.
inline constexpr uint64_t kMaxWholeMessageBytes = 31'457'280;
// Bytes of message bodies one call keeps; later messages of the call are stored
// with their header only.
inline constexpr uint64_t kCallDownloadBudget = 104'857'600;
// Messages one call works through; a larger range takes several checks.
inline constexpr int64_t kImportBatch = 500;
// Whole messages fetched in one exchange, and the sizes (as the listing gave
// them) one exchange may carry: far below the reply budget of a command. A
// larger message is fetched alone.
inline constexpr size_t kFetchTogether = 25;
inline constexpr uint64_t kFetchTogetherBytes = 8'388'608;
inline constexpr uint64_t kFetchTogetherMessageBytes = 1'048'576;
// New messages stored in one transaction.
inline constexpr size_t kStoreTogether = 25;

struct MailRunOutcome {
  enum class Kind { Completed, Unfinished, Failed } kind = Kind::Failed;
  MailRunSummary summary;          // Completed and Unfinished
  std::optional<MailIssue> issue;  // Failed always; Unfinished when it stopped on a problem or with mail left
};

// The listed messages by UID, the first of equal UIDs kept; a failure as advice.
std::expected<std::vector<MailRunItem>, MailIssue> list_mailbox_since(mail::ImapSession& session, int64_t since_ms,
                                                                      std::string_view kind);

MailRunOutcome run_mail_import(CoreState& core, const MailAccountView& account, mail::ImapSession& session,
                               const std::vector<std::string>& vip, bool manual, uint32_t days);

}  // namespace qv
