// The shared core state and `open_core`, the start-up routine of the core.
//
// `open_core` runs once per process, before any background thread exists: it
// prepares the data folder, makes sure the library is healthy (restoring the
// newest sound backup when it is damaged), opens it, judges its versions,
// backs it up before an upgrade, migrates it, opens the keyword index on the
// same file, repairs the work an unclean exit left half done, writes the
// start-up entries of the activity log and queues the first rescan. Each of
// those steps is a function of its own (start_steps.h), in a file of its own.
//
// `CoreState` lives as long as the process, shared by every thread. The
// library connection is reached only through a `LibraryLock`, which holds the
// connection's mutex for as long as the caller works with it; the activity log, each of
// the three event sinks, the scan-progress map, the LLM connection-test state
// and the background-thread list each have a lock of their own; the flags are
// atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv-core/core/drive_answers.h"
#include "qv-core/core/job_bell.h"
#include "qv-core/core/stop_flag.h"

#include "qv-base/drive_guard.h"
#include "qv-core/core/api_error.h"
#include "qv-core/db/db.h"
#include "qv-core/core/log.h"
#include "qv-core/core/name_only_owed.h"
#include "qv-core/core/services.h"
#include "qv-core/records/mail_records.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-core/records/status_records.h"
#include "qv-search/search_index.h"

