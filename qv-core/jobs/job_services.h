// What the job steps ask of the subsystems beside the pipeline: the AI engine
// (installed or not, OCR, embeddings, its installation, vector removal), the
// smart folders (memberships after a file or a scan changed), the mail index
// (pending mail vectors), plus the seams the steps run through (the clock, the
// document parser, the step chosen for a job), so tests can inject a failure.
//
// Each member is filled with its least behaviour by `default_job_services`:
// the pipeline then runs as with no AI engine installed (no follow-up jobs,
// images wait for OCR). The subsystems that own a member replace it at the
// assembly point. A record is built once per core and then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/ocr.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/jobs/copy_target.h"
#include "qv-parser/parser.h"

namespace qv {

// How long a job that met the library busy past the lock wait waits before it
// is claimed again: long enough for the long write holding it (a scan's
// comparison, a backup's copy) to make headway, short enough that the file is
// read within seconds of it ending.
inline constexpr std::chrono::milliseconds kBusyLibraryRetryDelay{5'000};

// Busy put-backs one job is given before its failure is recorded as any
// other: counted apart from its tries, as many as keep it waiting about ten
// minutes, far past any write of the program's own, so only a library held
// by another program (a database browser with an unsaved edit) or a cause
// that never passes gets there.
inline constexpr int kBusyLibraryPutBacks = 120;

struct JobServices {
  // ---- AI engine ----
  // True when every engine file is present under the data folder; starts no process.
  std::function<bool(CoreState&)> engine_installed;
  // The recognised page texts; "E_CANCELLED" / "err.ai.appShuttingDown" at shutdown.
  std::function<Answer<std::vector<OcrPage>>(CoreState&, const std::string& path, uint32_t pages)> ocr_file;
  // The number of chunks whose vectors were stored (0 when the check, asked
  // inside the storing transaction, refused them).
  std::function<Answer<uint64_t>(CoreState&, const std::string& file_id, const VectorCommitCheck& check)> embed_file;
  // Installs the engine; "E_CANCELLED" when the installation was cancelled.
  std::function<Answer<void>(CoreState&)> run_engine_install_job;
  // Connection held by the caller; a failure is not reported.
  std::function<void(Db&, CoreState&, const std::string& file_id)> delete_file_vectors;

  // ---- smart folders (each reports its own failure in the log) ----
  std::function<void(CoreState&, const std::string& file_id)> match_file_to_smart_folders;
  std::function<void(CoreState&, const std::vector<std::string>& file_ids)> match_smart_folders_after_scan;
  // The files of one keyword transaction, after its commit.
  std::function<void(CoreState&, const std::vector<std::string>& file_ids)> match_files_to_smart_folders;

  // ---- mail index ----
  std::function<Answer<void>(CoreState&)> embed_pending_mail_targets;

  // ---- seams of the pipeline itself ----
  // Unix milliseconds: the claim's and the retry delays' clock.
  std::function<int64_t()> now;
  // Free bytes on the data folder's own disk (statvfs); 0 when it cannot be told.
  std::function<uint64_t(const CoreState&)> data_room;
  // Reads one document with the background limits.
  std::function<parser::ParseResult<parser::ParsedDocument>(const std::string& path)> parse_document;
  // The verified copy of one file into a storage location: the final path, or
  // "CODE:message"; "E_CANCELLED" when the options' stop flag ended it between blocks.
  std::function<std::expected<std::string, std::string>(const CopyTarget&, const std::string& source,
                                                        const CopyProgress& progress, const CopyOptions& options)>
      save_copy;
  // Told by a scan between its read of the source's rows beside the library
  // lock and the locked step that writes what differs (tests change rows
  // there); unset, nothing is told.
  std::function<void(CoreState&)> scan_rows_read;
  // Told by a scan once its look found the source's folder there, before
  // its walk (tests take a drive away there); unset, nothing is told.
  std::function<void(CoreState&)> scan_root_looked;
  // Told before each slice of a queueing written after its command answered
  // or its scan committed (tests hold the slices there); unset, nothing is told.
  std::function<void(CoreState&)> queueing_slice_begins;
  // Told before each batch of a removed source's documents and vectors
  // (tests place a stop there); unset, nothing is told.
  std::function<void(CoreState&)> source_removal_batch_begins;
  // The busy library's wait and bound (tests shorten them).
  std::chrono::milliseconds busy_library_delay = kBusyLibraryRetryDelay;
  int busy_library_put_backs = kBusyLibraryPutBacks;
  // Runs the step of a claimed job's kind.
  std::function<Answer<void>(const std::shared_ptr<CoreState>&, const ClaimedJob&)> run_step;
};

// Every member with its least behaviour; `run_step` picks the real step by kind.
JobServices default_job_services();

// The job services of the core's record.
const JobServices& job_services(const CoreState& core);

// The error of an AI step while no engine is installed.
ApiError engine_not_installed_error();

}  // namespace qv
