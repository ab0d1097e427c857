// The command bridge: carries the page's one command `qv_call` {cmd, args} to
// the command target on a pool thread and hands the answer back to the shell.
// It also marks that the page has reached the program (for the start-up
// watchdog) and logs once how long the page waited for its first data.
//
// Any thread may call `qv_call`; the answer callback runs on a pool thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/command_pool.h"
#include "app/command_target.h"

namespace qv::app {

using CommandAnswer = std::expected<Json, ApiError>;

// Commands may run side by side; a handful of threads keeps slow commands
// (file counts, LLM calls) from holding up quick ones.
inline constexpr size_t kCommandThreads = 8;

class CommandBridge {
 public:
  explicit CommandBridge(std::shared_ptr<CommandTarget> target);
  ~CommandBridge();

  // Runs the command on a pool thread and calls `done` there with its answer.
  // A task that throws answers "E_INTERNAL" with the failure's text; a pool
  // that is stopping answers "E_INTERNAL" at once on the calling thread.
  void qv_call(std::string cmd, Json args, std::function<void(CommandAnswer)> done);
  // The same, waiting for the answer.
  CommandAnswer qv_call_wait(std::string cmd, Json args);
  // Stops the pool (running commands finish; queued ones are dropped).
  void stop();

 private:
  std::shared_ptr<CommandTarget> target_;
  CommandPool pool_;
};

// The shell's reply envelope: {"ok":true,"value":…} or {"ok":false,"error":…}.
Json answer_envelope(const CommandAnswer& answer);

}  // namespace qv::app
