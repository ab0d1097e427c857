// The mail state the page's mail screen shows, built fresh for every request
// and every push: live accounts, settings, the newest stored messages, the
// newest check records and whether a check is running. Building it first
// repairs stored security mails that are not fully masked and drops Gmail
// locators that no longer belong to a live ordinary message.
#pragma once

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/records/mail_records.h"

namespace qv {

inline constexpr int64_t kMailStateItems = 1000;
inline constexpr int64_t kMailStateChecks = 50;

// Takes the library lock itself; must not be called by a holder of it.
Answer<MailStatePayload> build_mail_state(CoreState& core);
// Builds and hands the state to the mail sink, when one is installed; a failed
// build is dropped.
void push_mail_state(CoreState& core);

}  // namespace qv
