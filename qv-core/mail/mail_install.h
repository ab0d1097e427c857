// Plugs mail accounts and checks, the mail index and saved mail copies into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_mail(CoreServices& services);

}  // namespace qv
