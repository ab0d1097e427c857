// The core's background threads: the fixed set the shell starts once after
// installing the event sinks (folder watcher, workers, keyword writer, availability monitor,
// smart-folder pass, mail scheduler, engine idle stop, automatic backup, status
// broadcaster), their orderly shutdown, and the threads other work starts on
// demand, which are counted so the process does not end while one still writes.
//
// Every thread is named; every long-running one sleeps on the stop flag
// (StopFlag), whose raising wakes it at once, and none wakes on a clock only
// to look at the flag. The bodies of threads whose work belongs to other
// subsystems come from `BackgroundBodies`: least behaviour by default (a loop
// that only sleeps until the stop), replaced by each subsystem's install step.
//
// `start_background_threads` and `shutdown_core` are called once each by the
// shell's main thread; the on-demand functions from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv {

using namespace std::chrono_literals;

// The folder watcher's signal that its first watch pass is done. The watcher
// holds the sending end; dropping it unsent also releases the waiting start.
class ReadySender {
 public:
  struct Channel;
  ReadySender() = default;
  explicit ReadySender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&& o) noexcept;
  ReadySender(const ReadySender&) = delete;
  ReadySender& operator=(const ReadySender&) = delete;
  ~ReadySender();
  // Sends the signal (only the first call counts).
  void send();

 private:
  std::shared_ptr<Channel> ch_;
};

class ReadyReceiver {
 public:
  explicit ReadyReceiver(std::shared_ptr<ReadySender::Channel> ch) : ch_(std::move(ch)) {}
  // Waits at most `limit` for the signal or the sender's end; true when signalled.
  bool wait_for(std::chrono::milliseconds limit);
  // True once the sender signalled or went away: no later wait can change the outcome.
  bool settled();

 private:
  std::shared_ptr<ReadySender::Channel> ch_;
};

std::pair<ReadySender, ReadyReceiver> make_ready_signal();

// How long the start waits for the watcher's first pass before starting the workers anyway.
inline constexpr std::chrono::milliseconds kWatcherReadyWait = 5s;
// Worker threads: the index parameter `workers` kept within these bounds.
inline constexpr uint32_t kMinWorkers = 1;
inline constexpr uint32_t kMaxWorkers = 4;
// Long-running loops that still turn on a clock look at the stop flag at least this often.
inline constexpr std::chrono::milliseconds kStopPollInterval = 250ms;
// A thread with nothing to do but wait sleeps on the stop flag, which wakes it
// at once; this only bounds each sleep.
inline constexpr std::chrono::milliseconds kIdleTurn = 30s;
// How long the shutdown waits, all told, for the background threads to end
// after the stop flag: each ends within a poll interval, a worker within its
// current step; one still running past this is held by the system and is left.
inline constexpr std::chrono::milliseconds kBackgroundJoinLimit = 3s;
// How long the shutdown waits, past kBackgroundJoinLimit, for a background
// thread that still holds the library lock: a long write that lets go only
// once it has rolled back at the stop (a scan's comparison of a million files
// takes seconds to undo on a busy machine). The library is closed only once
// it is let go, and the threads that waited for it then end too.
inline constexpr std::chrono::milliseconds kLibraryHolderWait = 20s;
// How long the shutdown waits for on-demand threads (a saved-copy job still
// writing, say) before the process is let go; each ends on its own soon after
// the stop flag, this only bounds a stuck one.
inline constexpr std::chrono::milliseconds kOnDemandDrainLimit = 15s;

// Bodies of the background threads whose work belongs to other subsystems.
// Each long-running body returns only once it has seen the stop flag.
struct BackgroundBodies {
  std::function<void(std::shared_ptr<CoreState>, ReadySender)> run_folder_watcher;
  std::function<void(std::shared_ptr<CoreState>)> run_next_job;
  std::function<void(std::shared_ptr<CoreState>)> run_keyword_writer;
  std::function<void(std::shared_ptr<CoreState>)> monitor_source_availability;
  std::function<Answer<void>(CoreState&)> recompute_smart_folders_on_start;
  std::function<void(std::shared_ptr<CoreState>)> run_mail_scheduler;
  std::function<void(std::shared_ptr<CoreState>)> run_engine_idle_monitor;
  std::function<void(std::shared_ptr<CoreState>)> run_auto_backup;
  std::function<void(std::shared_ptr<CoreState>)> run_status_broadcaster;
  // Marks the engine as shutting down and ends a busy engine process.
  std::function<void(CoreState&)> shutdown_engine;
  // Drops the engine child process record and its pipes.
  std::function<void(CoreState&)> reset_engine_process;
};

