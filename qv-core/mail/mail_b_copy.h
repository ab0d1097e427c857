// Saved mail copies as tasks: the `mail_b_copy` row of each (message, storage
// location) pair and its status machine; requesting, retrying, cancelling and
// settling a copy; the process-wide set of copies in progress (`ActiveCopies`);
// failing copies whose job thread is gone, and the recovery the core runs once
// when it opens. The work of one copy is the job in mail_b_copy_job.h.
//
// Locks: the library connection lock is taken per group of statements and may
// be held while the `ActiveCopies` mutex is taken, never the other way round.
// No lock is held while copied files are read and hashed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/records/copy_manifest.h"
#include "qv-core/state/on_demand.h"

namespace qv {

// The text written on a copy whose job ended with the program.
inline constexpr std::string_view kCopyInterruptedText = "上次收藏在关闭前中断；可以重试。";
// The text written on a cancelled copy.
inline constexpr std::string_view kCopyCancelledText = "收藏已取消；已验证部分保留。";

// ---- copies in progress ----

// The key of one copy in the process-wide set: the data folder in absolute form
// (links not resolved), the workspace and the copy id. A copy row is unique per
// (source, location), so its id names the pair.
MailCopyKey mail_copy_key(const std::filesystem::path& data_dir, std::string_view copy_id);
// Whether a job thread owns the copy now; true for an instant only.
bool is_copy_active(const MailCopyKey& key);
// Takes the key out of the set; called by the job thread once its clean-up is done.
void release_active_copy(const MailCopyKey& key);

// A key taken into the set by a request or a retry before it writes "queued",
// so a row is never left queued without the thread that will run it. Released
// on destruction unless handed to the thread.
class ActiveCopyClaim {
 public:
  explicit ActiveCopyClaim(MailCopyKey key) : key_(std::move(key)) {}
  ActiveCopyClaim(ActiveCopyClaim&& o) noexcept : key_(std::move(o.key_)), held_(o.held_) { o.held_ = false; }
  ActiveCopyClaim& operator=(ActiveCopyClaim&& o) noexcept {
    if (this != &o) {
      if (held_) release_active_copy(key_);
      key_ = std::move(o.key_);
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  ~ActiveCopyClaim();
  const MailCopyKey& key() const { return key_; }
  // The thread now owns the key; it releases it after its clean-up.
  MailCopyKey hand_over() {
    held_ = false;
    return key_;
  }

 private:
  MailCopyKey key_;
  bool held_ = true;
};
// Inserts the key; none when it was already present (a job thread owns the copy).
std::optional<ActiveCopyClaim> claim_active_copy(const MailCopyKey& key);

// ---- readers ----

struct CopyRow {
  std::string source_id, location_id, status, manifest;
};
// "E_NOT_FOUND" (err.mailcopy.savedCopyTaskMissing) without a row. Caller holds the library lock.
Answer<CopyRow> load_copy(Db& db, std::string_view copy_id);

struct CopyWithLocation {
  std::string status;
  Manifest manifest;  // the empty manifest when the stored text is unreadable
  std::string location_kind, location_target, location_status;
};
// The copy with its live location; "E_NOT_FOUND" (err.mailcopy.saveCopyTaskOrLocationMissing)
// when either is missing. Takes the library lock itself.
Answer<CopyWithLocation> load_copy_with_location(CoreState& core, std::string_view copy_id);

// A stored text of version 1, or none.
std::optional<Manifest> parse_copy_manifest(std::string_view text);

// ---- row operations shared by the job and the commands ----

enum class CopyJobOutcome { Complete, Cancelled, Interrupted };

// True exactly when the row's status is "cancelled"; a missing row gives false.
Answer<bool> read_copy_cancelled(CoreState& core, std::string_view copy_id);
// Interrupted when the core stops (the row is not read then), Cancelled when
// the row was cancelled, else none.
Answer<std::optional<CopyJobOutcome>> check_copy_interrupt(CoreState& core, std::string_view copy_id);
// One write to the copy rows under the library lock; the rows it changed. A
// change is pushed to the page with the next state.
Answer<int64_t> write_copy_row(CoreState& core, std::string_view sql, std::initializer_list<DbValue> params);
// Progress (at most 99), manifest and a cleared error on a running row; whether it changed.
Answer<bool> write_copy_checkpoint(CoreState& core, std::string_view copy_id, uint32_t progress,
                                   const Manifest& manifest);
// Progress (at most 99) on a running row; failures are ignored.
void write_copy_progress(CoreState& core, std::string_view copy_id, uint32_t figure);
// The final cancelled state whatever the status: progress (at most 100), the
// manifest, the cancel text and no destination.
Answer<void> write_copy_cancelled(CoreState& core, std::string_view copy_id, uint32_t progress,
                                  const Manifest& manifest);
// The parts whose recorded destination still verifies in the target folder.
uint32_t count_verified_parts(const std::filesystem::path& target, const Manifest& manifest);

// ---- tasks ----

// Creates or reuses the pair's row and queues it with a job thread, unless it
// runs already, is complete and still verifies, or is historical; {id}.
Answer<Json> start_saved_copy(const std::shared_ptr<CoreState>& core, std::string_view source_id,
                              std::string_view location_id);
// Queues the copy again with a job thread unless it runs or is complete and
// still verifies; {id}. "E_HISTORICAL" for a migrated row.
Answer<Json> retry_saved_copy(const std::shared_ptr<CoreState>& core, std::string_view copy_id);
// Cancels a copy that is not complete or historical; a running job ends itself
// at its next check, otherwise the verified share is written at once. Null.
Answer<Json> cancel_saved_copy(CoreState& core, std::string_view copy_id);
// Starts the copy's job thread with the claim the caller took; when the system
// refuses the thread the key is released and the copy settled as failed.
void start_copy_thread(const std::shared_ptr<CoreState>& core, const std::string& copy_id, ActiveCopyClaim claim);

// Closes a copy whose job ended with `error`: "partial_failed" with the verified
// share, or "failed"; a row no longer queued or running is left alone. Logs a warning.
void settle_unfinished_copy(CoreState& core, std::string_view copy_id, const ApiError& error);
// Fails running copies (and with `include_queued` queued ones) that are not in
// progress, removing their staging folders; the number failed.
std::expected<int64_t, ApiError> fail_orphaned_copies(CoreState& core, bool include_queued);

// Removes staging folders named after existing copies, then fails every
// "running" or "queued" copy; the number failed. Runs during the core open.
std::expected<int64_t, ApiError> recover_interrupted_copies(CoreState& core);

}  // namespace qv
