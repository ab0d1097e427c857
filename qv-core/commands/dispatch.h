// The command dispatcher: the one door from the page (through the shell's
// command bridge or the qv-call tool) into the core. It matches the command
// name exactly, then the five command families in a fixed order, runs the
// handler, and after every success marks the state changed so the status
// broadcaster pushes a fresh snapshot; a successful synonym command also
// recomputes the smart folders.
//
// Keeps no state of its own and holds no lock across a command; any number of
// commands may run at once on pool threads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

using CommandReply = std::expected<Json, ApiError>;

// Runs one command with the given services: the reply value or the error the
// page receives. An exception escaping a handler answers "E_INTERNAL" with its
// text; nothing escapes.
CommandReply dispatch_command(const std::shared_ptr<CoreState>& core, const CommandServices& services,
                              std::string_view cmd, const Json& args);

// The same with the installed services (the defaults when none were installed).
CommandReply dispatch(const std::shared_ptr<CoreState>& core, std::string_view cmd, const Json& args);

// The exact command names, for the test of the table and for diagnostics.
std::vector<std::string_view> exact_command_names();

}  // namespace qv
