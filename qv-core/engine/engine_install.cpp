// File-system calls here are direct: it reads only the system's own files (/proc/self/exe).
#include "qv-core/engine/engine_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-core/engine/engine_check.h"
#include "qv-core/engine/engine_idle.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/install_job.h"
#include "qv-core/engine/install_progress.h"
#include "qv-core/engine/kits.h"
#include "qv-core/engine/manifest.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-core/engine/ocr.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/engine/engine_process.h"

namespace qv {

// Fills the services record with this subsystem's functions, so that commands, snapshots,
// background threads and job steps reach the engine through the record's members. Most entries are
// thin lambdas that forward to a function of the same name and keep no state of their own. The
// exceptions work out download sizes, parts and offline kits, and two of them cache their answer
// in a static for the whole run. Nothing is started here: the engine is touched only when a member
// is called later.
void install_engine(CoreServices& services) {
  // This is the plain request. warm_up_engine doesn't use this member: it builds its own
  // OnDemandServices, whose request also fills the vector cache after a successful reply.
  services.on_demand.engine_request = [](CoreState& core, const std::string& method, const Json& params,
                                         std::chrono::seconds timeout, uint8_t priority) {
    return engine_request(core, method, params, timeout, priority);
  };
  services.command.check_engine = [](CoreState& core) { return check_engine(core); };
  services.command.warm_up_engine = [](CoreState& core) { return warm_up_engine(core); };
  services.command.has_engine_fault = [](CoreState& core) { return has_engine_fault(core); };
  // The snapshot receives a copy of the fault's text, while the command member above answers only
  // whether there is one.
  services.snapshot.engine_fault = [](CoreState& core) { return engine_fault_snapshot(core); };
  // The monitor takes the shared pointer by value, so the core stays alive until its loop has seen
  // the stop flag and returned.
  services.background.run_engine_idle_monitor = [](std::shared_ptr<CoreState> core) {
    run_engine_idle_monitor(std::move(core));
  };
  // The size and the parts come from the list compiled into this program: the
  // same for every data folder and for the program's whole run, so they are
  // read once rather than at every snapshot.
  services.command.engine_download_size_mb = [](CoreState& core) {
    // The first call's data folder is the one used; later calls skip the initializer, and C++ runs
    // it once even when threads arrive together.
    static const uint32_t mb = engine_download_size_mb(engine_paths(core.data_dir));
    return mb;
  };
  services.command.find_offline_kits = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, an empty path is passed on instead of a folder taken from a
    // failed result.
    return find_offline_kits({}, ec ? std::filesystem::path() : self.parent_path());
  };
  services.command.engine_kit_missing = [](CoreState& core) -> std::optional<ApiError> {
    const std::filesystem::path program = engine_program_folder(core);
    auto items = engine_download_items(engine_paths(core.data_dir, program));
    // An error is returned only when the item list was read, no item has a download source and no
    // kit turns up beside the program. The kit search stands last, so short-circuiting spares it
    // whenever an earlier test already settles the answer.
    if (!items || has_download_source(*items) || !find_offline_kits({}, program).empty()) return std::nullopt;
    return kit_not_found_error(program);
  };
  services.command.engine_parts = [](CoreState& core) {
    // Paths below the engine folder, whichever data folder holds it.
    static const std::vector<EnginePart> parts = [&core] {
      const EnginePaths paths = engine_paths(core.data_dir);
      std::vector<EnginePart> out;
      if (auto items = engine_download_items(paths)) {
        // Each destination is cut down to its part below the engine root and written with forward
        // slashes: <data>/engine/models/ocr/a.onnx becomes models/ocr/a.onnx. The cached list
        // therefore holds no trace of the data folder it was built from.
        for (const DownloadItem& it : *items)
          out.push_back({it.dest.lexically_relative(paths.root).generic_string(), it.bytes});
      }
      return out;
    }();
    return parts;
  };
  services.snapshot.offline_kit_available = [] { return offline_kit_available(); };
  services.snapshot.offline_kit_answers = [] { return offline_kit_answers(); };
  services.snapshot.offline_kit_looking = [] { return offline_kit_looking(); };
  services.snapshot.engine_install_progress = [](CoreState& core) { return engine_install_progress(core); };
  services.command.engine_installed = [](CoreState& core) { return engine_installed(core); };
  services.command.reset_engine_process = [](CoreState& core) { reset_engine_process(core); };
  services.background.shutdown_engine = [](CoreState& core) { shutdown_engine(core); };
  // The same function is set in both the command and the background record, since each group of
  // callers has its own member to call.
  services.background.reset_engine_process = [](CoreState& core) { reset_engine_process(core); };
  services.command.search_by_meaning = [](CoreState& core, const std::string& query, uint32_t files,
                                          uint32_t per_file) { return search_by_meaning(core, query, files, per_file); };

  // What the job steps ask of the engine.
  services.jobs.engine_installed = [](CoreState& core) { return engine_installed(core); };
  services.jobs.ocr_file = [](CoreState& core, const std::string& path, uint32_t pages) {
    return ocr_file(core, path, pages);
  };
  services.jobs.run_engine_install_job = [](CoreState& core) { return run_engine_install_job(core); };
  services.jobs.embed_file = [](CoreState& core, const std::string& file_id, const VectorCommitCheck& check) {
    return embed_file(core, file_id, check);
  };
  // The caller passes in the database connection, so the deletion runs on the one it is already
  // using.
  services.jobs.delete_file_vectors = [](Db& db, CoreState& core, const std::string& file_id) {
    delete_file_vectors(db, core, file_id);
  };
}

}  // namespace qv
