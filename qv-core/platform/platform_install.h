// Fills the services' desktop members with this system's implementations:
// open and reveal, drives and free space, start with the session, source
// candidates and their estimates, and the offline-kit check.
#pragma once

namespace qv {

struct CoreServices;

void install_platform(CoreServices& services);

}  // namespace qv
