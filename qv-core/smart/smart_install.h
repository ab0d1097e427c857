// Plugs smart folders, "Sort for me" and duplicates into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_smart(CoreServices& services);

}  // namespace qv
