// The engine process: start, ready line, request and reply lines, the one
// restart, graceful stop and the kill at close.
#include "qv-core/engine/engine_process.h"

#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <thread>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-core/core/core.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/core/settings.h"
#include "qv-core/engine/engine_files_check.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/manifest.h"
#include "qv-core/engine/ocr.h"
#include "qv-core/platform/platform_confine.h"
#include "qv-core/engine/engine_state.h"

// Sends requests to one engine child process as JSON lines on its stdin and takes the replies from
// a channel fed by a reader thread. engine_request waits for its priority's turn and the engine
// lock, has start_process check the files and launch the engine when none is held, then passes the
// request to send_and_wait. An I/O failure drops the process and the request is tried once more on
// a fresh one; an error reply goes to the caller and the process stays. At close, shutdown_engine
// reaches a busy child through child_slot, without waiting for the engine lock.
extern char** environ;

namespace qv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The bounds of what an engine error may hand to the page as key and args:
// enough for a real message, too little for a runaway one.
constexpr size_t kEngineKeyMin = 12;
constexpr size_t kEngineKeyMax = 80;
constexpr size_t kEngineArgsMax = 8;
// Counted in bytes, unlike the limit on values below.
constexpr size_t kEngineArgKeyMax = 40;
// Characters, not bytes: 2000 Chinese characters of three bytes each pass, though they fill 6000
// bytes.
constexpr size_t kEngineArgValueMaxChars = 2000;
// The stamps of the engine's files that last matched their digests.
constexpr std::string_view kSettingEngineFileStamps = "engine.file_stamps";

std::string errno_text(int e) { return std::generic_category().message(e); }

// Linux takes at most 15 characters here; a longer name is refused and the thread keeps its old
// one, as the result is not looked at.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "中a" has 4 bytes and
// counts as 2. The text is not validated.
size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool key_accepted(const std::string& key) {
  if (key == "msg.parse.unsupported" || key == "err.ai.ocrFileTooLarge") return true;
  static constexpr std::string_view kPrefix = "err.engine.";
  // The prefix is 11 bytes long, so the minimum of 12 asks for at least one character after it:
  // "err.engine." alone is refused.
  if (key.size() < kEngineKeyMin || key.size() > kEngineKeyMax || !key.starts_with(kPrefix)) return false;
  for (size_t i = kPrefix.size(); i < key.size(); ++i) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7F can be.
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (!(std::isalnum(c) || c == '.')) return false;
  }
  return true;
}

// nullopt means refused, while an empty object means there were no args. One bad entry refuses the
// whole set; nothing is trimmed to fit.
std::optional<Json> args_accepted(const Json* args) {
  if (!args || args->is_null()) return Json::object();
  const JsonObject* obj = args->as_object();
  if (!obj || obj->size() > kEngineArgsMax) return std::nullopt;
  for (const auto& [k, v] : *obj) {
    if (k.size() > kEngineArgKeyMax || !v.is_string() || utf8_chars(*v.as_string()) > kEngineArgValueMaxChars)
      return std::nullopt;
  }
  return *args;
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" is part of the comparison, so setting PATH leaves PATHX alone. Old entries go first,
  // so that the name stands in the list once.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

// One exchange's outcome: an answer (result or error reply), or an I/O failure
// that ends this process.
struct Exchange {
  Answer<Json> answer;
  // True when the process can no longer be used: engine_request then drops it. An error reply
  // leaves this false, because the engine answered.
  bool io_failure = false;
};

Exchange io_failure(ApiError e) { return {std::unexpected(std::move(e)), true}; }

ApiError exited_error() { return api_error("E_ENGINE", "err.ai.engineExited", "AI 引擎已退出"); }

// Needs the engine lock held by the caller: next_id and the reply channel belong to one exchange
// at a time.
Exchange send_and_wait(EngineProcess& p, const std::string& method, const Json& params,
                       std::chrono::milliseconds timeout) {
  // Ids count within one process: r-1, r-2 and so on. A restarted engine begins at r-1 again, but
  // with a new channel, so a late line of the old process cannot match.
  const std::string id = "r-" + std::to_string(++p.next_id);
  const std::string line =
      json_write(Json::object({{"id", Json(id)}, {"method", Json(method)}, {"params", params}})) + "\n";
  if (!write_all_fd(p.stdin_fd, line)) return io_failure(exited_error());
  // One deadline covers the whole wait. With a 30 s timeout, a stray line after 10 s leaves 20 s,
  // so a chatty engine cannot stretch the limit.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    std::string reply;
    switch (p.replies.receive(reply, left)) {
      case EngineReplyReceiver::Status::TimedOut:
        return io_failure(api_error("E_ENGINE", "err.ai.engineMethodTimeout", fill_template("AI 引擎 {} 超时", {method}),
                                    Json::object({{"method", Json(method)}})));
      case EngineReplyReceiver::Status::Ended:
        return io_failure(exited_error());
      case EngineReplyReceiver::Status::Line:
        break;
    }
    auto v = json_value_from_str(reply);
    // Lines that are not JSON objects, or that carry another id, are passed over and the wait goes
    // on.
    if (!v || !v->is_object()) continue;
    const Json* rid = v->find("id");
    if (!rid || !rid->is_string() || *rid->as_string() != id) continue;
    const Json* ok = v->find("ok");
    if (ok && ok->as_bool() == std::optional<bool>(true)) {
      const Json* result = v->find("result");
      // A success without a result is still a success and gives null.
      return {result ? *result : Json(nullptr), false};
    }
    return {std::unexpected(engine_reply_error(*v)), false};
  }
}

