// Plugs sources, files, live watching, notes and verified copies into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_sources(CoreServices& services);

}  // namespace qv
