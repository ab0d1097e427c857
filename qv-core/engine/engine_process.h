// The engine process and its protocol: the one road to the AI engine.
//
// The first request starts the process (runtime entry, package entry,
// --models-dir), waits for its ready line, then every request is one JSON line
// answered by one JSON line with the same id. Requests are served one at a time
// under the engine lock; priority 0 (a search query) goes first, 1 (OCR pages,
// health, warm-up) waits while a priority-0 request is in flight, 2 (document
// embedding) also while any file is in OCR. A process that stops answering is
// stopped and started again within the same request, once. Callable from any
// thread but the main one; never while holding the library connection lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"

namespace qv {

struct CoreState;

// One request; the reply's result (null when it has none) or the error.
Answer<Json> engine_request(CoreState& core, const std::string& method, Json params, std::chrono::milliseconds timeout,
                            uint8_t priority);
// Waits for the engine lock and stops the recorded process, then empties the child slot.
void reset_engine_process(CoreState& core);
// At close, after the stop flag is set: kills the process of a running request at once.
void shutdown_engine(CoreState& core);
// Marks the engine as used now (the idle stop counts from here).
void touch_engine_last_use(CoreState& core);

// This process's environment, as "NAME=value" entries.
std::vector<std::string> current_environment();
// The environment the engine inherits: this process's, less every variable
// whose name, upper-cased in ASCII, is at least 3 long and begins "QV_".
std::vector<std::string> scrub_child_env(const std::vector<std::string>& environment);
// The engine process's environment: only the search path, the language and
// the time zone of `environment`; no folder, account or setting of the program.
std::vector<std::string> engine_environment(const std::vector<std::string>& environment);
// The error of a runtime that could not be started (the install test run).
ApiError python_start_error(const std::string& error_text);
// The error of an error reply: its code, its message, and its key and args only
// when both pass the rules for what reaches the page.
ApiError engine_reply_error(const Json& reply);

}  // namespace qv