ApiError file_changed(CoreState& core, const fs::path& changed) {
  const std::string f = changed.string();
  log_activity(core, "error", "engine", std::nullopt,
               bilingual_text("AI 引擎的文件和安装时不一样，没有启动：" + f,
                              "The AI Engine's files differ from what was installed; it was not started: " + f));
  return api_error("E_ENGINE", "err.ai.engineFileChanged",
                   "AI 引擎的文件 " + f + " 和安装时不一样，为了安全没有启动。请点击“重新安装”修复。",
                   Json::object({{"f", Json(f)}}));
}

// The engine's code and models against the digests the program carries, with
// the stamps of the files that matched last time kept in the library (so an
// unchanged model is not hashed again at every start). Under the engine lock;
// the library lock is taken only to read and write the stamps.
std::optional<ApiError> check_engine_files(CoreState& core, EngineState& st, const EnginePaths& paths) {
  // Only the first check reads the library; later ones use the copy in memory. With nothing
  // stored, the check starts from empty stamps.
  if (!st.file_stamps) {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return program_stopping_error();
    const auto text = setting_get_string(lk.db(), kSettingEngineFileStamps);
    st.file_stamps = text ? engine_stamps_from_text(*text) : EngineFileStamps{};
  }
  // The check works on a copy, so the remembered stamps change only after all files have passed.
  EngineFileStamps stamps = *st.file_stamps;
  auto differs = engine_file_differs(paths, st.trusted_package_list ? *st.trusted_package_list : kEnginePackageList,
                                     st.trusted_kit_manifest ? *st.trusted_kit_manifest : kEngineKitManifest, stamps,
                                     &core.stop);
  // Comes before the look at the result: the check was handed the stop flag, and one cut short by
  // it says nothing about the files.
  if (core.stop.load()) return program_stopping_error();
  if (differs) return file_changed(core, *differs);
  if (stamps == *st.file_stamps) return std::nullopt;
  // Remembered in memory before the library is tried, so a failed write still spares later starts
  // in this run.
  st.file_stamps = stamps;
  LibraryLock lk(core, give_up_at_stop);
  // Kept when it can be: a stamp not written costs one more hashing, no more.
  if (lk.owns()) (void)setting_put_string(lk.db(), kSettingEngineFileStamps, engine_stamps_text(stamps));
  return std::nullopt;
}

