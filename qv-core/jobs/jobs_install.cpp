#include "qv-core/jobs/jobs_install.h"

#include "qv-core/core/services.h"
#include "qv-core/jobs/steps.h"

namespace qv {

void install_jobs(CoreServices& services) {
  services.background.run_next_job = [](std::shared_ptr<CoreState> core) { run_next_job(std::move(core)); };
}

}  // namespace qv
