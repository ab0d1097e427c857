#include "qv-core/smart/smart_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_smart(CoreServices& services) { (void)services; }

}  // namespace qv