// What the engine reads, writes and runs: the system's programs, libraries,
// fonts and settings, its own package and models, and the copies of the files
// it is handed (ocr-copy/); it writes nothing but /dev/null, and runs only the
// runtime, its page renderer and the system's PDF renderer. The rest of the
// data folder (the library, the credential store), the home folder and the
// person's documents stay out of its reach.
ConfinePlan engine_confinement_plan(const EnginePaths& paths, const fs::path& data_dir) {
  ConfinePlan plan;
  plan.read = {"/usr", "/lib", "/lib64", "/bin", "/etc", "/proc", "/sys", "/dev", "/var/cache/fontconfig",
               paths.package_root.string(), paths.models_dir.string(), ocr_copy_folder(data_dir).string()};
  plan.write = {"/dev/null"};
  // The loader is listed because the kernel opens it for execution when it starts a dynamically
  // linked program; permission for the program alone would not do.
  plan.execute = {paths.python_exe.string(), "/lib64/ld-linux-x86-64.so.2",
                  (paths.package_root / "bin" / "qv-page-render").string(), "/usr/bin/pdftoppm"};
  return plan;
}

// Ends the child at once, without the shutdown line the destructor sends. The child's mutex must
// be held for kill_and_reap_locked.
void kill_now(EngineProcess& p) {
  std::lock_guard lk(p.child->mu);
  kill_and_reap_locked(*p.child);
}

// Runs under the engine lock and returns a process that has already said it is ready; storing it
// in st.process is left to engine_request.
Answer<std::unique_ptr<EngineProcess>> start_process(CoreState& core, EngineState& st) {
  const EnginePaths paths = engine_paths(core.data_dir, st.program_dir);
  // During an unpacking the files may be half replaced, so nothing is started even if they all
  // seem present.
  if (st.unpacking.load() || !engine_files_present(paths))
    return std::unexpected(api_error("E_MODEL_MISSING", "err.ai.engineNotInstalled", "AI 引擎还没安装"));
  if (auto changed = runtime_entry_changed(paths, core.data_dir)) return std::unexpected(file_changed(core, *changed));
  if (auto refused = check_engine_files(core, st, paths)) return std::unexpected(std::move(*refused));
  PipedSpawnOptions o;
  o.argv = {paths.python_exe.string(), (paths.package_root / "qv_engine" / "main.mjs").string(), "--models-dir",
            paths.models_dir.string()};
  o.cwd = paths.package_root;
  // An environment of its own: the engine reads the pictures and pages it is
  // handed, so it is told no folder, account or setting of the program's.
  o.env = engine_environment(current_environment());
  // On Linux this cannot be undone and passes to children: no setuid program they run can give
  // them more rights.
  o.no_new_privs = true;
  // Declared out here because o.confine is a bare pointer into it, which must stay valid until
  // spawn_piped returns.
  PreparedConfinementPtr confinement;
  if (st.confine) {
    confinement = prepare_confinement(engine_confinement_plan(paths, core.data_dir));
    o.confine = confinement.get();
  }
  // Set after the environment was reduced, since engine_environment would have dropped these
  // names.
  set_env(o.env, "PYTHONUTF8", "1");
  set_env(o.env, "PYTHONIOENCODING", "utf-8");
  set_env(o.env, "PYTHONPATH", paths.package_root.string());
  // Below-normal priority: indexing must never slow the desktop.
  o.nice_increment = 10;
  auto child = spawn_piped(o);
  if (!child) {
    const std::string e = errno_text(child.error());
    return std::unexpected(
        api_error("E_ENGINE", "err.ai.engineStartFailed", "启动 AI 引擎失败：" + e, Json::object({{"e", Json(e)}})));
  }
  {
    // Published before the wait for the ready line, so that shutdown_engine can also kill an
    // engine that is still starting, a wait of up to 60 s by default.
    std::lock_guard lk(st.child_slot_mu);
    st.child_slot = child->process;
  }
  auto [sender, receiver] = make_engine_reply_channel();
  // From here on the record owns the child's input and the readers, so each early return below
  // cleans up through its destructor.
  auto proc = std::make_unique<EngineProcess>(std::move(receiver), child->process, child->stdin_fd);
  // The readers never outlive the core: the process record joins them, and the
  // record ends before the core's log does.
  std::shared_ptr<CoreState> unowned(std::shared_ptr<CoreState>{}, &core);
  // Copied as plain numbers because child is a local that is gone while the readers still run.
  const int out_fd = child->stdout_fd, err_fd = child->stderr_fd;
  proc->stdout_reader = std::thread([sender = std::move(sender), unowned, out_fd]() mutable {
    name_this_thread(kEngineStdoutThread);
    read_engine_stdout(std::move(sender), unowned, out_fd);
  });
  // Error output has a reader of its own; otherwise a full pipe would block the engine while only
  // its replies were read.
  proc->stderr_reader = std::thread([unowned, err_fd] {
    name_this_thread(kEngineStderrThread);
    read_engine_stderr(unowned, err_fd);
  });
  std::string first;
  const auto got = proc->replies.receive(first, st.times.start_timeout);
  // A text search, not a parse: the quotes are part of what is looked for, so a bare word ready
  // does not count.
  if (got != EngineReplyReceiver::Status::Line || first.find("\"ready\"") == std::string::npos) {
    // A process that failed its start is ended here, never left running.
    kill_now(*proc);
    if (got != EngineReplyReceiver::Status::Line)
      return std::unexpected(api_error("E_ENGINE", "err.ai.engineStartupTimeout", "AI 引擎启动超时"));
    return std::unexpected(api_error("E_ENGINE", "err.ai.unexpectedFirstResponse",
                                     "AI 引擎启动后说的第一句话不对：" + first, Json::object({{"l", Json(first)}})));
  }
  st.confinement.store(child->confinement);
  log_activity(core, "info", "engine", std::nullopt, bilingual_text("AI 引擎已启动", "AI Engine started"));
  // Stored only once the engine is ready; a failed start does not put its pid here.
  st.engine_pid.store(static_cast<uint32_t>(child->process->pid));
  return proc;
}

}  // namespace

