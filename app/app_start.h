// The part of the window set-up both shells share, run on the main thread once
// the window (if any) is shown: create the data folder, keep the
// start-with-session entry in step, open the core, connect the events, start the
// background threads and write the set-up's collected log lines.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/command_target.h"
#include "qv-core/core/texts.h"

namespace qv::app {

struct StartOptions {
  std::filesystem::path data_folder;
  bool custom_data_folder = false;  // taken from QV_DATA_DIR
};

// Creates the data folder and syncs the start-with-session entry, then opens
// the core. When the core cannot be opened: marks it, logs the reason, shows
// the warning box and ends the process with exit code 2. When the data folder
// cannot be created: a line on standard error and exit code 101. `pending`
// receives the custom-data-folder line.
std::shared_ptr<CommandTarget> open_core_for_shell(const StartOptions& opts, std::vector<BilingualText>& pending);

// After the shell installed its event sink: starts the background threads,
// writes the pending lines and marks the set-up done.
void finish_setup(CommandTarget& target, const std::vector<BilingualText>& pending);

// The process's last step once a shell has returned `code` (its shutdown
// done): every reader process ended, the data folder's claim let go, and, when
// a thread of ours is still there (one the kernel holds in a request to a
// drive that does not answer, with the core), the library closed and the
// process ended at once, so no such thread runs on. Answers `code` when the
// process may end the ordinary way.
int end_process(int code);

}  // namespace qv::app