namespace qv {

// The state of each subsystem, declared in its own folder (sources/, jobs/,
// engine/, ai/, smart/, mail/, maintenance/) and kept in the core state's slot
// of that name.
struct SourcesState;
struct JobsState;
struct EngineState;
struct AiState;
struct SmartState;
struct MailState;
struct MaintenanceState;

// One subsystem's own state, made on first use and kept as long as the core.
// `get` may be called from any thread; the state it returns guards itself.
// Only the subsystem's own folder, where `T` is complete, calls `get`.
template <class T>
class SubsystemSlot {
 public:
  T& get() {
    std::call_once(once_, [this] { value_ = std::make_shared<T>(); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<T> value_;
};

// Progress of a running scan of one source.
struct ScanProgress {
  uint64_t discovered = 0;
  uint64_t ignored = 0;
};

using NoticeSink = std::function<void(const NoticePayload&)>;
using StateSink = std::function<void(const GuiSnapshot&)>;
using MailSink = std::function<void(const MailStatePayload&)>;

// The LLM connection-test state shown by the snapshot.
struct LlmTestState {
  std::string status = "untested";  // "untested", "testing", "ok", "error"
  std::optional<std::string> message;
  std::vector<std::string> models;
};

// One background thread of the start, with the name it was given. A thread
// still joinable when its record goes (a core dropped without the orderly
// shutdown) is let go rather than ending the process.
struct BackgroundThread {
  std::string name;
  std::thread thread;
  // Set by the thread as its body returns; the shutdown joins a thread whose
  // flag is set and leaves behind one stuck past its budget (a system call on
  // a drive that does not answer). None: joined unconditionally.
  std::shared_ptr<std::atomic<bool>> ended;

  BackgroundThread(std::string n, std::thread t, std::shared_ptr<std::atomic<bool>> e = nullptr)
      : name(std::move(n)), thread(std::move(t)), ended(std::move(e)) {}
  BackgroundThread(BackgroundThread&&) noexcept = default;
  BackgroundThread& operator=(BackgroundThread&&) = delete;
  ~BackgroundThread() {
    if (thread.joinable()) thread.detach();
  }
};

class LibraryLock;

struct CoreState {
  std::filesystem::path data_dir;

  // What the subsystems put together for this core (the assembly); null for a
  // core opened or built without one, which then answers with the defaults.
  std::shared_ptr<const CoreServices> services;

  // The keyword index, on a connection of its own.
  std::unique_ptr<search::SearchIndex> keyword_index;

  ActivityLog log;

  // Set by the open: shown by the UI snapshot.
  std::optional<int64_t> restored_at;  // Unix ms, only when the library had live sources
  int64_t restored_jobs = 0;
  std::optional<std::string> db_recovered;            // the recovery message
  std::optional<DbRecoveredInfo> db_recovered_info;   // the recovery record
  int64_t created_at = 0;

  std::atomic<bool> paused{false};
  std::atomic<bool> ai_on{true};
  std::atomic<bool> english{false};
  // Raising it wakes every thread sleeping on it; setting the changed flag
  // rings them (see StopFlag).
  StopFlag stop;
  ChangedFlag state_changed{stop};

  // The AI engine: when it last did anything (Unix ms; the idle stop counts
  // from it) and whether a warm-up thread runs.
  std::atomic<int64_t> engine_last_activity_ms{0};
  std::atomic<bool> engine_warming{false};

  // The event sinks the shell installs; each slot's lock is held for the whole
  // sink call, so two pushes of one event never overlap.
  std::mutex notice_mu;
  NoticeSink notice_sink;
  std::mutex state_sink_mu;
  StateSink state_sink;
  std::mutex mail_sink_mu;
  MailSink mail_sink;

  // When taken together with the library connection, the connection comes first.
  std::mutex llm_test_mu;
  LlmTestState llm_test;

  // The background threads in start order; `threads_shut_down` is set once by
  // the orderly shutdown, after which nothing starts again.
  std::mutex threads_mu;
  std::vector<BackgroundThread> threads;
  bool threads_shut_down = false;

  std::mutex scan_mu;
  std::map<std::string, ScanProgress> scan_progress;  // by source id
  NameOnlyOwed name_only_owed;

  // What the drives the snapshot shows last answered the availability monitor.
  DriveAnswers drive_answers;

  // Each subsystem's own state.
  SubsystemSlot<SourcesState> sources;
  SubsystemSlot<JobsState> jobs;
  SubsystemSlot<EngineState> engine;
  SubsystemSlot<AiState> ai;
  SubsystemSlot<SmartState> smart;
  SubsystemSlot<MailState> mail;
  SubsystemSlot<MaintenanceState> maintenance;

  // The thread holding the library lock now; none (a default id) while it is
  // free. The shutdown names the holder it waits for.
  std::thread::id library_holder() const noexcept { return db_holder_.load(std::memory_order_relaxed); }

 private:
  friend class LibraryLock;
  // The read-write library connection, reached only through `LibraryLock`.
  std::timed_mutex db_mutex_;
  Db db_;
  std::atomic<std::thread::id> db_holder_{};
  // Rings the idle workers when a write to the job queue commits on it.
  JobBell job_bell_{stop};

 public:
  // Set by the orderly end once every thread has ended (under `threads_mu`):
  // the library lock it took to close the connection, kept while the core
  // lives, so a thread given up on earlier never reaches the closed
  // connection. Declared after the lock it holds, so it goes first.
  std::unique_ptr<LibraryLock> library_closed;
};

// Asks LibraryLock for a wait that the program's stop ends.
struct GiveUpAtStop {};
inline constexpr GiveUpAtStop give_up_at_stop{};

// What a plain library wait on a page command's thread throws once the stop
// is raised while another holds the library (see LibraryWaitsEndAtStop).
struct LibraryStopping {};

// While it lives, the plain library waits of this thread on the core whose
// stop flag it names end at that stop by throwing LibraryStopping, which the
// command's dispatch answers with "E_STOPPING": a page command does not wait
// out a long write that lets the library go only once it has rolled back.
// Nothing changes while the program runs, nor for a lock free at the stop.
// Only for a command's thread: nothing of the core takes the library in a
// destructor, so the throw unwinds through plain scopes.
class LibraryWaitsEndAtStop {
 public:
  explicit LibraryWaitsEndAtStop(const StopFlag& stop) noexcept : outer_(current_) { current_ = &stop; }
  ~LibraryWaitsEndAtStop() { current_ = outer_; }
  LibraryWaitsEndAtStop(const LibraryWaitsEndAtStop&) = delete;
  LibraryWaitsEndAtStop& operator=(const LibraryWaitsEndAtStop&) = delete;
  // The stop flag this thread's plain waits end at; none outside a scope.
  static const StopFlag* current() noexcept { return current_; }

 private:
  static inline thread_local const StopFlag* current_ = nullptr;
  const StopFlag* outer_;
};

// Holds the library connection's mutex for its lifetime and hands out the
// connection. When taken with another core lock, the order of that lock's
// comment holds; the credential store is never reached while one is held.
class LibraryLock {
 public:
  // Waits for the lock; on a thread inside a LibraryWaitsEndAtStop of this
  // core, throws LibraryStopping instead once the stop is raised while the
  // lock is held by another.
  explicit LibraryLock(CoreState& core)
      : lock_(core.db_mutex_, std::defer_lock), db_(&core.db_), holder_(&core.db_holder_), bell_(&core.job_bell_) {
    if (LibraryWaitsEndAtStop::current() != &core.stop) {
      lock_.lock();
    } else {
      while (!lock_.try_lock_for(std::chrono::milliseconds(20)))
        if (core.stop.load()) {
          mark_.release();
          throw LibraryStopping{};
        }
    }
    note_holder();
    listen();
  }
  // Waits for the lock until it is got or the core's stop flag is raised,
  // whichever comes first; `owns()` tells. For a thread that has nothing to
  // do once the program stops: the holder may be a long write (a scan's
  // comparison of a million files) that rolls back at the stop, and the
  // shutdown waits for such threads only a short while. Looks at the flag
  // between short timed waits, and only while the lock is taken.
  LibraryLock(CoreState& core, GiveUpAtStop)
      : lock_(core.db_mutex_, std::defer_lock),
        db_(&core.db_),
        holder_(&core.db_holder_),
        bell_(&core.job_bell_) {
    while (!lock_.try_lock_for(std::chrono::milliseconds(20)))
      if (core.stop.load()) {
        mark_.release();
        return;
      }
    note_holder();
    listen();
  }
  // Takes the lock only when it is free; `owns()` tells.
  LibraryLock(CoreState& core, std::try_to_lock_t)
      : lock_(core.db_mutex_, std::try_to_lock),
        db_(&core.db_),
        holder_(&core.db_holder_),
        bell_(&core.job_bell_),
        mark_(drive_guard::Role::LibraryLock, owns()) {
    if (owns()) {
      note_holder();
      listen();
    }
  }
  LibraryLock(LibraryLock&&) noexcept = default;
  LibraryLock& operator=(LibraryLock&&) = delete;
  ~LibraryLock() {
    if (owns()) forget_holder();
  }

  bool owns() const noexcept { return lock_.owns_lock(); }
  // Lets the lock go for a stretch of work that needs no connection, and
  // takes it again; the connection may have been replaced meanwhile.
  void unlock() {
    forget_holder();
    lock_.unlock();
    mark_.release();
  }
  void relock() {
    lock_.lock();
    note_holder();
    mark_.take();
    listen();
  }
  Db& db() const noexcept { return *db_; }
  Db& operator*() const noexcept { return *db_; }
  Db* operator->() const noexcept { return db_; }

 private:
  void note_holder() noexcept { holder_->store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void forget_holder() noexcept { holder_->store(std::thread::id{}, std::memory_order_relaxed); }
  // The connection handed out, whichever it is now, rings the job bell.
  void listen() noexcept { bell_->attach(db_->handle()); }

  std::unique_lock<std::timed_mutex> lock_;
  Db* db_;
  std::atomic<std::thread::id>* holder_;
  JobBell* bell_;
  // Its holder must not wait on another drive (checked in the test build).
  drive_guard::HeldMark mark_{drive_guard::Role::LibraryLock, true};
};

// Installs the callback that emits event qv://notice, dropping the one before.
void set_notice_sink(CoreState& core, NoticeSink sink);

// Opens the core on the data folder, running the hooks given; the core keeps
// the services record (null: a core that answers with every default). The
// state, or the error that stopped it.
std::expected<std::shared_ptr<CoreState>, ApiError> open_core(const std::filesystem::path& data_dir,
                                                              const CoreHooks& hooks = default_core_hooks(),
                                                              std::shared_ptr<const CoreServices> services = nullptr);

// Inserts the local storage location when the library has no live one.
std::expected<void, ApiError> ensure_local_storage(Db& db, bool english);

// The build label ("V1.9") and its English form (" 测试版 N" becomes " Beta N",
// " 候选版 N" becomes " RC N").
std::string version_label();
std::string version_label_en();
std::string version_label_en_of(std::string_view label);

// The English count phrase: "1 file", "0 files", "2 files".
std::string count_phrase(uint64_t count, std::string_view singular, std::string_view plural);
std::string count_phrase(int64_t count, std::string_view singular, std::string_view plural);

// The error value of a failed upgrade, by SQLite's primary result code.
ApiError upgrade_error_to_api_error(const DbError& e);
// The text of the message box shown when the core cannot be opened.
std::string startup_failure_text(const ApiError& e, const std::filesystem::path& data_dir);
// The message about a library repaired or restored at start.
std::string db_recovered_message(const DbRecoveredInfo& info);
// The bilingual form of a recovery message.
BilingualText db_repaired_text(std::string zh);

}  // namespace qv
