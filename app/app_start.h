// The part of the window set-up both shells share, run on the main thread once
// the window (if any) is shown: create the data folder, keep the
// start-with-session entry in step, open the core, connect the events, start the
// background threads and write the set-up's collected log lines.
#pragma once

#include <filesystem>
#include <functional>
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

// Stop signals. SIGINT, SIGTERM, SIGHUP (a closed terminal) and SIGQUIT are
// blocked from the process's first
// instant (main calls block_stop_signals before it starts any thread, so every
// thread inherits the mask) and taken by one thread, "qv-signals", that sleeps
// until one comes; a handler catches one that reaches a thread a library
// started before main and hands it to that thread. Until the claim on the data
// folder is armed, a stop signal ends the process as it would by default; from
// then on it marks the instance closing at once (a start asking is told so
// from that moment) and runs the stop the shell installed, or runs it as the
// shell installs it. Later stop signals change nothing, except a SIGQUIT,
// which ends the process at once as it would by default.
void block_stop_signals();
void arm_stop_signals();
// Installs what a stop signal does to the shell (called from the signal thread,
// or here when the stop came before); an empty function removes it.
void set_stop_action(std::function<void()> action);
// Whether a stop signal came.
bool stop_signal_came();

// The test build's hold of a first start once it holds the claim, before it
// opens anything: with QV_TEST_HOLD_START naming a pipe (FIFO), every answer the
// instance gives a later start is appended to "<pipe>.answers" (a line each),
// and the start waits until a byte can be read from the pipe. Nothing in other
// builds.
void hold_start_for_test();

// The test build's look inside the claim of the data folder, installed before
// the claim: with QV_TEST_CLAIM_STEPS naming a file, each step of the claim a
// test watches is appended to it (a line each: "guard missed <file>",
// "take-over <file>"); with QV_TEST_HOLD_TAKEOVER naming a pipe (FIFO), the
// first take-over of an ending holder's lock waits there, under its guard,
// until a byte can be read from the pipe. Nothing in other builds.
void watch_claim_for_test();

// The process's last step once a shell has returned `code` (its shutdown
// done): every reader process ended, the data folder's claim let go, and, when
// a thread of ours is still there (one the kernel holds in a request to a
// drive that does not answer, with the core), the library closed and the
// process ended at once, so no such thread runs on. Answers `code` when the
// process may end the ordinary way.
int end_process(int code);

}  // namespace qv::app
