// File-system calls here are direct: it runs only as work handed to the drive gate (the one that
// touches a path, next_missing_entry, serves a kit's check inside its drive's look).
// The short-lived threads the core starts when something asks for them: the
// engine warm-up, the two readers of the engine's output, the LLM connection
// test, a saved mail copy, the first check of a new mail account and the
// offline-kit refresh; also the similarity rows a clustering worker fills and
// the step that finds a missing engine folder entry.
//
// Every thread here is named and counted through `spawn_on_demand` (the
// offline-kit refresh through its kept thread, counted while a refresh runs),
// so the shutdown waits for it; none is joined. Each holds its own core reference and
// drops it when it ends. What the bodies call in the engine, the LLM service
// and mail comes through `OnDemandServices`, filled with least behaviour until
// those subsystems install their own. All functions may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/state/threads.h"

namespace qv {

// Thread names (the kernel keeps 15 bytes).
inline constexpr const char* kEngineWarmThread = "qv-engine-warm";
inline constexpr const char* kEngineStderrThread = "qv-engine-err";
inline constexpr const char* kEngineStdoutThread = "qv-engine-out";
inline constexpr const char* kLlmTestThread = "qv-llm-test";
inline constexpr const char* kMailCopyThread = "qv-mail-b-copy";
inline constexpr const char* kFirstMailThread = "qv-mail-first";
inline constexpr const char* kOfflineKitThread = "qv-kit-refresh";

// The engine's output streams are read through buffers of this size.
inline constexpr size_t kEngineReadBuffer = 8192;
// A log line of the engine above this is not a log line but a runaway write.
inline constexpr size_t kEngineStderrLineLimit = 1u << 20;
// A result line carries embeddings of a whole batch; above this the engine is broken.
inline constexpr size_t kEngineStdoutLineLimit = 64u << 20;
// A warm-up request is small; this bounds an engine that starts but never answers.
inline constexpr std::chrono::seconds kWarmupTimeout{120};
// Background priority: waits while an interactive request waits.
inline constexpr uint8_t kWarmupPriority = 1;
// How often a stale offline-kit answer is looked at again.
inline constexpr std::chrono::milliseconds kOfflineKitRecheck{10000};
// How long the refresh's kept thread waits unused before it ends: far past the
// recheck period, so while snapshots are built now and then it is reused.
inline constexpr std::chrono::milliseconds kOfflineKitThreadIdleEnd{300000};

// ---- the reply channel of the engine ----

// Carries the engine's standard-output lines to the request waiting for them.
// The reader thread holds the one sender; dropping it ends the channel, and a
// waiting receiver then sees the end of the output.
struct EngineReplyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class EngineReplySender {
 public:
  explicit EngineReplySender(std::shared_ptr<EngineReplyChannel> ch) : ch_(std::move(ch)) {}
  EngineReplySender(EngineReplySender&&) noexcept = default;
  EngineReplySender& operator=(EngineReplySender&&) = delete;
  ~EngineReplySender();
  // Sends one line; false when nobody receives any more.
  bool send(std::string line);

 private:
  std::shared_ptr<EngineReplyChannel> ch_;
};

class EngineReplyReceiver {
 public:
  explicit EngineReplyReceiver(std::shared_ptr<EngineReplyChannel> ch) : ch_(std::move(ch)) {}
  EngineReplyReceiver(EngineReplyReceiver&&) noexcept = default;
  ~EngineReplyReceiver();
  enum class Status : uint8_t { Line, Ended, TimedOut };
  // Waits at most `limit` for the next line.
  Status receive(std::string& line, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<EngineReplyChannel> ch_;
};

std::pair<EngineReplySender, EngineReplyReceiver> make_engine_reply_channel();

// ---- reading the engine's output ----

// Reads lines from a pipe through a fixed buffer, never holding more than the
// line limit (plus the line end) of one line.
class PipeLineReader {
 public:
  explicit PipeLineReader(int fd) : fd_(fd), buf_(kEngineReadBuffer) {}
  enum class Status : uint8_t { Line, End, TooLong, Error };
  // The next line without its line feed and a carriage return before it.
  // TooLong when its content exceeds `limit`; `bytes_read` then tells how much
  // of it was read (at most limit + 2).
  Status next(std::string& line, size_t limit, size_t& bytes_read);

