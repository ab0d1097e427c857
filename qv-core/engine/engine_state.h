// The AI engine's own state in the core: the one engine process, the locks
// that serialise talking to it, the counters that order requests by priority,
// and the time limits (one record, so tests can shorten them).
//
// Lock order: `engine_mu` before the library connection lock and before
// `child_slot_mu`; `child_slot_mu` is released before a child's own mutex is
// taken. The atomics are read without any lock (admission, idle stop, warm-up).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv-core/platform/platform_release.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/state/on_demand.h"
#include "qv-core/state/snapshot.h"

namespace qv {

struct EngineTimes {
  // The ready line must come within this.
  std::chrono::milliseconds start_timeout{60000};
  // A busy lower-priority request looks again after this.
  std::chrono::milliseconds admission_poll{5};
  // An engine unused this long, with nothing about to use it, is stopped.
  std::chrono::milliseconds idle_threshold{600000};
  // How often the idle monitor looks.
  std::chrono::milliseconds idle_check{30000};
  // No warm-up this long after a failed start.
  std::chrono::milliseconds warmup_backoff{300000};
};

// A running engine: its reply channel, the shared child handle, its input and
// the two reader threads, which end when the process's output ends.
struct EngineProcess {
  EngineReplyReceiver replies;
  std::shared_ptr<ChildProcess> child;
  int stdin_fd = -1;
  uint64_t next_id = 0;
  std::thread stdout_reader;
  std::thread stderr_reader;

  EngineProcess(EngineReplyReceiver r, std::shared_ptr<ChildProcess> c, int in)
      : replies(std::move(r)), child(std::move(c)), stdin_fd(in) {}
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  // Stops the process gracefully (shutdown line, grace, kill), reaps it and joins the readers.
  ~EngineProcess();
};

// The vectors search by meaning scores, as 8-bit rows with one scale each, and
// the generation they are current at. Guarded by `mu`, held for one search or
// one catching up with the changes written since.
//
// A document's rows are one run of entries. Rows replaced or removed after the
// cache was read are not read again: each write queues its change (the rows
// as the cache holds them) under `changes_mu`, in generation order, and the
// next holder of `mu` marks the document's old run dead (`kDeadSlot`) and
// appends the new one.
struct VectorCache {
  struct Entry {
    int64_t row_id = 0;
    uint32_t file_slot = 0;
    uint32_t page = 0;
    float scale = 0;
    float penalty = 0;
  };
  // The file slot of an entry whose row was replaced or removed.
  static constexpr uint32_t kDeadSlot = UINT32_MAX;
  // One document's rows as written: its whole new set (none when removed), at
  // the generation the write moved the counter to.
  struct Change {
    uint64_t generation = 0;
    std::string file_id;
    size_t dim = 0;
    std::vector<Entry> entries;  // file_slot unused
    std::vector<int8_t> matrix;
  };
  std::mutex mu;
  std::vector<std::string> file_ids;
  std::vector<Entry> entries;
  std::vector<int8_t> matrix;  // entries.size() rows of `dim` values
  std::unordered_map<std::string, uint32_t> slot_of;  // document id -> file slot
  std::vector<std::pair<size_t, size_t>> runs;        // file slot -> its entries [first, last)
  size_t dead = 0;                                    // entries of kDeadSlot
  // Changes were placed since the documents were last checked for being live:
  // the next search drops those deleted meanwhile, as a read of the rows would.
  bool check_live = false;
  uint64_t generation = 0;
  size_t dim = 0;  // 0 until first read
  std::atomic<bool> warming{false};  // a warm-up thread is building it
  std::atomic<int> reading{0};       // reads of the rows under way without `mu`

  std::mutex changes_mu;  // taken after `mu` or the library lock, never before them
  std::vector<Change> changes;
  size_t changes_bytes = 0;
};

struct EngineState {
  EngineTimes times;
  // The folder the engine package is looked for beside; empty: the executable's.
  std::filesystem::path program_dir;

  std::mutex engine_mu;  // the engine lock: one exchange with the process at a time
  std::unique_ptr<EngineProcess> process;
  // Under the engine lock: the stamps of the engine's files that last matched
  // their digests, read from the library at the first start.
  std::optional<std::map<std::string, std::string>> file_stamps;
  // What the start check trusts instead of the lists the program carries: set
  // only by tests, to the lists of their stand-in package and models.
  std::optional<std::string> trusted_package_list;
  std::optional<std::string> trusted_kit_manifest;
  // The engine runs confined (qv-core/platform/platform_confine.h); only the
  // tests of the scripted peer, which records its requests beside the
  // models, start it without. The report of the last start's layers.
  bool confine = true;
  std::atomic<int> confinement{0};

  std::mutex child_slot_mu;
  std::shared_ptr<ChildProcess> child_slot;  // lets the close kill a busy engine

  std::atomic<int64_t> in_flight{0};   // priority-0 requests started and not ended
  std::atomic<int64_t> ocr_active{0};  // files in OCR
  std::atomic<int64_t> last_use_ms{0};
  std::atomic<int64_t> last_start_failure_ms{0};
  std::atomic<uint32_t> engine_pid{0};
  // Set while an installation unpacks over the engine's files: no process starts.
  std::atomic<bool> unpacking{false};
  // Moved after every change of the vector rows; search by meaning compares it.
  std::atomic<uint64_t> vector_generation{0};
  VectorCache vectors;

  // The outcome of the last failed engine check, shown until a check passes or
  // an installation succeeds. Not kept across restarts.
  std::mutex fault_mu;
  std::optional<LocalizedText> fault;

  // The installation's stage and bytes for the snapshot, behind a lock of its own.
  std::mutex progress_mu;
  EngineInstallProgress progress;

  ~EngineState();
};

}  // namespace qv
