// Start and shutdown of the background threads, the least behaviour of the
// bodies other subsystems fill, and the count of on-demand threads.
#include "qv-core/state/threads.h"

#include "qv-core/core/helpers.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/state/segmenter_preload.h"
#include "qv-core/platform/platform_drive_look.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qv-base/drive_guard.h"
#include "qv-core/state/broadcaster.h"
#include "qv-core/state/events.h"
#include "qv-core/core/health.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-parser/pdf.h"
#include "qv-parser/reader_process.h"
#include "qv-search/search_index.h"

namespace qv {

// ---- ready signal ----

struct ReadySender::Channel {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  bool closed = false;
};

ReadySender& ReadySender::operator=(ReadySender&& o) noexcept {
  if (this != &o) {
    ReadySender dropped(std::move(*this));
    ch_ = std::move(o.ch_);
  }
  return *this;
}

ReadySender::~ReadySender() {
  if (!ch_) return;
  {
    std::lock_guard lk(ch_->mu);
    ch_->closed = true;
  }
  ch_->cv.notify_all();
}

void ReadySender::send() {
  if (!ch_) return;
  {
    std::lock_guard lk(ch_->mu);
    ch_->signalled = true;
  }
  ch_->cv.notify_all();
}

bool ReadyReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(ch_->mu);
  ch_->cv.wait_for(lk, limit, [&] { return ch_->signalled || ch_->closed; });
  return ch_->signalled;
}

bool ReadyReceiver::settled() {
  std::lock_guard lk(ch_->mu);
  return ch_->signalled || ch_->closed;
}

std::pair<ReadySender, ReadyReceiver> make_ready_signal() {
  auto ch = std::make_shared<ReadySender::Channel>();
  return {ReadySender(ch), ReadyReceiver(ch)};
}

// ---- thread names ----

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {

// Sleeps on the stop flag until it is raised.
void wait_for_stop(CoreState& core) {
  while (!core.stop.sleep_for(kIdleTurn)) {
  }
}

}  // namespace

BackgroundBodies default_background_bodies() {
  BackgroundBodies b;
  b.run_folder_watcher = [](std::shared_ptr<CoreState> core, ReadySender ready) {
    // Nothing to watch yet: the first pass is done at once.
    ready.send();
    wait_for_stop(*core);
  };
  b.run_next_job = [](std::shared_ptr<CoreState> core) { wait_for_stop(*core); };
  b.run_keyword_writer = [](std::shared_ptr<CoreState> core) { wait_for_stop(*core); };
  b.monitor_source_availability = [](std::shared_ptr<CoreState> core) { wait_for_stop(*core); };
  b.recompute_smart_folders_on_start = [](CoreState&) { return Answer<void>(); };
  b.run_mail_scheduler = [](std::shared_ptr<CoreState> core) { wait_for_stop(*core); };
  b.run_engine_idle_monitor = [](std::shared_ptr<CoreState> core) { wait_for_stop(*core); };
  b.run_auto_backup = [](std::shared_ptr<CoreState> core) { qv::run_auto_backup(core); };
  b.run_status_broadcaster = [](std::shared_ptr<CoreState> core) { qv::run_status_broadcaster(core); };
  b.shutdown_engine = [](CoreState&) {};
  b.reset_engine_process = [](CoreState& core) { core_services(core).command.reset_engine_process(core); };
  return b;
}


uint32_t worker_count(uint32_t workers) { return std::clamp(workers, kMinWorkers, kMaxWorkers); }

void run_smart_recompute_thread(CoreState& core, const std::function<Answer<void>(CoreState&)>& recompute) {
  auto r = recompute(core);
  if (r) return;
  const ApiError& e = r.error();
  log_activity(core, "warn", "smart", e.code,
               bilingual_text(fill_template("启动时重算智能文件夹没成功：{}", {e.msg}),
                              fill_template("Recalculating smart folders at startup failed: {}",
                                            {api_error_text_en(e)})));
}

