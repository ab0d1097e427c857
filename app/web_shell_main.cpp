// The web shell's run: bind, open the core, print the page address, serve until
// SIGINT or SIGTERM, then shut down in order.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/command_bridge.h"
#include "app/entry_modes.h"
#include "app/shells.h"
#include "app/web_shell.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_instance.h"

namespace qv::app {

int run_web_shell(const ShellOptions& opts, int port) {
  // SIGINT and SIGTERM are blocked in every thread (main blocked them before
  // starting any) and taken here by sigtimedwait, so the shutdown runs in order.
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
  std::thread signals([raw, &done] {
    pthread_setname_np(pthread_self(), "qv-signals");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec wait{0, 250'000'000};
    while (!done.load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0) {
        while (!done.load()) {
          raw->stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
    }
  });

  std::string line = "web shell: " + (*shell)->page_url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  (*shell)->run();

  done.store(true);
  signals.join();
  (*shell)->stop();
  bridge->stop();
  target->shutdown();
  stop_instance_listener();
  return kExitOk;
}

}  // namespace qv::app
