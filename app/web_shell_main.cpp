// The web shell's run: bind, open the core, print the page address, serve until
// SIGINT or SIGTERM, then shut down in order.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "app/command_bridge.h"
#include "app/entry_modes.h"
#include "app/shells.h"
#include "app/watchdog.h"
#include "app/web_shell.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_instance.h"

namespace qv::app {

namespace {

// Set when SIGINT or SIGTERM reached a thread that does not block them. Shared
// libraries may start threads of their own before main runs (the desktop
// libraries linked into the release program do), and those keep an empty mask:
// without a handler, a signal delivered to one of them would end the process at
// once, leaving the library marked as in use and the log without its end.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void note_stop_signal(int) { g_stop_signal = 1; }

}  // namespace

void prepare_web_shell_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction act {};
  act.sa_handler = note_stop_signal;
  act.sa_flags = SA_RESTART;
  sigfillset(&act.sa_mask);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_web_shell(const ShellOptions& opts, int port) {
  // SIGINT and SIGTERM are blocked in every thread main starts and taken here by
  // sigtimedwait; one caught by the handler in a library's own thread is seen
  // here within one turn. Either way the shutdown runs in order.
  auto shell = WebShell::bind(port);
  if (!shell) {
    std::string msg = "览匣启动失败：" + shell.error() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return kExitShellFailed;
  }
  std::vector<BilingualText> pending;
  auto target = open_core_for_shell(opts.start, pending);
  auto bridge = std::make_shared<CommandBridge>(target);
  target->set_event_sink((*shell)->event_sink());
  // The broadcaster's first push may come before any page listens.
  (*shell)->on_subscribe([core = target->core()] {
    if (core) mark_state_changed(*core);
  });
  finish_setup(*target, pending);
  (*shell)->attach(bridge);
  WebShell* raw = shell->get();
  set_raise_handler([] {
    std::fputs("web shell: another start asked to show the window\n", stdout);
    std::fflush(stdout);
  });

  std::atomic<bool> done{false};
  std::thread signals([raw, bridge, &done] {
    pthread_setname_np(pthread_self(), "qv-signals");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec wait{0, 250'000'000};
    while (!done.load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0 || g_stop_signal) {
        // Closing from here on: a start meanwhile is told so and waits for the
        // claim, which goes at the end of the process, rather than being told
        // the window is there while run() still waits for a held command.
        mark_instance_closing();
        // One stop is enough, even one that comes before run(): run() then
        // returns at once.
        raw->stop();
        // The shell's workers wait on their commands; one held by a drive
        // that does not answer is given up here, so the shell can end.
        bridge->stop();
        return;
      }
    }
  });

  note_web_shell_address((*shell)->page_url());
  std::string line = "web shell: " + (*shell)->page_url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  (*shell)->run();

  done.store(true);
  signals.join();
  mark_instance_closing();
  (*shell)->stop();
  bridge->stop();
  target->shutdown();
  return kExitOk;
}

}  // namespace qv::app
