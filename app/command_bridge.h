// The command bridge: carries the page's one command `qv_call` {cmd, args} to
// the command target on a pool thread and hands the answer back to the shell.
// It also marks that the page has reached the program (for the start-up
// watchdog) and logs once how long the page waited for its first data.
//
// Commands that wait on a far server run on threads of their own, so however
// many of them wait, a quick command (the page's state, a file list) always
// finds a thread; and each of them gets a thread at once, so one never waits
// behind the others' time limits.
//
// Any thread may call `qv_call`; the answer callback runs on a pool thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_pool.h"
#include "app/command_target.h"

namespace qv::app {

using CommandAnswer = std::expected<Json, ApiError>;

// Commands may run side by side; a handful of threads keeps slow commands
// (file counts, a search over a large library) from holding up quick ones.
inline constexpr size_t kCommandThreads = 8;
// Threads for the commands that wait on a far server. Each may wait as long as
// its server's time limit (half a minute for a mail server that accepts and
// never speaks), and none may wait for a thread behind the others: the pool
// keeps a few and starts one for every command that finds none idle, up to a
// most far above what a person starts at once (a test of each mailbox, a
// check, an answer, an update); only past that do more wait in their own
// queue, never in the one the quick commands use.
inline constexpr size_t kNetworkCommandThreads = 2;
inline constexpr size_t kNetworkCommandThreadLimit = 64;

// Whether the command waits on a far server while it runs: a mail server
// (a connection test, a check, fetching an original again), the language-model
// service (an answer, a summary, a report) or the update feed (a check, a
// download). Commands that only start such work on a thread of its own (the
// language-model connection test, a new account's first check, a saved copy)
// answer at once and are not counted.
bool command_waits_on_network(std::string_view cmd);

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
  // Stops the pools (running commands finish; queued ones are dropped).
  void stop();

 private:
  bool stopping() const;

  std::shared_ptr<CommandTarget> target_;
  CommandPool pool_;
  CommandPool network_pool_;
};

// The shell's reply envelope: {"ok":true,"value":…} or {"ok":false,"error":…}.
Json answer_envelope(const CommandAnswer& answer);
// The same envelope as JSON text, the value written where it lies (no copy of it).
std::string answer_envelope_text(const CommandAnswer& answer);

}  // namespace qv::app
