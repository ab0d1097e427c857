// File-system calls here are direct: it touches only the data folder, /proc/self for the threads left at
// the end, and in the test build the pipes and record files a test names.
#include "app/app_start.h"
#include "app/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/entry_modes.h"
#include "app/startup_state.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/platform_message_box.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/state/threads.h"
#include "qv-parser/reader_process.h"

namespace qv::app {
namespace {

// The core this run opened, watched without being held: still there at the
// end only when something left behind holds it.
std::weak_ptr<CoreState>& run_core() {
  static auto* const core = new std::weak_ptr<CoreState>();
  return *core;
}

// Whether a thread of ours other than the calling one is still there. Every
// thread the program starts is named "qv-…"; those of the libraries are not.
bool threads_of_ours_left() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return true;  // unknown: taken as left, which only skips the exit's destructors
  bool left = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atoi(e->d_name) == self) continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name.rfind("qv-", 0) == 0) {
      left = true;
      break;
    }
  }
  ::closedir(d);
  return left;
}

// The stop signals' one waiter and what it shares. Never destroyed: the
// process may end through exit() with the waiter asleep.
struct StopSignals {
  int wake[2] = {-1, -1};  // the handler's byte ('s'); 'q' ends the waiter
  std::thread waiter;
  std::atomic<bool> armed{false};
  std::atomic<bool> came{false};
  std::mutex mu;                  // held while the action is set or run
  std::function<void()> action;
};

StopSignals& stop_signals() {
  static auto* const s = new StopSignals();
  return *s;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal's hang-up asks the program to end as a stop does.
  sigaddset(&set, SIGHUP);
  // Ctrl+\ asks it to quit: the first one stops it in order, as Ctrl+C does;
  // one that comes while a stop is already under way (the person pressed it
  // because the stop seemed not to end) ends the program at once, as it would
  // by default.
  sigaddset(&set, SIGQUIT);
  return set;
}

// Only in a thread that does not block the signals: one a library started
// before main.
extern "C" void hand_stop_signal_over(int signo) {
  const int saved = errno;
  const char c = signo == SIGQUIT ? 'Q' : 's';
  ssize_t w = ::write(stop_signals().wake[1], &c, 1);
  (void)w;
  errno = saved;
}

// Does what `signo` does by default: the process ends.
[[noreturn]] void end_as_by_default(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(signo, &dfl, nullptr);
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);
}

void take_stop(int signo) {
  StopSignals& s = stop_signals();
  // Before the claim nothing is open: the signal does what it does by default.
  if (!s.armed.load()) end_as_by_default(signo);
  // Closing from here on: a start meanwhile is told so and waits for the
  // claim, which goes at the end of the process.
  mark_instance_closing();
  // Run under the lock, so the shell's stop never runs on once the shell has
  // removed it (its objects go then).
  std::lock_guard lk(s.mu);
  s.came.store(true);
  if (s.action) s.action();
}

void wait_for_stop_signals(int sfd) {
  StopSignals& s = stop_signals();
  for (;;) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    int signo = 0;
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) signo = static_cast<int>(info.ssi_signo);
    } else if (p[1].revents & POLLIN) {
      char c = 0;
      if (::read(s.wake[0], &c, 1) == 1 && c == 'q') return;
      signo = c == 'Q' ? SIGQUIT : SIGTERM;
    }
    if (signo == 0) continue;
    // One stop is enough: later ones change nothing, but a quit while the
    // stop runs ends the program at once.
    if (s.came.load()) {
      if (signo == SIGQUIT) end_as_by_default(signo);
      continue;
    }
    take_stop(signo);
  }
}

// Ends the waiter (at the end of the process; a stop signal from now on stays
// blocked and changes nothing).
void end_stop_signal_waiter() {
  StopSignals& s = stop_signals();
  if (!s.waiter.joinable()) return;
  const char c = 'q';
  ssize_t w = ::write(s.wake[1], &c, 1);
  (void)w;
  s.waiter.join();
}

}  // namespace

void block_stop_signals() {
  StopSignals& s = stop_signals();
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) s.wake[0] = s.wake[1] = -1;
  struct sigaction act {};
  act.sa_handler = hand_stop_signal_over;
  act.sa_flags = SA_RESTART;
  sigfillset(&act.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signo, &act, nullptr);
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Not blocking: a signal the poll saw may be taken meanwhile by the handler
  // in a thread that does not block it, which then hands it over on the pipe.
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0 || s.wake[0] < 0) return;
  s.waiter = std::thread([sfd] {
    ::pthread_setname_np(::pthread_self(), "qv-signals");
    wait_for_stop_signals(sfd);
    ::close(sfd);
  });
}

void arm_stop_signals() { stop_signals().armed.store(true); }

void set_stop_action(std::function<void()> action) {
  StopSignals& s = stop_signals();
  std::lock_guard lk(s.mu);
  s.action = std::move(action);
  if (s.came.load() && s.action) s.action();
}

bool stop_signal_came() { return stop_signals().came.load(); }