// The least behaviour of each body; the backup and the broadcaster are the real ones.
BackgroundBodies default_background_bodies();

// The worker count for a `workers` parameter: 0 gives 1, above 4 gives 4.
uint32_t worker_count(uint32_t workers);

// Starts the background threads in their order, each with its own reference to
// the core: qv-live, then (after the watcher's first pass, 5 s at most) the
// workers, the keyword writer (qv-index-writer), the availability monitor, qv-smart, qv-mail, qv-engine-idle, the
// automatic backup and the status broadcaster. A thread the system refuses
// ends the start there with an error line; those already running keep running.
void start_background_threads(const std::shared_ptr<CoreState>& core, const BackgroundBodies& bodies);
void start_background_threads(const std::shared_ptr<CoreState>& core);

// The orderly end: the stop flag, the engine ended, the background threads
// joined in start order, the engine process dropped, on-demand threads waited
// for (bounded), "Closed normally" logged and the `.running` marker removed.
// A second call does nothing.
// The shutdown's wait for `late`, the background threads still running past
// kBackgroundJoinLimit, when one of them holds the library lock: said in the
// log, and waited for up to kLibraryHolderWait, so the library is closed by
// the shutdown rather than left held. Returns at once when none holds it.
void wait_for_library_holder(CoreState& core, const std::vector<BackgroundThread*>& late);
void shutdown_core(const std::shared_ptr<CoreState>& core, const BackgroundBodies& bodies);
void shutdown_core(const std::shared_ptr<CoreState>& core);

// For a process about to end at once (`_exit`) while a thread it left behind
// still holds the core: the stop flag set, a busy engine ended, and the
// library's connection and the keyword index's closed, each under its lock,
// which is then kept until the end, so no thread writes to the library again
// and the file locks SQLite holds go now, not when the kernel lets the last
// thread go. A lock still held after about a second is left (its connection
// then stays open). Nothing of the core may be used after it.
void release_core_for_exit(CoreState& core);

// The names of the started background threads, in start order.
std::vector<std::string> background_thread_names(const std::shared_ptr<CoreState>& core);

// Body of "qv-smart": recomputes the smart folders once and logs a failure.
void run_smart_recompute_thread(CoreState& core, const std::function<Answer<void>(CoreState&)>& recompute);

// ---- threads started on demand ----

// Starts a named thread that is never joined but counted until its body
// returns; an exception leaving the body is caught. False when the system
// refused the thread (the body does not run).
bool spawn_on_demand(std::string name, std::function<void()> body);
// On-demand threads still running.
size_t on_demand_threads_running();
// Waits until no on-demand thread runs, at most `limit`; true when none runs.
bool wait_for_on_demand_threads(std::chrono::milliseconds limit);

// A named thread kept for work handed to it again and again, so work that comes
// back every few seconds starts no thread each time: `run` hands a body to it,
// starting it only when it is not there (the first time, or after it ended
// idle). While a body runs it is counted among the on-demand threads, as
// spawn_on_demand's; between bodies it sleeps until handed one, or ends once
// unused for `idle_end`, at the end of the object, or at the core's stop
// (end_idle_kept_threads). What a body captures must outlive it.
class KeptThread {
 public:
  KeptThread(std::string name, std::chrono::milliseconds idle_end);
  ~KeptThread();
  KeptThread(const KeptThread&) = delete;
  KeptThread& operator=(const KeptThread&) = delete;
  // False when a body is already waiting for the thread (nothing handed) or
  // the system refused the thread (the body does not run).
  bool run(std::function<void()> body);
  // Threads this object started.
  size_t threads_started() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Ends every kept thread that is idle now (the core's stop calls it).
void end_idle_kept_threads();

// Names the calling thread (at most 15 bytes are kept by the system).
void name_this_thread(const std::string& name);

}  // namespace qv
