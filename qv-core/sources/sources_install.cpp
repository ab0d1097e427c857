#include "qv-core/sources/sources_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_sources(CoreServices& services) { (void)services; }

}  // namespace qv