EngineProcess::~EngineProcess() {
  // Stopping comes first, while the input is still open for the shutdown line. The readers end
  // when the process's output ends, so joining them before this could wait forever.
  if (child) shutdown_engine_process(stdin_fd, *child);
  if (stdin_fd >= 0) ::close(stdin_fd);
  if (stdout_reader.joinable()) stdout_reader.join();
  if (stderr_reader.joinable()) stderr_reader.join();
}

// Ends the process while the other members still exist; by declaration order alone it would be
// among the last to go.
EngineState::~EngineState() { process.reset(); }

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> engine_environment(const std::vector<std::string>& environment) {
  static constexpr std::string_view kKept[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ"};
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    // For an entry without "=", find gives npos and the whole entry is taken as the name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (std::ranges::find(kKept, name) != std::end(kKept)) out.push_back(e);
  }
  return out;
}

// Names are compared in upper case but entries are copied as they stand: "qv_home=/x" is dropped,
// "Path=/bin" stays "Path=/bin".
std::vector<std::string> scrub_child_env(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    const std::string name = e.substr(0, e.find('='));
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper.size() >= 3 && upper.starts_with("QV_")) continue;
    out.push_back(e);
  }
  return out;
}

ApiError python_start_error(const std::string& error_text) {
  return api_error("E_ENGINE", "err.ai.pythonStartFailed", "启动 Node.js 失败：" + error_text,
                   Json::object({{"e", Json(error_text)}}));
}

ApiError engine_reply_error(const Json& reply) {
  const Json* err = reply.find("error");
  static const Json kEmpty = Json::object();
  // An empty object takes the place of a missing or malformed error, so the lookups below need no
  // null checks and the defaults apply.
  if (!err || !err->is_object()) err = &kEmpty;
  const Json* code = err->find("code");
  const Json* message = err->find("message");
  ApiError e = api_error_no_key(code && code->is_string() ? *code->as_string() : "E_INTERNAL",
                                message && message->is_string() ? *message->as_string() : "AI 引擎出错");
  const Json* key = err->find("key");
  if (key && key->is_string() && key_accepted(*key->as_string())) {
    // Key and args go together: if the args are refused, the key is left out too, since its text
    // could lack the values it needs.
    if (auto args = args_accepted(err->find("args"))) {
      e.key = *key->as_string();
      e.args = std::move(*args);
    }
  }
  return e;
}

void touch_engine_last_use(CoreState& core) {
  const int64_t now = now_ms();
  core.engine.get().last_use_ms.store(now);
  core.engine_last_activity_ms.store(now);
}

