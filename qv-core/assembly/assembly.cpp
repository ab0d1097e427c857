#include "qv-core/assembly/assembly.h"

#include "qv-core/ai/ai_install.h"
#include "qv-core/engine/engine_install.h"
#include "qv-core/jobs/jobs_install.h"
#include "qv-core/mail/mail_install.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/platform/platform_install.h"
#include "qv-core/smart/smart_install.h"
#include "qv-core/sources/sources_install.h"

namespace qv {

std::shared_ptr<CoreServices> assemble_core_services() {
  auto s = std::make_shared<CoreServices>(default_core_services());
  // Each subsystem in turn, one line each; a later one may use what an earlier
  // one filled.
  install_sources(*s);
  install_jobs(*s);
  install_engine(*s);
  install_ai(*s);
  install_smart(*s);
  install_mail(*s);
  install_maintenance(*s);

  // The desktop last: its offline-kit check takes the kit finder as the
  // subsystems above left it.
  install_platform(*s);
  return s;
}

std::expected<std::shared_ptr<CoreState>, ApiError> open_assembled_core(const std::filesystem::path& data_dir) {
  return open_core(data_dir, assemble_core_services());
}

}  // namespace qv
