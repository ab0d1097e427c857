#include "qv-core/maintenance/maintenance_install.h"

#include "qv-core/core/services.h"
#include "qv-core/maintenance/library_diagnosis.h"
#include "qv-core/maintenance/runtime_repair.h"
#include "qv-core/maintenance/system_check.h"

namespace qv {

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
  c.describe_vcredist_exit = [](int64_t code, bool english) { return describe_vcredist_exit(code, english); };
}

}  // namespace qv
