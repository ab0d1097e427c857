/*
 * Fills the command part of the services record with small lambdas that bind this subsystem's
 * functions to the real machine: its probes, clock, folder opener, repair platform and updater
 * setup. Each lambda also adapts shapes, reading JSON arguments on the way in and, for several
 * commands, turning result records into JSON on the way out. Nothing runs at installation; the
 * work happens when a command is called.
 */
#include "qv-core/maintenance/maintenance_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-base/clock.h"
#include "qv-core/maintenance/file_index_info.h"
#include "qv-core/maintenance/library_diagnosis.h"
#include "qv-core/maintenance/log_export.h"
#include "qv-core/maintenance/performance.h"
#include "qv-core/maintenance/runtime_repair.h"
#include "qv-core/maintenance/update_download.h"
#include "qv-core/maintenance/updater.h"
#include "qv-core/maintenance/system_check.h"

namespace qv {

// The lambdas capture nothing, so they hold no reference to `services` and take the core, database
// or folder from each call.
void install_maintenance(CoreServices& services) {
  CommandServices& c = services.command;
  c.run_system_check = [](const std::filesystem::path& data_dir, bool english) -> Answer<Json> {
    return serialize_system_check(run_system_check(data_dir, english, system_env_probes()));
  };
  c.repair_vcredist = [](const std::string& id, bool english) {
    return repair_vcredist(id, english, system_repair_platform());
  };
  c.check_library_db = [](const std::filesystem::path& data_dir) { return check_library_db(data_dir); };
  c.open_data_folder = [](const std::filesystem::path& data_dir) {
    return open_data_folder(data_dir, [](const std::filesystem::path& p) { return shell_open_resolved(p); });
  };
  c.export_logs = [](const std::filesystem::path& data_dir, const Json& args, const std::vector<LogEntry>& entries,
                     bool english) -> Answer<Json> {
    // The clock is read here, once per export, and becomes part of the file name.
    auto r = export_logs(data_dir, args, entries, english, now_ms());
    if (!r) return std::unexpected(r.error());
    return log_export_result_to_json_value(*r);
  };
  c.get_file_index_info = [](Db& db, const std::string& id) -> Answer<Json> {
    auto r = get_file_index_info(db, id);
    if (!r) return std::unexpected(r.error());
    return serialize_index_info(*r);
  };
  c.sample_performance = [](CoreState& core) -> std::optional<PerfSample> {
    return sample_performance(core, system_perf_probes());
  };
  c.update_get = [](CoreState& core, const Json&) -> Answer<Json> {
    return get_update_state(core, built_in_updater_setup());
  };
  c.update_set = [](CoreState& core, const Json& args) -> Answer<Json> {
    const Json* on = args.find("on");
    // A missing "on", or one that as_bool does not read as a boolean, counts as false, so only an
    // explicit true turns the check on.
    return set_update_check(core, on && on->as_bool().value_or(false));
  };
  c.update_skip = [](CoreState& core, const Json& args) -> Answer<Json> {
    const Json* v = args.find("version");
    // A missing version, or one that is not a string, is passed on as an empty string.
    const std::string* s = v ? v->as_string() : nullptr;
    return skip_update_version(core, s ? *s : std::string());
  };
  c.update_check = [](CoreState& core, const Json& args) -> Answer<Json> {
    const Json* m = args.find("manual");
    // Counts as a manual check only when "manual" is an explicit true.
    return check_for_update(core, m && m->as_bool().value_or(false), built_in_updater_setup());
  };
  c.update_download = [](CoreState& core, const Json&) -> Answer<Json> {
    return download_update(core, built_in_updater_setup());
  };
  c.update_install = [](CoreState& core, const Json& args) -> Answer<Json> {
    const Json* v = args.find("version");
    const std::string* s = v ? v->as_string() : nullptr;
    const std::filesystem::path program = program_folder();
    // An empty program folder means it is unknown and is handed over as no value, so that
    // install_update does not receive an empty path.
    return install_update(core, s ? *s : std::string(), built_in_updater_setup(), spawn_installer(),
                          program.empty() ? std::nullopt : std::optional(program));
  };
  c.describe_vcredist_exit = [](int64_t code, bool english) { return describe_vcredist_exit(code, english); };
}

}  // namespace qv
