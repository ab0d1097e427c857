// The job of one saved mail copy: it claims the queued row, fetches the
// original again from the account's INBOX over a read-only session, has the
// mail saver write it into the copy's staging folder, records what was written
// as the manifest, places every part in the storage location with the Internet
// zone mark, verifies each by size and SHA-256, and writes the row's final
// state. Runs on the copy's own `qv-mail-b-copy` thread, its steps on the
// location's drive on `qv-mail-copy` threads beside it; the library lock is
// taken for one statement at a time, never across the fetch or a file copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/records/copy_manifest.h"
#include "qv-mail/imap.h"
#include "qv-mail/parse.h"
#include "qv-mail/save.h"
#include "qv-mail/score.h"

namespace qv {

// Largest original a copy fetches.
inline constexpr uint64_t kCopyOriginalMaxBytes = 31'457'280;
// Largest attachment a copy keeps.
inline constexpr uint64_t kCopyAttachmentMaxBytes = 26'214'400;
// What one copy may stage in all.
inline constexpr uint64_t kCopyStagedMaxBytes = 62'914'560;

// What the job knows of its copy before it starts.
struct LoadedCopyJob {
  MailCopyJob row;  // the copy, its message locator and its account
  std::string location_kind, location_target, location_status;
  Manifest manifest;  // the stored one; empty when unreadable
};
// The copy with its message, live account and live location; the locator's
// UID validity and UID must fit 32 bits. Takes the library lock itself.
Answer<LoadedCopyJob> load_mail_copy_job(CoreState& core, std::string_view copy_id);

struct FetchedOriginal {
  mail::ParsedMail parsed;
  std::string raw;
  mail::MailScore score;
  std::string summary_text;
};
ApiError copy_error_from_imap(const mail::ImapError& e);
// Fetches the message again read-only and checks it is still the one indexed
// and no security mail.
Answer<FetchedOriginal> fetch_copy_original(CoreState& core, const LoadedCopyJob& job);
// The parts the saver wrote in the message folder, in order, with sizes and
// digests, and what it left out.
Answer<Manifest> build_copy_manifest(const std::filesystem::path& message_folder, const mail::SavedMail& saved);

struct CopyLocation {
  std::string id, kind, target, status;
};
// `count_verified_parts` on a thread beside the caller; none when the
// location's drive stopped answering or the program stops meanwhile.
std::optional<uint32_t> count_verified_parts_within(CoreState& core, const std::filesystem::path& target,
                                                    const Manifest& manifest);
// `verify_complete_copy` the same way.
std::optional<bool> verify_complete_copy_within(CoreState& core, const std::filesystem::path& target,
                                                const Manifest& manifest);

// Places every part not yet verified in the location, marks and verifies it and
// records its destination, with progress on the row. Each step on the
// location's drive runs beside the caller: a stop ends it at once
// (`Interrupted`, the row left running for the next start's recovery), and a
// drive that stops answering fails it as an unreachable location.
Answer<CopyJobOutcome> copy_parts_to_location(CoreState& core, std::string_view copy_id, const CopyLocation& location,
                                              const std::filesystem::path& message_folder, Manifest& manifest);
// "complete" with progress 100 on a running row; whether it changed.
Answer<bool> write_copy_complete(CoreState& core, std::string_view copy_id, const Manifest& manifest,
                                 const std::optional<std::string>& original_dest);

// The whole job; an error leaves the row for the thread to settle.
Answer<CopyJobOutcome> run_mail_copy_job(CoreState& core, std::string_view copy_id);

}  // namespace qv