Answer<Json> engine_request(CoreState& core, const std::string& method, Json params, std::chrono::milliseconds timeout,
                            uint8_t priority) {
  EngineState& st = core.engine.get();
  // Counted before any waiting, so lower priorities already step back while this request is still
  // queued for the lock.
  if (priority == 0) st.in_flight.fetch_add(1);
  // Runs on each way out. As lk is declared later, the engine lock is released first and the count
  // drops after it. The second touch makes the idle time count from the request's end.
  struct Done {
    CoreState& core;
    EngineState& st;
    bool interactive;
    ~Done() {
      touch_engine_last_use(core);
      if (interactive) st.in_flight.fetch_sub(1);
    }
  } done{core, st, priority == 0};
  touch_engine_last_use(core);

  // With one search in flight, priorities 1 and 2 yield. With none in flight but a file in OCR, 1
  // goes ahead and 2 yields. Priority 0 never yields.
  auto must_yield = [&] { return priority > 0 && (st.in_flight.load() > 0 || (priority >= 2 && st.ocr_active.load() > 0)); };
  std::unique_lock<std::mutex> lk;
  for (;;) {
    if (core.stop.load()) return std::unexpected(program_stopping_error());
    if (!must_yield()) {
      lk = std::unique_lock(st.engine_mu);
      // Asked again because the wait for the lock may have been long and a search may have begun
      // meanwhile.
      if (!must_yield()) break;
      lk.unlock();
    }
    std::this_thread::sleep_for(st.times.admission_poll);
  }

  // At most two sends. A failed start is not retried: it returns from the loop directly.
  bool retry_left = true;
  for (;;) {
    if (core.stop.load()) return std::unexpected(program_stopping_error());
    if (!st.process) {
      auto started = start_process(core, st);
      if (!started) {
        // A start broken off by the close is not recorded as a failure.
        if (core.stop.load()) return std::unexpected(program_stopping_error());
        st.last_start_failure_ms.store(now_ms());
        return std::unexpected(started.error());
      }
      st.process = std::move(*started);
      st.last_start_failure_ms.store(0);
      if (core.stop.load()) return std::unexpected(program_stopping_error());
    }
    Exchange x = send_and_wait(*st.process, method, params, timeout);
    if (!x.io_failure) return std::move(x.answer);
    // The destructor stops the old process and joins its readers before the next round starts a
    // new one. The error lives in x, so it survives this.
    st.process.reset();
    if (core.stop.load()) return std::unexpected(program_stopping_error());
    const ApiError& e = x.answer.error();
    log_activity(core, "warn", "engine", e.code, bilingual_text(e.msg + "，重新启动", api_error_text_en(e) + ", restarting"));
    if (!retry_left) return std::move(x.answer);
    retry_left = false;
  }
}

void reset_engine_process(CoreState& core) {
  EngineState& st = core.engine.get();
  {
    // The scope releases the engine lock before child_slot_mu is taken. Getting the lock means
    // waiting for a running exchange to end.
    std::lock_guard lk(st.engine_mu);
    st.process.reset();
  }
  std::lock_guard lk(st.child_slot_mu);
  st.child_slot.reset();
}

void shutdown_engine(CoreState& core) {
  EngineState& st = core.engine.get();
  // Getting the lock means no exchange is running; the idle process is then left to the
  // EngineState destructor.
  if (std::unique_lock lk(st.engine_mu, std::try_to_lock); lk.owns_lock()) return;
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lk(st.child_slot_mu);
    // The shared handle is copied so that child_slot_mu is free again before the child's own mutex
    // is taken.
    child = st.child_slot;
  }
  if (!child) return;
  std::lock_guard lk(child->mu);
  if (child_exited_locked(*child)) return;
  // The kill ends the engine's output, which wakes the waiting request; it then finds the stop
  // flag set and returns the stopping error instead of restarting.
  kill_and_reap_locked(*child);
  log_activity(core, "info", "engine", std::nullopt,
               bilingual_text("软件正在关闭：AI 引擎还在忙，直接结束，没做完的下次启动接着做",
                              "Shutting down: the AI Engine was still busy and was stopped; unfinished work continues "
                              "at the next start"));
}

}  // namespace qv
