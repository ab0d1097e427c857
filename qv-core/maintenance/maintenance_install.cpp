#include "qv-core/maintenance/maintenance_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_maintenance(CoreServices& services) { (void)services; }

}  // namespace qv
