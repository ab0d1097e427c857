#include "qv-core/engine/engine_install.h"

#include "qv-core/core/services.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"

namespace qv {

void install_engine(CoreServices& services) {
  services.on_demand.engine_request = [](CoreState& core, const std::string& method, const Json& params,
                                         std::chrono::seconds timeout, uint8_t priority) {
    return engine_request(core, method, params, timeout, priority);
  };
  services.command.engine_installed = [](CoreState& core) { return engine_installed(core); };
  services.command.reset_engine_process = [](CoreState& core) { reset_engine_process(core); };
  services.background.shutdown_engine = [](CoreState& core) { shutdown_engine(core); };
  services.background.reset_engine_process = [](CoreState& core) { reset_engine_process(core); };
}

}  // namespace qv
