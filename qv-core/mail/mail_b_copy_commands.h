// The saved-copy commands ("mail.b_favorite", "mail.b_retry_favorite",
// "mail.b_cancel_favorite", "mail.b_open_copy") with their argument checks, and
// opening a complete copy's original once it verifies. Every command first fails
// the running copies whose job thread is gone. Runs on command threads.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

Answer<Json> dispatch_mail_copy_command(const std::shared_ptr<CoreState>& core, const std::string& name,
                                        const Json& args);

// The arguments are an object whose keys are all in `allowed`.
Answer<void> check_copy_args(const Json& args, std::initializer_list<std::string_view> allowed);
// The named member as a trimmed id of 1 to 128 ASCII letters, digits, '-', ':' or '_'.
Answer<std::string> read_copy_id_arg(const Json& args, std::string_view name);

// Opens the original of a complete copy whose files all still verify; null.
Answer<Json> open_saved_copy(CoreState& core, std::string_view copy_id);

}  // namespace qv
