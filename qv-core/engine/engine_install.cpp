#include "qv-core/engine/engine_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_engine(CoreServices& services) { (void)services; }

}  // namespace qv
