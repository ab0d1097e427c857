// The web shell's run: bind, open the core, print the page address, serve until
// SIGINT or SIGTERM, then shut down in order.
#include <cstdio>

#include "app/command_bridge.h"
#include "app/entry_modes.h"
#include "app/shells.h"
#include "app/watchdog.h"
#include "app/web_shell.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/state/events.h"

namespace qv::app {

int run_web_shell(const ShellOptions& opts, int port) {
  // SIGINT and SIGTERM are taken by the stop signals' waiter (app_start): it
  // marks the instance closing at once and runs the stop installed below, or
  // runs it as it is installed when the stop came before.
  auto shell = WebShell::bind(port);
  if (!shell) {
    std::string msg = "览匣启动失败：" + shell.error() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return kExitShellFailed;
  }
  std::vector<BilingualText> pending;
  auto target = open_core_for_shell(opts.start, pending);
  auto bridge = std::make_shared<CommandBridge>(target);
  const EventSink sink = (*shell)->event_sink();
  target->set_event_sink(sink);
  if (auto core = target->core()) {
    // No snapshot (nor the mail screen's state) is built while no page
    // listens: the sinks of what only a page shows are in only while an
    // event stream is open; their install brings the first page a snapshot
    // built as it comes.
    remove_page_sinks(core);
    (*shell)->on_listening([core, sink](bool listening) {
      if (listening)
        install_page_sinks(core, [sink](std::string_view name, std::string payload) { sink(name, std::move(payload)); });
      else
        remove_page_sinks(core);
    });
  }
  // Each page that opens a stream gets a fresh state, however many listen.
  (*shell)->on_subscribe([core = target->core()] {
    if (core) ask_state_for_new_page(*core);
  });
  finish_setup(*target, pending);
  (*shell)->attach(bridge);
  WebShell* raw = shell->get();
  set_raise_handler([] {
    std::fputs("web shell: another start asked to show the window\n", stdout);
    std::fflush(stdout);
  });

  set_stop_action([raw, bridge] {
    // One stop is enough, even one that comes before run(): run() then
    // returns at once.
    raw->stop();
    // The shell's workers wait on their commands; one held by a drive that
    // does not answer is given up here, so the shell can end.
    bridge->stop();
  });

  note_web_shell_address((*shell)->page_url());
  std::string line = "web shell: " + (*shell)->page_url() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Serving: a start asking from now on is told the window is here (until a
  // stop comes).
  mark_instance_serving();
  (*shell)->run();

  set_stop_action(nullptr);
  mark_instance_closing();
  (*shell)->stop();
  bridge->stop();
  target->shutdown();
  return kExitOk;
}

}  // namespace qv::app
