// The job queue: every unit of background work is a row of `job`, grouped in
// batches (rows of `batch`) that the task list shows as tasks. These are the
// operations the steps and the queue commands share: inserting jobs and
// batches, finishing a job, chaining a file's OCR and embedding work behind its
// parse, cancelling a batch's pending jobs, and the kind labels, batch titles
// and retry delays.
//
// Every operation runs on the caller's library connection while the caller
// holds the core's connection lock; none opens a transaction of its own, so a
// caller inside one gets all or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/db/db.h"
#include "qv-core/records/localized_text.h"

namespace qv {

// Inserts a queued job (attempts 0, due at once) into the batch. A parse job
// of a file that has one queued already is dropped by the library itself
// (trigger `job_one_queued_read`): the file's queued read serves both.
DbResult<void> insert_job(Db& db, std::string_view batch_id, std::string_view kind,
                          std::optional<std::string_view> file_id, std::optional<std::string_view> source_id,
                          std::optional<std::string_view> location_id, int64_t now);
// Inserts a batch with its title; the new batch id.
DbResult<std::string> insert_batch(Db& db, std::string_view kind, std::optional<std::string_view> source_id,
                                   const LocalizedText& title, int64_t now);
// The job is done; its error text is cleared (the key and args stay, unread without a text).
DbResult<void> mark_job_done(Db& db, std::string_view job_id, int64_t now);
// Who asks for a follow-up: a step that has just committed a new text for the
// file, or anyone else.
enum class FollowUpCause : uint8_t { Other, NewText };
// Queues a file's next step ("ocr" or "embed") unless AI is switched off or the
// file already has such a job queued or running; joins the newest active batch
// of the kind that has nothing cancelled, else opens one. After a new text a
// running job does not count: it works from the text just replaced, and its
// result is dropped at its commit.
DbResult<void> enqueue_follow_up_job(Db& db, std::string_view kind, std::string_view file_id, int64_t now,
                                     FollowUpCause cause = FollowUpCause::Other);
// Cancels the batch's queued and held jobs, with their queued files and copies;
// the number of jobs read for cancelling.
DbResult<uint64_t> cancel_batch_jobs(Db& db, std::string_view batch_id, int64_t now);

// The kind's name in log entries; "处理" / "processing" for a kind outside the table.
std::string_view job_kind_label_zh(std::string_view kind);
std::string_view job_kind_label_en(std::string_view kind);
// The title of a batch opened for jobs queued file by file, and of the engine installation.
LocalizedText batch_title_for_kind(std::string_view kind);

// Delay before a retried parse, by the claim count that failed: 5 s, 30 s, then
// 2 min (a count of 0 or less also takes the last).
int64_t retry_delay_ms(int64_t attempts);

// Job kinds.
inline constexpr std::string_view kJobScan = "scan";
inline constexpr std::string_view kJobParse = "parse";
inline constexpr std::string_view kJobOcr = "ocr";
inline constexpr std::string_view kJobEmbed = "embed";
inline constexpr std::string_view kJobCopy = "copy";
inline constexpr std::string_view kJobEngineInstall = "engine_install";
inline constexpr std::string_view kJobReindex = "reindex";

}  // namespace qv
