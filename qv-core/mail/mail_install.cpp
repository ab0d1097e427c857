/*
 * Assigns functions and small adapter lambdas to the command, background, on-demand, snapshot, job
 * and hook members of the services record. No mail work is done during the call itself; it starts
 * when the core later calls one of these members. Where a mail function returns a value its member
 * has no place for, the adapter drops the value and passes the error on unchanged.
 */
#include "qv-core/mail/mail_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_b_commands.h"
#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/mail/mail_b_copy_commands.h"
#include "qv-core/mail/mail_b_copy_job.h"
#include "qv-core/mail/mail_b_copy_stage.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_commands.h"
#include "qv-core/mail/mail_originals.h"

namespace qv {

void install_mail(CoreServices& services) {
  services.command.dispatch_mail_command = dispatch_mail_command;
  // The shared pointer is taken by value, so the core, and the `stop` member the clock is built
  // from, outlive the scheduler's run.
  services.background.run_mail_scheduler = [](std::shared_ptr<CoreState> core) {
    run_mail_scheduler(core, real_scheduler_clock(core->stop));
  };
  services.on_demand.run_first_mail_check = [](CoreState& core, const std::string& account_id) -> Answer<void> {
    auto r = run_mail_check(core, true, account_id, std::nullopt, true);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  services.snapshot.read_saved_mail_marks =
      [](Db& db, const std::vector<FileItem>& items) -> Answer<std::function<void(std::vector<FileItem>&)>> {
    auto marks = read_saved_mail_marks(db, items);
    if (!marks) return std::unexpected(marks.error());
    // The marks move into the returned function, which needs no database any more: the caller can
    // let the library go before calling it, and the looks at the drives happen then.
    return [marks = std::move(*marks)](std::vector<FileItem>& list) { apply_saved_mail_marks(marks, list); };
  };

  // The per-message mail index.
  services.command.dispatch_mail_index_command = [](CoreState& core, const std::string& name, const Json& args) {
    return dispatch_mail_index_command(core, name, args);
  };
  services.jobs.embed_pending_mail_targets = [](CoreState& core) -> Answer<void> {
    auto r = embed_pending_mail_targets(core);
    if (!r) return std::unexpected(r.error());
    return {};
  };

  // Saved copies: the commands, the job and its thread's clean-up, and the open's recovery.
  services.command.dispatch_mail_copy_command = dispatch_mail_copy_command;
  services.on_demand.run_mail_copy_job = [](CoreState& core, const std::string& copy_id) -> Answer<void> {
    auto r = run_mail_copy_job(core, copy_id);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  services.on_demand.settle_unfinished_copy = [](CoreState& core, const std::string& copy_id, const ApiError& e) {
    settle_unfinished_copy(core, copy_id, e);
  };
  services.on_demand.remove_copy_stage_dir = [](CoreState& core, const std::string& copy_id) {
    // Needs the data directory alone, so this clean-up reads nothing from the library.
    remove_copy_stage_dir(core.data_dir, copy_id);
  };
  services.on_demand.release_active_copy = [](const MailCopyKey& key) { release_active_copy(key); };
  services.hooks.recover_interrupted_copies = [](CoreState& core) -> std::expected<void, ApiError> {
    auto r = recover_interrupted_copies(core);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

}  // namespace qv
