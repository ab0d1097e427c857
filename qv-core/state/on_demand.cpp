// Bodies and start rules of the threads started on demand, the engine's reply
// channel and output readers, and the offline-kit cache.
#include "qv-core/state/on_demand.h"

#include "qv-core/ai/llm_profile.h"
#include "qv-core/assembly/core_services.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/texts.h"
#include "qv-core/state/threads.h"
#include "qv-core/platform/credentials.h"

namespace qv {

// ---- reply channel ----

EngineReplySender::~EngineReplySender() {
  // A moved-from sender has a null channel, so only the object that last held the channel marks
  // the end. Without this check, each move would dereference null here.
  if (!ch_) return;
  {
    std::lock_guard lk(ch_->mu);
    ch_->sender_gone = true;
  }
  // Wakes a receiver blocked in receive(), which then drains the queued lines before it reports
  // Ended.
  ch_->cv.notify_all();
}

// The queue has no length bound, so this never waits for the receiver. The flag is tested under
// the same lock that the receiver's destructor takes, so no line is queued after that destructor
// has cleared the queue.
bool EngineReplySender::send(std::string line) {
  {
    std::lock_guard lk(ch_->mu);
    if (ch_->receiver_gone) return false;
    ch_->lines.push_back(std::move(line));
  }
  ch_->cv.notify_all();
  return true;
}

// Frees the lines nobody will read and makes the next send() return false, which in turn stops the
// stdout reader. No notify is needed, because the sender never waits on the condition variable.
EngineReplyReceiver::~EngineReplyReceiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ch_->receiver_gone = true;
  ch_->lines.clear();
}

EngineReplyReceiver::Status EngineReplyReceiver::receive(std::string& line, std::chrono::milliseconds limit) {
  std::unique_lock lk(ch_->mu);
  // The predicate is checked before sleeping and after every wake-up, so a line queued earlier
  // returns at once and a spurious wake-up does not end the wait early.
  ch_->cv.wait_for(lk, limit, [&] { return !ch_->lines.empty() || ch_->sender_gone; });
  // Lines are tested before sender_gone: with two lines queued and the sender gone, the calls
  // return Line, Line, then Ended. Swapping the tests would lose the last output.
  if (!ch_->lines.empty()) {
    line = std::move(ch_->lines.front());
    ch_->lines.pop_front();
    return Status::Line;
  }
  // TimedOut leaves the channel usable; a later call can still receive a line.
  return ch_->sender_gone ? Status::Ended : Status::TimedOut;
}

std::pair<EngineReplySender, EngineReplyReceiver> make_engine_reply_channel() {
  auto ch = std::make_shared<EngineReplyChannel>();
  return {EngineReplySender(ch), EngineReplyReceiver(ch)};
}

// ---- pipe reader ----