namespace {

bool test_build() { return build_label().find("测试版") != std::string_view::npos; }

// A test switch's value: empty when unset or outside the test build.
std::string test_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && test_build() ? std::string(v) : std::string();
}

// Appends `text` and a line feed to the file `path` (a test's record).
void append_test_line(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(text) + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

// Waits until a byte can be read from the pipe (FIFO) `pipe`.
void wait_on_test_pipe(const std::string& pipe) {
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c = 0;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void hold_start_for_test() {
  const std::string pipe = test_switch("QV_TEST_HOLD_START");
  if (pipe.empty()) return;
  const std::string answers = pipe + ".answers";
  set_instance_answer_observer([answers](std::string_view said) { append_test_line(answers, said); });
  wait_on_test_pipe(pipe);
}

void watch_claim_for_test() {
  const std::string steps = test_switch("QV_TEST_CLAIM_STEPS");
  const std::string hold = test_switch("QV_TEST_HOLD_TAKEOVER");
  if (steps.empty() && hold.empty()) return;
  auto held = std::make_shared<std::atomic<bool>>(false);
  set_claim_test_hook([steps, hold, held](std::string_view step) {
    if (!steps.empty()) append_test_line(steps, step);
    if (!hold.empty() && step.rfind("take-over ", 0) == 0 && !held->exchange(true)) wait_on_test_pipe(hold);
  });
}

namespace {

// Another program put its own lock file in place of this one's: the release
// before this one does so beside a running program, and may have opened the
// library. Said in the log and on the page, and the library's work paused
// (the work is what writes on its own) until the person sees to it.
void watch_for_another_lock_file(const std::filesystem::path& data, const std::shared_ptr<CoreState>& opened) {
  std::weak_ptr<CoreState> weak = opened;
  const std::string lock = (data / "instance.lock").string();
  set_lock_lost_handler([weak, lock] {
    const std::shared_ptr<CoreState> core = weak.lock();
    if (!core) return;
    core->paused.store(true);
    const std::string zh = "另一个程序换掉了这个资料库的占用标记（" + lock +
                           "）：可能有旧版本的览匣也打开了这个资料库。请把另一个关掉；后台工作已暂停。";
    const Json args = Json::object({{"d", Json(lock)}});
    log_activity(*core, "error", "core", std::nullopt,
                 bilingual_text(zh, translate_message("err.core.instanceLockReplaced", args).value_or(zh)));
    push_notice(*core, "warn", new_keyed_text("err.core.instanceLockReplaced", zh, args));
    mark_state_changed(*core);
  });
}

}  // namespace

std::shared_ptr<CommandTarget> open_core_for_shell(const StartOptions& opts, std::vector<BilingualText>& pending) {
  std::error_code ec;
  std::filesystem::create_directories(opts.data_folder, ec);
  if (ec || opts.data_folder.empty()) {
    std::string msg = "览匣启动失败：资料目录建不起来：" + opts.data_folder.string() + "：" +
                      (ec ? ec.message() : std::string("路径为空")) + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::exit(kExitShellFailed);
  }
  if (!maybe_sync_autostart(opts.data_folder, opts.custom_data_folder))
    pending.push_back(bilingual_text("换了资料目录（QV_DATA_DIR）：不改开机自启登记",
                                     "Custom data folder (QV_DATA_DIR): the desktop session's autostart entry is not changed"));
  auto target = open_command_target(opts.data_folder);
  if (!target) {
    const ApiError& e = target.error();
    startup_state().core_open_failed.exchange(true);
    // A start asking from now on waits for the claim and tries the library
    // itself, rather than being told a window is there.
    mark_instance_closing();
    append_log_line(opts.data_folder, "error", "core", "资料库打不开（" + e.code + "）：" + e.msg);
    show_warning_box(app_display_name(), startup_failure_text(e, opts.data_folder));
    std::exit(kExitUsage);
  }
  run_core() = (*target)->core();
  if (auto core = (*target)->core()) note_interface_language(core->english.load());
  watch_for_another_lock_file(opts.data_folder, (*target)->core());
  return *target;
}

void finish_setup(CommandTarget& target, const std::vector<BilingualText>& pending) {
  target.start_background();
  for (const auto& line : pending) target.log_info("window", line);
  startup_state().setup_done.exchange(true);
}

int end_process(int code) {
  set_stop_action(nullptr);
  end_stop_signal_waiter();
  const std::shared_ptr<CoreState> held = run_core().lock();
  // In this order: the library and the readers go before the claim, so a
  // start that takes the claim finds nothing of this process in its way.
  if (held) release_core_for_exit(*held);
  if (parser::DocumentReaders* readers = parser::process_document_readers()) readers->end_all();
  release_single_instance();
  if (!held && !threads_of_ours_left()) return code;
  // A thread left behind would run on (or its destructors race the exit's);
  // ending here kills every thread as it returns from the kernel, and the one
  // a hung drive holds then holds nothing the next start needs.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace qv::app