namespace {

constexpr const char* kBroadcasterThread = "qv-broadcaster";
constexpr const char* kLiveThread = "qv-live";
constexpr std::string_view kWorkerThreadPrefix = "qv-worker-";

// Starts one named background thread running `body` with its own core reference.
std::thread start_named(const std::string& name, const std::shared_ptr<CoreState>& core,
                        std::function<void(std::shared_ptr<CoreState>)> body) {
  std::thread t([name, core, body = std::move(body)]() mutable {
    name_this_thread(name);
    // The status broadcaster must not wait on a drive: it feeds every page.
    // Nor the live watcher (every source's changes wait on it) nor a worker
    // (a hung drive's job is put back, the others go on): their looks at a
    // drive go through the gate.
    std::optional<drive_guard::Marked> mark;
    if (name == kBroadcasterThread) mark.emplace(drive_guard::Role::Broadcaster);
    if (name == kLiveThread) mark.emplace(drive_guard::Role::LiveWatcher);
    if (name.starts_with(kWorkerThreadPrefix)) mark.emplace(drive_guard::Role::Worker);
    body(std::move(core));
  });
  // Named from here as well, so the name is in place when the start returns
  // rather than whenever the new thread first runs.
  pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
  return t;
}

}  // namespace

void start_background_threads(const std::shared_ptr<CoreState>& core, const BackgroundBodies& bodies) {
  start_segmenter_preload(core);
  IndexParams params = default_index_params();
  {
    LibraryLock lk(*core);
    if (auto p = setting_get_params(lk.db(), kSettingParams)) params = *p;
  }
  const uint32_t n = worker_count(params.workers);
  // Each worker reads its documents in a reader process of its own; together
  // they keep to the page helper threads the machine allows one process.
  if (parser::DocumentReaders* readers = parser::process_document_readers())
    readers->set_page_helpers(parser::page_helpers_per_reader(n, parser::default_page_helper_limit()));

  // The list lock is held only while a thread is started and listed, never
  // across the wait for the watcher, so a shutdown meanwhile is not held up:
  // it takes the threads started so far, and no thread is started after it.
  std::unique_lock lk(core->threads_mu);
  if (core->threads_shut_down || !core->threads.empty()) return;

  // Each body runs with its own reference; an exception leaving it is logged.
  auto guarded = [](std::string name, std::function<void(std::shared_ptr<CoreState>)> body) {
    return [name = std::move(name), body = std::move(body)](std::shared_ptr<CoreState> c) {
      std::weak_ptr<CoreState> weak = c;
      std::exception_ptr failure;
      try {
        body(std::move(c));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (auto alive = weak.lock()) {
          const std::string text = exception_text(failure);
          log_activity(*alive, "error", "core", "E_INTERNAL",
                       bilingual_text(fill_template("后台线程 {} 意外结束：{}", {name, text}),
                                      fill_template("Background thread {} ended unexpectedly: {}", {name, text})));
        }
      }
    };
  };
  auto start = [&](const std::string& name, std::function<void(std::shared_ptr<CoreState>)> body) {
    if (!lk.owns_lock()) lk.lock();
    if (core->threads_shut_down) return false;
    try {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto flagged = [ended, body = guarded(name, std::move(body))](std::shared_ptr<CoreState> c) {
        body(std::move(c));
        ended->store(true);
      };
      core->threads.emplace_back(name, start_named(name, core, std::move(flagged)), ended);
      return true;
    } catch (const std::system_error& e) {
      log_activity(*core, "error", "core", "E_INTERNAL",
                   bilingual_text(fill_template("后台线程 {} 启动失败：{}", {name, e.what()}),
                                  fill_template("Background thread {} could not be started: {}", {name, e.what()})));
      return false;
    }
  };

  auto [ready_send, ready_recv] = make_ready_signal();
  auto sender = std::make_shared<ReadySender>(std::move(ready_send));
  if (!start(kLiveThread, [body = bodies.run_folder_watcher, sender](std::shared_ptr<CoreState> c) {
        body(std::move(c), std::move(*sender));
      })) {
    return;
  }
  sender.reset();
  lk.unlock();
  // The workers wait for the watcher's first pass so a rescan at start sees
  // the watched folders; a watcher that never signals delays them 5 s at most,
  // and a shutdown ends the wait at once.
  const auto ready_deadline = std::chrono::steady_clock::now() + kWatcherReadyWait;
  while (!core->stop.load() && !ready_recv.settled() && std::chrono::steady_clock::now() < ready_deadline) {
    ready_recv.wait_for(kStopPollInterval);
  }

  for (uint32_t i = 0; i < n; ++i) {
    if (!start(std::string(kWorkerThreadPrefix) + std::to_string(i), bodies.run_next_job)) return;
  }
  // The workers' keyword documents are written here while they go on reading;
  // started after them so the shutdown joins it after them, once nothing more
  // is handed over.
  if (!start("qv-index-writer", bodies.run_keyword_writer)) return;
  // These three carry no name of their own in the product; they are named
  // here so every thread of the process can be told apart.
  if (!start("qv-availability", bodies.monitor_source_availability)) return;
  if (!start("qv-smart", [recompute = bodies.recompute_smart_folders_on_start](std::shared_ptr<CoreState> c) {
        run_smart_recompute_thread(*c, recompute);
      }))
    return;
  if (!start("qv-mail", bodies.run_mail_scheduler)) return;
  if (!start("qv-engine-idle", bodies.run_engine_idle_monitor)) return;
  if (!start("qv-auto-backup", bodies.run_auto_backup)) return;
  start(kBroadcasterThread, bodies.run_status_broadcaster);
}

