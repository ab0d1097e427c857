#include "qv-core/jobs/jobs_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_jobs(CoreServices& services) { (void)services; }

}  // namespace qv