 private:
  bool fill();
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false, failed_ = false;
};

// Logs every line of the engine's standard error until it ends: a JSON object
// with "level" and "msg" at its level, anything else at "info", both under
// source "engine". True when it stopped at a line longer than `limit`.
bool log_engine_stderr_line(PipeLineReader& reader, size_t limit, CoreState& core);
// Forwards every line of the engine's standard output (invalid UTF-8 replaced)
// until the stream ends, a read fails or nobody receives; the bytes read of an
// over-long line when it stopped at one.
std::optional<size_t> forward_engine_stdout_line(PipeLineReader& reader, size_t limit, EngineReplySender& sender);

// ---- the subsystems the bodies call ----

struct MailCopyKey {
  std::filesystem::path data_dir;
  std::string workspace_id;
  std::string copy_id;
};

struct OnDemandServices {
  // One engine request: method, params, time-out, priority; the reply or the error.
  std::function<Answer<Json>(CoreState&, const std::string& method, const Json& params, std::chrono::seconds timeout,
                             uint8_t priority)> engine_request;
  // The stored API key of a provider; none on any failure.
  std::function<std::optional<std::string>(CoreState&, const std::string& provider)> read_llm_api_key;
  // The sorted model names, or the failure text in the chosen language; ends
  // within a second once the core stops.
  std::function<std::expected<std::vector<std::string>, std::string>(CoreState&, const std::string& provider,
                                                                     const std::string& key, bool english)>
      test_llm_connection;
  std::function<Answer<void>(CoreState&, const std::string& copy_id)> run_mail_copy_job;
  std::function<void(CoreState&, const std::string& copy_id, const ApiError&)> settle_unfinished_copy;
  std::function<void(CoreState&, const std::string& copy_id)> remove_copy_stage_dir;
  std::function<void(const MailCopyKey&)> release_active_copy;
  // A manual check of one account, no explicit days, waiting for a check under way.
  std::function<Answer<void>(CoreState&, const std::string& account_id)> run_first_mail_check;
  // True when a complete offline kit is found.
  std::function<bool()> detect_offline_kit;
};

// Least behaviour: the key from the credential store, "not available" answers
// for the engine and the LLM service, no kit. The saved-copy members are the
// mail subsystem's and stay empty until it is installed.
OnDemandServices default_on_demand_services();
// The on-demand services of this core (its assembled record), shared so a
// thread may keep them beyond the call that started it.
std::shared_ptr<const OnDemandServices> on_demand_services_of(const std::shared_ptr<CoreState>& core);

// ---- bodies ----

// One warm-up request; stores the last-activity time, clears the warm-up flag
// and logs the outcome (nothing when it failed because the core is stopping).
void run_engine_warmup(CoreState& core, const OnDemandServices& svc);
// Starts "qv-engine-warm" unless one runs: "already_warming", "started" or
// "spawn_failed" (flag cleared again). Stores the last-activity time first.
std::string start_engine_warmup(const std::shared_ptr<CoreState>& core,
                                std::shared_ptr<const OnDemandServices> svc = nullptr);

// Bodies of the two engine readers; each closes its pipe when it ends.
void read_engine_stderr(const std::shared_ptr<CoreState>& core, int fd);
void read_engine_stdout(EngineReplySender sender, std::shared_ptr<CoreState> core, int fd);
// Starts both readers; false when either thread was refused.
bool start_engine_readers(const std::shared_ptr<CoreState>& core, int stderr_fd, int stdout_fd,
                          EngineReplySender sender);

// The connection test: key, service, auto-selection of a single model, log
// lines, then the outcome into the test state and the state marked changed.
void run_llm_connection_test(CoreState& core, const std::string& provider, bool english, const OnDemandServices& svc);
// Starts the test thread; when the system refuses it the test ends as an error at once.
void start_llm_connection_test(std::shared_ptr<CoreState> core, const std::string& provider, bool english,
                               std::shared_ptr<const OnDemandServices> svc = nullptr);

// One saved mail copy; always ends with the copy out of the in-progress set
// and its staging folder gone.
void run_mail_copy_thread(CoreState& core, const std::string& copy_id, const MailCopyKey& key,
                          const OnDemandServices& svc);
bool start_mail_copy_thread(std::shared_ptr<CoreState> core, std::string copy_id, MailCopyKey key,
                            std::shared_ptr<const OnDemandServices> svc = nullptr);

// The first check of a newly added account; its outcome is the check's own business.
bool start_first_mail_check(std::shared_ptr<CoreState> core, std::string account_id,
                            std::shared_ptr<const OnDemandServices> svc = nullptr);

// The process-wide offline-kit answer, always from the cache: the first call
// starts the first look in the background and answers "no kit known yet";
// later calls refresh it in the background when the last look is 10 s old or
// more, each refresh on the cache's one kept thread (a new thread only when it
// ended unused for a while). The cache must outlive every refresh it starts.
class OfflineKitCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  OfflineKitCache(std::function<bool()> detect, Clock clock);
  // Whether a complete kit was found (from the cache after the first look).
  bool available();
  // The refresh body: one detection into the cache.
  void refresh();
  // 0 not looked for, 1 no complete kit, 2 a complete kit.
  uint8_t cached() const { return state_.load(); }
  // How many looks changed the cached answer, the first look included.
  uint64_t answers() const { return answers_.load(); }
  // Whether a look is under way (its answer may still move `answers`).
  bool looking() const { return refreshing_.load(); }
  // Threads started for the looks so far.
  size_t threads_started() const { return refresher_.threads_started(); }

 private:
  std::function<bool()> detect_;
  Clock clock_;
  std::mutex mu_;
  std::atomic<uint8_t> state_{0};
  std::atomic<uint64_t> answers_{0};
  // A scan slower than the recheck period must not pile up scan threads.
  std::atomic<bool> refreshing_{false};
  std::chrono::steady_clock::time_point last_look_{};
  KeptThread refresher_{kOfflineKitThread, kOfflineKitThreadIdleEnd};
};

// ---- pure steps ----

// Sum of a[i] × b[i] over the shorter length, in eight lanes (i mod 8) added in
// lane order, then the elements after the last whole block of eight.
float dot_f32(std::span<const float> a, std::span<const float> b);
// Fills the strict upper triangle of rows k×r … of an N×N matrix; `rows` holds
// this worker's consecutive rows of N values.
void fill_similarity_rows(std::span<float> rows, size_t n, const std::vector<std::vector<float>>& vectors,
                          std::span<const size_t> item_indices, size_t block, size_t block_rows);

// The next name from [it, end) whose path under `base` does not exist; the
// cursor moves past it. None when the names are used up.
template <class It>
std::optional<std::string> next_missing_entry(It& it, It end, const std::filesystem::path& base) {
  for (; it != end; ++it) {
    std::error_code ec;
    if (!std::filesystem::exists(base / *it, ec)) return std::string(*it++);
  }
  return std::nullopt;
}

}  // namespace qv