void start_background_threads(const std::shared_ptr<CoreState>& core) {
  start_background_threads(core, core_services(*core).background);
}

namespace {

// Whether every thread of `threads` has ended.
bool all_ended(const std::vector<BackgroundThread*>& threads) {
  return std::ranges::all_of(threads, [](const BackgroundThread* t) { return t->ended->load(); });
}

// The thread of `threads` that holds the library lock and has not ended; none
// when the library is free or held by another.
const BackgroundThread* library_holder_among(const CoreState& core, const std::vector<BackgroundThread*>& threads) {
  const std::thread::id holder = core.library_holder();
  if (holder == std::thread::id{}) return nullptr;
  for (const BackgroundThread* t : threads)
    if (t->thread.get_id() == holder && !t->ended->load()) return t;
  return nullptr;
}

}  // namespace

void wait_for_library_holder(CoreState& core, const std::vector<BackgroundThread*>& late) {
  using Clock = std::chrono::steady_clock;
  const BackgroundThread* holder = library_holder_among(core, late);
  if (!holder) return;
  const std::string name = holder->name;
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("正在关闭：等 {} 放开资料库（它在结束一次大的写入）", {name}),
                              fill_template("Shutting down: waiting for {} to let the library go (it is ending a "
                                            "long write)",
                                            {name})));
  const auto t0 = Clock::now();
  const auto deadline = t0 + kLibraryHolderWait;
  // Once the library is let go, the threads that waited for it end within
  // the usual join time; a thread still running past that is held elsewhere.
  std::optional<Clock::time_point> let_go_at;
  while (!all_ended(late) && Clock::now() < deadline) {
    if (library_holder_among(core, late)) {
      let_go_at.reset();
    } else {
      if (!let_go_at) let_go_at = Clock::now();
      if (Clock::now() - *let_go_at >= kBackgroundJoinLimit) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (library_holder_among(core, late)) return;  // told as a thread that did not end
  const std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  log_activity(core, "info", "core", std::nullopt,
               bilingual_text(fill_template("{} 已放开资料库（等了 {} 毫秒）", {name, ms}),
                              fill_template("{} let the library go ({} ms)", {name, ms})));
}

namespace {

// Closes `db` without copying its log into its file: the log is made durable
// first (commits in this mode are not flushed one by one), so what was
// committed stays after a power loss as it would after the copy.
void close_leaving_the_log(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log && log->pMethods)
    (void)log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace

void shutdown_core(const std::shared_ptr<CoreState>& core, const BackgroundBodies& bodies) {
  std::vector<BackgroundThread> threads;
  {
    // Waits for a start still under way, so every thread it starts is joined.
    std::lock_guard lk(core->threads_mu);
    if (core->threads_shut_down) return;
    core->threads_shut_down = true;
    core->stop.store(true);
    threads = std::move(core->threads);
    core->threads.clear();
  }
  bodies.shutdown_engine(*core);
  // Each thread ends within a poll interval of the stop flag unless a system
  // call holds it, as one on a drive that does not answer does for as long as
  // the drive hangs. Such a thread is left behind with its core reference;
  // the others are joined, so the library is closed by what can still run.
  const auto join_deadline = std::chrono::steady_clock::now() + kBackgroundJoinLimit;
  std::vector<BackgroundThread*> late;
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.ended) {
      while (!t.ended->load() && std::chrono::steady_clock::now() < join_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!t.ended->load()) {
        late.push_back(&t);
        continue;
      }
    }
    t.thread.join();
  }
  if (!late.empty()) wait_for_library_holder(*core, late);
  std::vector<std::string> left;
  for (BackgroundThread* t : late) {
    if (t->ended->load()) {
      t->thread.join();
      continue;
    }
    t->thread.detach();
    left.push_back(t->name);
  }
  if (!left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    // A drive is named only when a look at one is known not to answer: a
    // thread left behind on the local disk was held by its own work.
    if (stuck_drive_looks() > 0)
      log_activity(*core, "warn", "core", std::nullopt,
                   bilingual_text(fill_template("关闭时后台线程 {} 没有结束（可能卡在不响应的磁盘上），已不再等待", {names}),
                                  fill_template("Background thread(s) {} did not end at shutdown (perhaps held by a "
                                                "drive that does not answer); no longer waited for",
                                                {names})));
    else
      log_activity(*core, "warn", "core", std::nullopt,
                   bilingual_text(fill_template("关闭时后台线程 {} 在等待时限内没有结束，已不再等待", {names}),
                                  fill_template("Background thread(s) {} did not end within the shutdown's wait; no "
                                                "longer waited for",
                                                {names})));
  }
  bodies.reset_engine_process(*core);
  const bool drained = wait_for_on_demand_threads(kOnDemandDrainLimit);
  // The drives' idle look threads go with the core; a stuck one is counted
  // as the drive's own and left.
  end_idle_drive_looks();
  end_idle_kept_threads();
  if (!drained) {
    const std::string count = std::to_string(on_demand_threads_running());
    log_activity(*core, "warn", "core", std::nullopt,
                 bilingual_text(fill_template("关闭时还有 {} 个后台任务没结束", {count}),
                                fill_template("{} background task(s) still running at shutdown", {count})));
  }
  // A thread left behind may stop in the middle of a step: the running marker
  // stays, so the next start repairs what such a step may have left.
  if (!left.empty() || !drained) return;
  // Every thread has ended: the connections close without copying the log
  // into the library file, which after a large write is gigabytes; the next
  // start copies it in the background. The library's own connection is
  // closed here, before the line that says the program closed normally; its
  // lock stays taken while the core lives. The keyword index's connection
  // closes with the core (or the process's end), as quickly, copying nothing.
  if (core->keyword_index) {
    std::lock_guard hold(core->keyword_index->lock());
    close_leaving_the_log(core->keyword_index->db());
  }
  {
    auto lk = std::make_unique<LibraryLock>(*core);
    if (sqlite3* db = lk->db().handle()) close_leaving_the_log(db);
    lk->db() = Db{};
    std::lock_guard held(core->threads_mu);
    core->library_closed = std::move(lk);
  }
  log_activity(*core, "info", "core", std::nullopt, bilingual_text("正常关闭", "Closed normally"));
  remove_running_marker(core->data_dir);
}

