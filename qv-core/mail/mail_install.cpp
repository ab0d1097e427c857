#include "qv-core/mail/mail_install.h"

#include "qv-core/core/services.h"

namespace qv {

void install_mail(CoreServices& services) { (void)services; }

}  // namespace qv
