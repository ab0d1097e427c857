// The "mail." commands of the page (not the mail index's "mail.b_" ones): the
// account commands, the settings, AI summaries per account, revealing a saved
// mail folder, the help pages, opening an original and checking now.
#pragma once

#include <string>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

Answer<Json> dispatch_mail_command(const std::shared_ptr<CoreState>& core, const std::string& name, const Json& args);

// The account commands.
Answer<Json> test_account(CoreState& core, const Json& args);
Answer<Json> add_account(const std::shared_ptr<CoreState>& core, const Json& args);
Answer<Json> remove_account(CoreState& core, const Json& args);
Answer<Json> retry_account(CoreState& core, const Json& args);
// The failure answer of mail.test.
Json mail_test_reply(const MailIssue& issue);

Answer<Json> set_mail_settings(CoreState& core, const Json& args);

}  // namespace qv
