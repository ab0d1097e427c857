// Plugs the job queue, its workers and steps, the task list and the availability monitor into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_jobs(CoreServices& services);

}  // namespace qv
