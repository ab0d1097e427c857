#include "qv-core/mail/mail_install.h"

#include "qv-core/core/services.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_commands.h"
#include "qv-core/mail/mail_originals.h"

namespace qv {

void install_mail(CoreServices& services) {
  services.command.dispatch_mail_command = dispatch_mail_command;
  services.background.run_mail_scheduler = [](std::shared_ptr<CoreState> core) {
    run_mail_scheduler(core, real_scheduler_clock());
  };
  services.on_demand.run_first_mail_check = [](CoreState& core, const std::string& account_id) -> Answer<void> {
    auto r = run_mail_check(core, true, account_id, std::nullopt, true);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  services.snapshot.mark_saved_mail_files = mark_saved_mail_files;
}

}  // namespace qv
