// Plugs the environment check, library diagnosis, log export, performance figures, index details and updates into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_maintenance(CoreServices& services);

}  // namespace qv
