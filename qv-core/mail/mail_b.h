// The per-message mail index: every indexed message is one `mail_b_source`
// row and each searchable part of it (the body, every attachment) one
// `mail_b_target` row. A target's id is its keyword-index document id and the
// `file_id` of its vector rows, so mail parts are found beside library files;
// its pages are kept with the row so it can be indexed again without the
// mailbox.
//
// Work that changes the index (indexing a message, re-indexing a source,
// removing a message) holds the mail index lock (`MailState::index_mu`) for its
// whole run. That lock is taken before the library connection lock or the
// keyword index's lock, never while holding either; those two are never held
// together here. No lock is held while the engine embeds or recognises.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/records/mail_records.h"
#include "qv-mail/parse.h"
#include "qv-mail/summary.h"

namespace qv {

// The largest attachment that is read at all.
inline constexpr uint64_t kMailAttachmentMaxBytes = 26'214'400;
// What one call (a check's import call or a command) may write to the
// temporary area in all; shared with the fetched bodies the caller counts.
inline constexpr uint64_t kMailCallReadBudget = 104'857'600;
// Longest attachment extension kept.
inline constexpr size_t kMailExtMaxChars = 16;
// The temporary area in the data folder where attachments are parsed.
inline constexpr std::string_view kMailTempDirName = "mail-b-tmp";

// Today's date on the local clock and the local offset from UTC in seconds;
// UTC's date and no offset when the local time cannot be had.
struct LocalNow {
  mail::Date today;
  int32_t utc_offset = 0;
};
LocalNow local_now();

// One stored page of a target: its number (from 1) and text.
struct MailPage {
  uint32_t no = 0;
  std::string text;
  friend bool operator==(const MailPage&, const MailPage&) = default;
};

// What `sync_mail_target` needs of a target.
struct MailSyncTarget {
  std::string kind;   // "body" or "attachment"
  std::string label;
  std::string state;  // "keyword", "semantic", "needs_ocr", "failed", "unsupported"
  std::vector<MailPage> pages;
};

// How one synchronisation went: vectors are never a reason to fail it, so a
// failed embedding comes back here for the caller to note.
struct MailSyncOutcome {
  uint64_t vectors = 0;
  std::optional<ApiError> vector_error;
};

// The pages as compact JSON ([{"no":1,"text":"…"}]).
std::string mail_pages_to_json(const std::vector<MailPage>& pages);
// The pages of a stored column; not an array gives none, bad entries are skipped.
std::vector<MailPage> read_pages_json(std::string_view text);
// The extension after the last "." when it is 1 to 16 ASCII letters or digits,
// lower-cased; otherwise empty.
std::string mail_attachment_ext(std::string_view name);
// Whether an attachment's content type is one the index never reads.
bool is_refused_attachment_type(std::string_view content_type);
// The stored error of a failed recognition, by the failure's code.
std::string attachment_failure_text(std::string_view code);

// True when a stored message must be indexed (again): no entry, a live entry
// without live parts, or a live part still waiting for recognition. Takes the
// library lock itself.
std::expected<bool, ApiError> find_indexed_mail(CoreState& core, const MailAccountView& account,
                                                std::string_view stored_key);

// What a keyword or meaning hit on a target id refers to; none for a file id or
// a part that is not searchable. On the caller's connection, no lock taken.
DbResult<std::optional<MailTargetOpenInfo>> lookup_mail_hit_target(Db& db, std::string_view target_id);

// Brings one live target's keyword document and vectors in line with its state
// and pages. Keyword-index failures are returned; a failed embedding leaves the
// target "keyword" without vectors and is reported in the outcome.
std::expected<MailSyncOutcome, ApiError> sync_mail_target(CoreState& core, const std::string& target_id,
                                                          const MailSyncTarget& target, std::string_view subject,
                                                          bool clear_stale);

// Puts one parsed message into the index: its source row, a target per part,
// attachments parsed or recognised in a private folder under `mail-b-tmp`.
// With `skip` (a security mail) nothing is written. Attachment bytes written to
// the temporary area are added to `download_total`.
std::expected<void, ApiError> index_mail_message(CoreState& core, const MailAccountView& account,
                                                 std::string_view stored_key, uint32_t uid_validity, uint32_t uid,
                                                 const mail::ParsedMail& parsed, bool skip,
                                                 uint64_t& download_total);

// What re-indexing one source did.
struct MailReindexOutcome {
  uint64_t targets = 0;   // targets synchronised
  uint64_t vectors = 0;   // vector rows written
  std::optional<ApiError> vector_error;  // the first failed embedding
};
// Synchronises every searchable target of a live source again from its stored
// pages (holds the mail index lock).
std::expected<MailReindexOutcome, ApiError> reindex_mail_source_targets(CoreState& core,
                                                                        const std::string& source_id);

// One background pass building the vectors of targets indexed while the engine
// was missing or the AI features were off; the number of targets synchronised.
std::expected<uint64_t, ApiError> embed_pending_mail_targets(CoreState& core);

}  // namespace qv