bool PipeLineReader::fill() {
  // End of file and failure are sticky: once either is set, the descriptor is not read again. Call
  // this only when pos_ equals len_, since a successful read overwrites the buffer from its start.
  if (eof_ || failed_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    // A signal interrupted the read before any data came, so it is simply tried again; other
    // errors end the reader for good.
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

// Joins pieces from as many buffer fills as the line needs, and leaves bytes after the line feed
// in the buffer for the next call. With limit 5, cap is 7: "abcde\r\n" just fits and gives
// "abcde", while eight bytes without a line feed stop at 7 with TooLong.
PipeLineReader::Status PipeLineReader::next(std::string& line, size_t limit, size_t& bytes_read) {
  line.clear();
  bytes_read = 0;
  // Content plus "\r\n" is the most a line within the limit can take.
  const size_t cap = limit + 2;
  for (;;) {
    if (pos_ == len_ && !fill()) {
      // A read failure drops the partial line, whereas end of file delivers it as a last line.
      if (failed_) return Status::Error;
      if (bytes_read == 0) return Status::End;
      break;  // a last line without a line feed
    }
    const char* start = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    // The +1 takes the line feed along, so the test further down can recognise a finished line and
    // pos_ lands on the next line's first byte.
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    // Clipping to what is left of cap keeps the line's memory bounded even when the line feed lies
    // further on in the buffer.
    take = std::min(take, cap - bytes_read);
    line.append(start, take);
    pos_ += take;
    bytes_read += take;
    if (!line.empty() && line.back() == '\n') break;
    if (bytes_read >= cap) return Status::TooLong;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line can end within cap and still be too long: with limit 5, "abcdef\n" is 7 bytes, but its
  // content is 6.
  if (line.size() > limit) return Status::TooLong;
  return Status::Line;
}

namespace {

// Hands each whole line to `each` until the pipe ends or fails, or `each`
// returns false (nullopt), or a line runs past the limit (the bytes read).
template <class Each>
std::optional<size_t> for_each_pipe_line(PipeLineReader& reader, size_t limit, Each each) {
  std::string line;
  size_t read = 0;
  for (;;) {
    switch (reader.next(line, limit, read)) {
      case PipeLineReader::Status::End:
      case PipeLineReader::Status::Error:
        // End and failure look the same to the callers; a value comes back only for an over-long
        // line.
        return std::nullopt;
      case PipeLineReader::Status::TooLong:
        return read;
      case PipeLineReader::Status::Line:
        // Leaves only the switch; the loop goes on to hand the line over below.
        break;
    }
    if (!each(line)) return std::nullopt;
  }
}

}  // namespace

// The callback returns true on every path, so reading stops only at the end, a failure or an
// over-long line, and has_value() singles out the last of these.
bool log_engine_stderr_line(PipeLineReader& reader, size_t limit, CoreState& core) {
  return for_each_pipe_line(reader, limit, [&core](const std::string& line) {
           if (line.empty()) return true;
           std::string text = utf8_sanitize(line);
           if (auto v = json_value_from_str(text); v && v->is_object()) {
             const Json* level = v->find("level");
             const Json* msg = v->find("msg");
             std::string lv = level && level->is_string() ? *level->as_string() : "info";
             // Maps the engine's spelling to the "warn" used by the log calls here. For example,
             // {"level":"warning","msg":"x"} is logged as "x" at "warn"; an object without a
             // string "msg" is logged with empty text.
             if (lv == "warning") lv = "warn";
             log_activity_text(core, lv, "engine", std::nullopt, msg && msg->is_string() ? *msg->as_string() : "");
             return true;
           }
           log_activity_text(core, "info", "engine", std::nullopt, std::move(text));
           return true;
         }).has_value();
}

std::optional<size_t> forward_engine_stdout_line(PipeLineReader& reader, size_t limit, EngineReplySender& sender) {
  // The result of send() doubles as the "go on" answer, so a vanished receiver ends the loop
  // without counting as an over-long line.
  return for_each_pipe_line(reader, limit, [&sender](const std::string& line) { return sender.send(utf8_sanitize(line)); });
}

// ---- services ----

namespace {

const char kNotAvailableZh[] = "这项功能在当前版本里还不能用";

}  // namespace

OnDemandServices default_on_demand_services() {
  OnDemandServices s;
  s.engine_request = [](CoreState&, const std::string&, const Json&, std::chrono::seconds,
                        uint8_t) -> Answer<Json> { return std::unexpected(not_available_error()); };
  s.read_llm_api_key = [](CoreState& core, const std::string& provider) -> std::optional<std::string> {
    auto store = core_services(core).command.credentials(core);
    if (!store) return std::nullopt;
    auto key = store->read(kCredentialService, "llm:" + provider);
    // A failed read and a key that was never stored both end as "no key"; the caller cannot tell
    // them apart.
    if (!key || !*key) return std::nullopt;
    return std::move(**key);
  };
  s.test_llm_connection = [](CoreState&, const std::string&, const std::string&,
                              bool) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string(kNotAvailableZh));
  };
  s.run_first_mail_check = [](CoreState&, const std::string&) -> Answer<void> {
    return std::unexpected(api_error_no_key("E_UNAVAILABLE", kNotAvailableZh));
  };
  s.detect_offline_kit = [] { return false; };
  return s;
}

std::shared_ptr<const OnDemandServices> on_demand_services_of(const std::shared_ptr<CoreState>& core) {
  // The aliasing constructor points at the on_demand member but shares ownership of the whole
  // services record, so a thread holding this pointer keeps the record alive without a copy.
  if (core->services) return std::shared_ptr<const OnDemandServices>(core->services, &core->services->on_demand);
  return std::make_shared<const OnDemandServices>(default_on_demand_services());
}

// ---- engine warm-up ----

void run_engine_warmup(CoreState& core, const OnDemandServices& svc) {
  Json texts = Json::array();
  texts.push(Json("预热"));
  Json params = Json::object({{"text", std::move(texts)}, {"kind", Json("query")}, {"max_tokens", Json(int64_t{16})}});
  Answer<Json> reply = std::unexpected(not_available_error());
  try {
    reply = svc.engine_request(core, "embed", params, kWarmupTimeout, kWarmupPriority);
  } catch (...) {
    reply = std::unexpected(api_error_no_key("E_INTERNAL", "预热时出现意外错误"));
  }
  // The idle stop counts from the end of the warm-up, not its start.
  core.engine_last_activity_ms.store(now_ms());
  // Cleared after the activity time is stored, so whoever sees the flag down also sees the new
  // time.
  core.engine_warming.store(false);
  if (reply) {
    log_activity(core, "info", "engine", std::nullopt, bilingual_text("AI 引擎已预热", "AI Engine warmed up"));
    return;
  }
  if (core.stop.load()) return;
  const ApiError& e = reply.error();
  log_activity(core, "warn", "engine", e.code,
               bilingual_text(fill_template("AI 引擎预热没成功（5 分钟内不再预热，真正搜索时照常再试）：{}", {e.msg}),
                              fill_template("AI Engine warm-up failed (no warm-up for 5 minutes; real searches still "
                                            "try): {}",
                                            {api_error_text_en(e)})));
}

std::string start_engine_warmup(const std::shared_ptr<CoreState>& core, std::shared_ptr<const OnDemandServices> svc) {
  if (!svc) svc = on_demand_services_of(core);
  core->engine_last_activity_ms.store(now_ms());
  // The exchange sets and tests the flag in one step, so of several simultaneous callers just one
  // goes on to start a thread.
  if (core->engine_warming.exchange(true)) return "already_warming";
  bool started = spawn_on_demand(kEngineWarmThread, [core, svc = std::move(svc)] { run_engine_warmup(*core, *svc); });
  if (started) return "started";
  core->engine_warming.store(false);
  return "spawn_failed";
}

// ---- engine output readers ----

void read_engine_stderr(const std::shared_ptr<CoreState>& core, int fd) {
  PipeLineReader reader(fd);
  bool too_long = log_engine_stderr_line(reader, kEngineStderrLineLimit, *core);
  // The rest of an over-long line is still unread, so the reader would not be at the start of a
  // line if it went on.
  if (too_long) {
    log_activity(*core, "warn", "engine", std::nullopt,
                 bilingual_text("AI 引擎的一行日志超过 1 MiB 上限，后面的日志不再读取",
                                "A log line from the AI Engine exceeded the 1 MiB limit; later log lines are not read"));
  }
  ::close(fd);
}

void read_engine_stdout(EngineReplySender sender, std::shared_ptr<CoreState> core, int fd) {
  {
    PipeLineReader reader(fd);
    if (auto read = forward_engine_stdout_line(reader, kEngineStdoutLineLimit, sender)) {
      // Shifting right by 20 turns bytes into MiB: 64 << 20 bytes gives "64".
      const std::string mib = std::to_string(kEngineStdoutLineLimit >> 20);
      const std::string bytes = std::to_string(*read);
      log_activity(*core, "error", "engine", "E_ENGINE",
                   bilingual_text(fill_template("AI 引擎的一行结果超过 {} MiB 上限（已读 {} 字节），已停止读取",
                                                {mib, bytes}),
                                  fill_template("A result line from the AI Engine exceeded the {} MiB limit ({} bytes "
                                                "read); stopped reading",
                                                {mib, bytes})));
    }
  }
  // The waiting request sees the end of the output once the sender is gone.
  { EngineReplySender dropped(std::move(sender)); }
  // The thread's core reference was moved into this parameter, so it ends here rather than when
  // the thread does.
  core.reset();
  ::close(fd);
}

// Takes over both descriptors and the sender whatever the result: a refused thread's descriptor is
// closed here, and a started one closes its own. One refusal does not undo the other reader, so
// false may still mean that one is running.
bool start_engine_readers(const std::shared_ptr<CoreState>& core, int stderr_fd, int stdout_fd,
                          EngineReplySender sender) {
  bool err_started = spawn_on_demand(kEngineStderrThread, [core, stderr_fd] { read_engine_stderr(core, stderr_fd); });
  if (!err_started) ::close(stderr_fd);
  // The sender can only be moved, which would make a lambda holding it non-copyable. The shared
  // holder keeps the lambda copyable and lets this function reach the sender again if the thread
  // is refused.
  auto holder = std::make_shared<std::optional<EngineReplySender>>(std::move(sender));
  bool out_started = spawn_on_demand(kEngineStdoutThread, [holder, core, stdout_fd]() mutable {
    read_engine_stdout(std::move(**holder), std::move(core), stdout_fd);
  });
  if (!out_started) {
    // Destroys the sender now, so a request waiting on the channel gets Ended instead of waiting
    // out its time limit.
    holder->reset();
    ::close(stdout_fd);
  }
  return err_started && out_started;
}

// ---- LLM connection test ----

void run_llm_connection_test(CoreState& core, const std::string& provider, bool english, const OnDemandServices& svc) {
  LlmTestState outcome;
  // Starts as the missing-key error, so a test without a key takes the same failure path below as
  // a refused connection.
  std::expected<std::vector<std::string>, std::string> models =
      std::unexpected(std::string(english ? "No API key yet" : "还没填 API Key"));
  if (auto key = svc.read_llm_api_key(core, provider)) {
    models = svc.test_llm_connection(core, provider, *key, english);
    std::fill(key->begin(), key->end(), '\0');
  }
  if (models) {
    const size_t n = models->size();
    const std::string count = std::to_string(n);
    log_activity(core, "info", "llm", std::nullopt,
                 bilingual_text(fill_template("测试连接成功，读到 {} 个模型", {count}),
                                fill_template("Connection test passed: {} found",
                                              {count_phrase(static_cast<uint64_t>(n), "model", "models")})));
    if (n == 1) {
      const std::string& only = models->front();
      int64_t changed = 0;
      {
        LibraryLock lk(core);
        LlmProfileRow p = read_llm_profile(lk.db());
        // The profile may have changed while the test ran, so it is read again under the lock. The
        // model is filled in only if the tested provider is still chosen and no model is set; an
        // existing choice is never overwritten.
        if (p.provider == provider && p.model.empty()) {
          auto r = set_llm_profile_model(lk.db(), only, now_ms(), kWorkspaceId);
          if (r) changed = *r;
        }
      }
      // Logged only when a row was really updated; a failed write leaves changed at 0 and does not
      // turn the test into an error.
      if (changed == 1) {
        log_activity(core, "info", "llm", std::nullopt,
                     bilingual_text(fill_template("只有 1 个可用模型，已自动选中：{}", {only}),
                                    fill_template("Only one model is available; selected it automatically: {}",
                                                  {only})));
      }
    }
    outcome.status = "ok";
    outcome.message = english ? fill_template("Connected. Models available: {}", {count})
                              : fill_template("连接成功，可用模型 {} 个", {count});
    // Moves the names out, so it must come after the last use of `only`, which refers into this
    // list.
    outcome.models = std::move(*models);
  } else {
    const std::string& msg = models.error();
    log_activity(core, "warn", "llm", std::nullopt,
                 bilingual_text(fill_template("测试连接失败：{}", {msg}),
                                fill_template("Connection test failed: {}", {msg})));
    outcome.status = "error";
    outcome.message = msg;
  }
  {
    std::lock_guard lk(core.llm_test_mu);
    // The outcome is in place before the state is marked changed, so whoever reacts to the mark
    // finds the finished result.
    core.llm_test = std::move(outcome);
  }
  mark_state_changed(core);
}

void start_llm_connection_test(std::shared_ptr<CoreState> core, const std::string& provider, bool english,
                               std::shared_ptr<const OnDemandServices> svc) {
  if (!svc) svc = on_demand_services_of(core);
  bool started = spawn_on_demand(kLlmTestThread, [core, provider, english, svc] {
    run_llm_connection_test(*core, provider, english, *svc);
  });
  if (started) return;
  // Left at "testing" the page would wait for a result that never comes.
  {
    std::lock_guard lk(core->llm_test_mu);
    core->llm_test = LlmTestState{"error", english ? "The connection test could not be started" : "连接测试没能启动", {}};
  }
  mark_state_changed(*core);
}

// ---- saved mail copy ----

void run_mail_copy_thread(CoreState& core, const std::string& copy_id, const MailCopyKey& key,
                          const OnDemandServices& svc) {
  Answer<void> r = std::unexpected(not_available_error());
  try {
    r = svc.run_mail_copy_job(core, copy_id);
  } catch (...) {
    // Turns an exception from the job into an ordinary error, so the copy is settled and cleaned
    // up like any other failed one.
    r = std::unexpected(api_error_no_key("E_INTERNAL", "保存邮件时出现意外错误"));
  }
  // Settles the copy before its key is released below, so a retry cannot begin while the old
  // failure is still being recorded.
  if (!r) svc.settle_unfinished_copy(core, copy_id, r.error());
  // Whatever happened, the copy must be free to be retried.
  svc.remove_copy_stage_dir(core, copy_id);
  svc.release_active_copy(key);
  mark_state_changed(core);
}

bool start_mail_copy_thread(std::shared_ptr<CoreState> core, std::string copy_id, MailCopyKey key,
                            std::shared_ptr<const OnDemandServices> svc) {
  if (!svc) svc = on_demand_services_of(core);
  return spawn_on_demand(kMailCopyThread, [core, copy_id = std::move(copy_id), key = std::move(key), svc] {
    run_mail_copy_thread(*core, copy_id, key, *svc);
  });
}

// ---- first mail check ----

bool start_first_mail_check(std::shared_ptr<CoreState> core, std::string account_id,
                            std::shared_ptr<const OnDemandServices> svc) {
  // Must run before the capture below moves core away.
  if (!svc) svc = on_demand_services_of(core);
  return spawn_on_demand(kFirstMailThread, [core = std::move(core), account_id = std::move(account_id),
                                            svc = std::move(svc)]() mutable {
    (void)svc->run_first_mail_check(*core, account_id);
    core.reset();
  });
}

// ---- offline kit ----

OfflineKitCache::OfflineKitCache(std::function<bool()> detect, Clock clock)
    : detect_(std::move(detect)), clock_(std::move(clock)) {}

// A detection that throws counts as "no complete kit", so state_ leaves 0 after the first look in
// any case.
void OfflineKitCache::refresh() {
  bool found = false;
  try {
    found = detect_();
  } catch (...) {
  }
  // The exchange returns the previous state, so answers_ grows only on a change: looks that store
  // 1, 1, 2 from the initial 0 raise it to 2.
  if (state_.exchange(found ? 2 : 1) != (found ? 2 : 1)) answers_.fetch_add(1);
}

bool OfflineKitCache::available() {
  // Guards last_look_, which is a plain time point; the looks themselves run without this lock.
  std::lock_guard lk(mu_);
  const auto now = clock_();
  // The first look too runs in the background: it looks at every drive, and
  // a drive that does not answer must not hold up the snapshot waiting on it.
  // Until it answers the cache says no kit is known yet.
  // A look still under way is never started twice.
  const bool due = state_.load() == 0 || now - last_look_ >= kOfflineKitRecheck;
  // The order matters: refreshing_ is claimed only when a look is due, since a claim without a
  // look would never be released. last_look_ records the start of the look, not its end.
  if (due && !refreshing_.exchange(true)) {
    last_look_ = now;
    const bool started = refresher_.run([this] {
      refresh();
      refreshing_.store(false);
    });
    // Gives the claim back when no thread could be had. While state_ is still 0 the next call
    // tries again at once; otherwise it waits for the recheck period.
    if (!started) refreshing_.store(false);
  }
  // Returns the cached answer even when a look has just begun: 12 s after a look that found a kit,
  // this call still says true and a later one gives the new result.
  return state_.load() == 2;
}


// ---- similarity rows ----

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  // Eight lane sums added in lane order, then the tail: a fixed order, so the
  // same pair gives the same bits whichever worker computes it.
  float lane[8] = {};
  // The part that fills whole blocks: for n = 19 it is 16, so two blocks go through the lanes and
  // elements 16 to 18 are added as the tail.
  const size_t whole = n - n % 8;
  for (size_t k = 0; k < whole; k += 8) {
    // Float addition is not associative, so regrouping these sums can change the last bits of the
    // result.
    for (size_t l = 0; l < 8; ++l) lane[l] += a[k + l] * b[k + l];
  }
  float sum = 0.0f;
  for (float s : lane) sum += s;
  for (size_t i = whole; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Workers given different blocks write to separate row ranges and only read the shared vectors.
// item_indices needs at least n entries, each a valid index into vectors.
void fill_similarity_rows(std::span<float> rows, size_t n, const std::vector<std::vector<float>>& vectors,
                          std::span<const size_t> item_indices, size_t block, size_t block_rows) {
  // Also guards the division by n below.
  if (n == 0) return;
  const size_t count = rows.size() / n;
  for (size_t j = 0; j < count; ++j) {
    // Turns the local row into the matrix row. With n = 4, block 1 and block_rows 2, local row 0
    // is matrix row 2 and fills just column 3; local row 1 is matrix row 3 and has nothing to
    // fill.
    const size_t g = block * block_rows + j;
    // The last block may have room for more rows than the matrix has left.
    if (g >= n) break;
    const auto& a = vectors[item_indices[g]];
    // Starting at g + 1 computes each pair once; the diagonal and the cells left of it keep
    // whatever the caller put there.
    for (size_t i = g + 1; i < n; ++i) rows[j * n + i] = dot_f32(a, vectors[item_indices[i]]);
  }
}

}  // namespace qv
