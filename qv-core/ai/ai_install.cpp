#include "qv-core/ai/ai_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_ai(CoreServices& services) { (void)services; }

}  // namespace qv
