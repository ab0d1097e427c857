// File-system calls here are direct: it touches only the data folder (the library's own files).
// The least behaviour of the services the pipeline asks of the AI engine, the
// smart folders and the mail index: as if no engine were installed.
#include "qv-core/jobs/job_services.h"

#include <sys/statvfs.h>

#include "qv-base/clock.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/steps.h"

namespace qv {

ApiError engine_not_installed_error() {
  return api_error("E_MODEL_MISSING", "err.ai.engineNotInstalled", "AI 引擎还没安装");
}

JobServices default_job_services() {
  JobServices s;
  s.engine_installed = [](CoreState&) { return false; };
  s.ocr_file = [](CoreState&, const std::string&, uint32_t) -> Answer<std::vector<OcrPage>> {
    return std::unexpected(engine_not_installed_error());
  };
  s.embed_file = [](CoreState&, const std::string&, const VectorCommitCheck&) -> Answer<uint64_t> {
    return std::unexpected(engine_not_installed_error());
  };
  s.run_engine_install_job = [](CoreState&) -> Answer<void> { return std::unexpected(not_available_error()); };
  s.delete_file_vectors = [](Db& db, CoreState&, const std::string& file_id) {
    (void)db_execute(db, "DELETE FROM vec_chunk WHERE workspace_id=?1 AND file_id=?2", {kWorkspaceId, file_id});
  };
  s.match_file_to_smart_folders = [](CoreState&, const std::string&) {};
  s.match_smart_folders_after_scan = [](CoreState&, const std::vector<std::string>&) {};
  s.match_files_to_smart_folders = [](CoreState&, const std::vector<std::string>&) {};
  s.embed_pending_mail_targets = [](CoreState&) -> Answer<void> { return {}; };
  s.now = [] { return now_ms(); };
  s.data_room = [](const CoreState& core) -> uint64_t {
    struct statvfs v {};
    if (::statvfs(core.data_dir.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  };
  s.parse_document = [](const std::string& path) { return parser::parse_with_worker_limits(path); };
  s.save_copy = [](const CopyTarget& t, const std::string& source, const CopyProgress& progress,
                   const CopyOptions& options) { return qv::save_copy(t, source, progress, options); };
  s.run_step = [](const std::shared_ptr<CoreState>& core, const ClaimedJob& job) { return run_job_step(core, job); };
  return s;
}

const JobServices& job_services(const CoreState& core) { return core_services(core).jobs; }

}  // namespace qv