void shutdown_core(const std::shared_ptr<CoreState>& core) {
  shutdown_core(core, core_services(*core).background);
}

namespace {

// How long the end waits for a lock a left-behind thread holds; such a thread
// never holds one across a look at a drive, so any wait is short.
constexpr auto kExitLockWait = std::chrono::seconds(1);

// Tries `take` until it succeeds or kExitLockWait has passed; whether it did.
template <class Take>
bool take_within_exit_wait(Take take) {
  const auto until = std::chrono::steady_clock::now() + kExitLockWait;
  while (!take()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

void release_core_for_exit(CoreState& core) {
  core.stop.store(true);
  core_services(core).background.shutdown_engine(core);
  // LibraryLock is the one door to the connection: one taken and never
  // dropped keeps every other thread out of it for good.
  // Closed without copying the log into the library file: after a large
  // write (a scan of a million new files) that copy is gigabytes, and the
  // person would wait for it with the program gone from the screen. The log
  // stays beside the file, complete (each commit is in it), and is the
  // library's as before: the next open reads it, and its copy is made there
  // in the background as the log is copied while the program runs.
  bool closed = false;
  {
    std::lock_guard held(core.threads_mu);
    closed = core.library_closed != nullptr;
  }
  // Closed already by the orderly end, which keeps its lock.
  if (!closed) (void)take_within_exit_wait([&core] {
    auto lk = std::make_unique<LibraryLock>(core, std::try_to_lock);
    if (!lk->owns()) return false;
    if (sqlite3* db = lk->db().handle()) close_leaving_the_log(db);
    lk->db() = Db{};
    (void)lk.release();
    return true;
  });
  // The index prepares its statements per call and finalizes them, so with
  // its lock held (and never let go) none is left to keep the connection open
  // past the close.
  if (core.keyword_index && take_within_exit_wait([&core] { return core.keyword_index->lock().try_lock(); })) {
    close_leaving_the_log(core.keyword_index->db());
    sqlite3_close_v2(core.keyword_index->db());
  }
}

std::vector<std::string> background_thread_names(const std::shared_ptr<CoreState>& core) {
  std::lock_guard lk(core->threads_mu);
  std::vector<std::string> out;
  out.reserve(core->threads.size());
  for (const auto& t : core->threads) out.push_back(t.name);
  return out;
}

// ---- on-demand threads ----

namespace {

struct OnDemandCount {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

// Never destroyed: a detached thread that outlives the shutdown's bounded wait
// may still drop its count while the process exits and destroys its statics.
OnDemandCount& on_demand() {
  static OnDemandCount* const c = new OnDemandCount;
  return *c;
}

}  // namespace

bool spawn_on_demand(std::string name, std::function<void()> body) {
  OnDemandCount& c = on_demand();
  {
    std::lock_guard lk(c.mu);
    ++c.running;
  }
  auto done = [&c] {
    {
      std::lock_guard lk(c.mu);
      --c.running;
    }
    c.cv.notify_all();
  };
  try {
    std::thread([name = std::move(name), body = std::move(body), done]() mutable {
      name_this_thread(name);
      try {
        body();
      } catch (...) {
      }
      body = nullptr;  // what the body holds (a core reference) goes before the count drops
      done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    done();
    return false;
  }
}

// ---- kept threads ----

struct KeptThread::State {
  std::string name;
  std::chrono::milliseconds idle_end;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> body;
  bool alive = false;
  bool ending = false;
  size_t started = 0;
};

namespace {

struct KeptRegister {
  std::mutex mu;
  std::vector<std::weak_ptr<KeptThread::State>> all;
};

// Never destroyed, as the on-demand count.
KeptRegister& kept_register() {
  static KeptRegister* const r = new KeptRegister;
  return *r;
}

void on_demand_body_ended() {
  OnDemandCount& c = on_demand();
  {
    std::lock_guard lk(c.mu);
    --c.running;
  }
  c.cv.notify_all();
}

void kept_thread_body(std::shared_ptr<KeptThread::State> s) {
  name_this_thread(s->name);
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->body) s->cv.wait_for(lk, s->idle_end, [&] { return s->body || s->ending; });
    if (!s->body) {
      s->alive = false;
      return;
    }
    std::function<void()> body = std::move(s->body);
    s->body = nullptr;
    lk.unlock();
    try {
      body();
    } catch (...) {
    }
    body = nullptr;  // what the body holds goes before the count drops
    on_demand_body_ended();
    lk.lock();
  }
}

}  // namespace

KeptThread::KeptThread(std::string name, std::chrono::milliseconds idle_end) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->idle_end = idle_end;
  KeptRegister& r = kept_register();
  std::lock_guard lk(r.mu);
  std::erase_if(r.all, [](const auto& w) { return w.expired(); });
  r.all.push_back(s_);
}

KeptThread::~KeptThread() {
  {
    std::lock_guard lk(s_->mu);
    s_->ending = true;
  }
  s_->cv.notify_all();
}

bool KeptThread::run(std::function<void()> body) {
  std::lock_guard lk(s_->mu);
  if (s_->body) return false;
  {
    OnDemandCount& c = on_demand();
    std::lock_guard cl(c.mu);
    ++c.running;
  }
  s_->body = std::move(body);
  s_->ending = false;
  if (s_->alive) {
    s_->cv.notify_one();
    return true;
  }
  try {
    std::thread(kept_thread_body, s_).detach();
  } catch (const std::system_error&) {
    s_->body = nullptr;
    OnDemandCount& c = on_demand();
    std::lock_guard cl(c.mu);
    --c.running;
    return false;
  }
  s_->alive = true;
  ++s_->started;
  return true;
}

size_t KeptThread::threads_started() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

void end_idle_kept_threads() {
  std::vector<std::shared_ptr<KeptThread::State>> live;
  {
    KeptRegister& r = kept_register();
    std::lock_guard lk(r.mu);
    for (const auto& w : r.all)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // A thread running a body ends once it is idle again; the next `run` starts another.
  for (const auto& s : live) {
    {
      std::lock_guard lk(s->mu);
      s->ending = true;
    }
    s->cv.notify_all();
  }
}

size_t on_demand_threads_running() {
  OnDemandCount& c = on_demand();
  std::lock_guard lk(c.mu);
  return c.running;
}

bool wait_for_on_demand_threads(std::chrono::milliseconds limit) {
  OnDemandCount& c = on_demand();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&] { return c.running == 0; });
}

}  // namespace qv
