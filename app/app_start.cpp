// File-system calls here are direct: it touches only the data folder and /proc/self for the threads left at
// the end.
#include "app/app_start.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/entry_modes.h"
#include "app/startup_state.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/platform_message_box.h"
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
    append_log_line(opts.data_folder, "error", "core", "资料库打不开（" + e.code + "）：" + e.msg);
    show_warning_box(app_display_name(), startup_failure_text(e, opts.data_folder));
    std::exit(kExitUsage);
  }
  run_core() = (*target)->core();
  return *target;
}

void finish_setup(CommandTarget& target, const std::vector<BilingualText>& pending) {
  target.start_background();
  for (const auto& line : pending) target.log_info("window", line);
  startup_state().setup_done.exchange(true);
}

int end_process(int code) {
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
